#ifndef SKORREL_CLIENT_CRASH_REPORT_DATABASE_WIN_H_
#define SKORREL_CLIENT_CRASH_REPORT_DATABASE_WIN_H_

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/files/file_path.h"
#include "skorrel/client/crash_report_database.h"
#include "skorrel/client/settings.h"

namespace skorrel {

// On-disk layout of D\metadata: a header, one record per report, then a table of NUL-terminated
// UTF-8 strings that the records index into.
struct MetadataFileHeader {
  static constexpr uint32_t kMagic = 0x534B524C;
  static constexpr uint32_t kVersion = 1;
  // num_records * sizeof(MetadataRecord) must fit in 32 bits.
  static constexpr uint32_t kMaxRecords = 76695845;

  uint32_t magic;
  uint32_t version;
  uint32_t num_records;
  uint32_t padding;
};
static_assert(sizeof(MetadataFileHeader) == 16);
static_assert(offsetof(MetadataFileHeader, num_records) == 8);

struct MetadataRecord {
  static constexpr uint8_t kUploaded = 1 << 0;
  static constexpr uint8_t kUploadExplicitlyRequested = 1 << 1;

  UUID uuid;
  uint32_t file_path_index;
  uint32_t id_index;
  int64_t creation_time;
  int64_t last_upload_attempt_time;
  int32_t upload_attempts;
  int32_t state;
  uint8_t flags;
  uint8_t padding[7];
};
static_assert(sizeof(MetadataRecord) == 56);
static_assert(offsetof(MetadataRecord, file_path_index) == 16);
static_assert(offsetof(MetadataRecord, id_index) == 20);
static_assert(offsetof(MetadataRecord, creation_time) == 24);
static_assert(offsetof(MetadataRecord, last_upload_attempt_time) == 32);
static_assert(offsetof(MetadataRecord, upload_attempts) == 40);
static_assert(offsetof(MetadataRecord, state) == 44);
static_assert(offsetof(MetadataRecord, flags) == 48);
static_assert((MetadataFileHeader::kMaxRecords - 1) * uint64_t{sizeof(MetadataRecord)} <= 0xFFFFFFFF);
static_assert(MetadataFileHeader::kMaxRecords * uint64_t{sizeof(MetadataRecord)} > 0xFFFFFFFF);

// A report together with the state only the database and its tools see.
struct ReportRecord {
  Report report;
  ReportState state = ReportState::kPending;
  // The minidump exists and is not a directory.
  bool file_present = false;
};

// For tests: fault injection in the metadata's file steps (opening and locking, measuring and
// reading it, writing, flushing and putting the new image in place). After `steps` more steps,
// the next one goes wrong: kError fails it the way the system fails a write to a full disk, and
// the operation cleans up and reports the failure; kDeath stops the operation right there, leaving
// whatever it had written as it stands, as if its process had died. Negative lifts the fault.
enum class MetadataFault { kError, kDeath };
void SetMetadataFaultForTesting(int steps, MetadataFault fault = MetadataFault::kError);
// Whether the fault set above is still waiting for its step.
bool MetadataFaultPendingForTesting();

// One operation's hold on the metadata file (in the .cc file).
class Metadata;

class CrashReportDatabaseWin : public CrashReportDatabase {
 public:
  // Opens the database in `path`, creating the directory itself only when `may_create` is set.
  // Null when the directory cannot be used.
  static std::unique_ptr<CrashReportDatabaseWin> Open(const base::FilePath& path, bool may_create);
  // Opens a database that is already there without creating or changing anything in it: reads
  // work, and every operation that would change the database fails with database_error. Null
  // when `path` does not hold a database.
  static std::unique_ptr<CrashReportDatabaseWin> OpenReadOnly(const base::FilePath& path);
  // A directory holds a database once it has its reports directory or its metadata file.
  static bool IsDatabaseDirectory(const base::FilePath& path);

  ~CrashReportDatabaseWin() override;

  Settings* SettingsFile() override;
  DatabaseStatus PrepareNewCrashReport(std::unique_ptr<ReportWriter>* writer) override;
  DatabaseStatus FinishedWritingCrashReport(std::unique_ptr<ReportWriter> writer, UUID* uuid) override;
  DatabaseStatus FindReport(const UUID& uuid, Report* report) override;
  DatabaseStatus ListPendingReports(std::vector<Report>* reports) override;
  DatabaseStatus ListCompletedReports(std::vector<Report>* reports) override;
  DatabaseStatus CheckOutForUpload(const UUID& uuid, std::unique_ptr<const ReportUpload>* upload,
                                   bool report_metrics) override;
  DatabaseStatus SkipUpload(const UUID& uuid, SkipReason reason) override;
  DatabaseStatus RemoveReport(const UUID& uuid) override;
  DatabaseStatus MarkForUpload(const UUID& uuid) override;
  int SweepDatabase(int64_t ttl_seconds) override;
  base::FilePath Directory() override { return base_dir_; }
  DatabaseStatus RecordAttempt(const ReportUpload* upload, bool successful, const std::string& id) override;

  // Like FinishedWritingCrashReport, but when the report cannot be filed now (the metadata's lock
  // did not come within the wait limit, or its file could not be written) the minidump and its
  // attachments are kept, marked for the next listing of pending reports or sweep to file, and
  // the result is busy with `uuid` set. For a writer that cannot wait or try again: the fallback
  // that dumps a crashed crash handler.
  DatabaseStatus FinishedWritingCrashReportOrLeaveUnfiled(std::unique_ptr<ReportWriter> writer, UUID* uuid);

  // Every lock of the metadata and the settings file is waited for at most this long from now on
  // (INFINITE, the default: as long as it takes); an operation whose lock did not come in time
  // fails with database_error.
  void SetLockWaitLimit(DWORD milliseconds);

  // Every record in metadata order, whatever its state, for tools that inspect the database.
  DatabaseStatus ListAllReports(std::vector<ReportRecord>* records);

 private:
  CrashReportDatabaseWin(const base::FilePath& path, bool read_only);

  std::unique_ptr<Metadata> AcquireMetadata();
  DatabaseStatus FileReport(ReportWriter* writer, UUID* uuid);
  DatabaseStatus ListReportsInState(ReportState state, std::vector<Report>* reports);
  void RemoveAttachments(const UUID& uuid);

  base::FilePath base_dir_;
  base::FilePath reports_dir_;
  base::FilePath attachments_dir_;
  base::FilePath metadata_path_;
  base::FilePath lock_path_;
  base::FilePath new_metadata_path_;
  bool read_only_;
  std::atomic<DWORD> lock_wait_ms_{INFINITE};
  std::once_flag settings_once_;
  Settings settings_;
};

}  // namespace skorrel

#endif  // SKORREL_CLIENT_CRASH_REPORT_DATABASE_WIN_H_
