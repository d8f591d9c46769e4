#ifndef SKORREL_CLIENT_CRASH_REPORT_DATABASE_H_
#define SKORREL_CLIENT_CRASH_REPORT_DATABASE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "skorrel/util/file_io.h"
#include "skorrel/util/uuid.h"

namespace skorrel {

class Settings;

enum class DatabaseStatus : int32_t {
  kOk = 0,
  kNotFound = 1,
  kFileSystemError = 2,
  kDatabaseError = 3,
  kBusy = 4,
  kCannotRequestUpload = 5,
};

const char* DatabaseStatusName(DatabaseStatus status);

// Why a pending report was completed without being uploaded.
enum class SkipReason : int32_t {
  kUploadsDisabled = 0,
  kThrottled = 1,
  kUnexpectedTime = 2,
  kDatabaseError = 3,
  kUploadFailed = 4,
  kPrepareFailed = 5,
  // Histogram bound: larger than every reason, room left for new ones.
  kMaxValue = 7,
};

enum class ReportState : int32_t {
  kPending = 0,
  kUploading = 1,
  kCompleted = 2,
};

const char* ReportStateName(ReportState state);

// One report as the database hands it out.
struct Report {
  UUID uuid;
  base::FilePath file_path;
  std::string id;
  int64_t creation_time = 0;
  bool uploaded = false;
  int64_t last_upload_attempt_time = 0;
  int32_t upload_attempts = 0;
  bool upload_explicitly_requested = false;
  uint64_t total_size = 0;
};

class CrashReportDatabase {
 public:
  class ReportWriter;
  class ReportUpload;

  virtual ~CrashReportDatabase() = default;

  // Created on first use, once, whichever thread asks first.
  virtual Settings* SettingsFile() = 0;

  virtual DatabaseStatus PrepareNewCrashReport(std::unique_ptr<ReportWriter>* writer) = 0;
  // Commits the report; from now on other users see it as pending.
  virtual DatabaseStatus FinishedWritingCrashReport(std::unique_ptr<ReportWriter> writer, UUID* uuid) = 0;

  virtual DatabaseStatus FindReport(const UUID& uuid, Report* report) = 0;
  virtual DatabaseStatus ListPendingReports(std::vector<Report>* reports) = 0;
  virtual DatabaseStatus ListCompletedReports(std::vector<Report>* reports) = 0;

  // Moves a pending report to uploading. Dropping the returned upload without recording a
  // success records a failed attempt. A minidump that exists but cannot be opened also counts as
  // a failed attempt, recorded at once: the report stays pending and the result is
  // file_system_error.
  virtual DatabaseStatus CheckOutForUpload(const UUID& uuid, std::unique_ptr<const ReportUpload>* upload,
                                           bool report_metrics) = 0;
  virtual DatabaseStatus SkipUpload(const UUID& uuid, SkipReason reason) = 0;
  virtual DatabaseStatus RemoveReport(const UUID& uuid) = 0;
  virtual DatabaseStatus MarkForUpload(const UUID& uuid) = 0;
  // Removes orphaned minidumps older than `ttl_seconds`, records without a minidump, and
  // attachments without a report; returns how many items went.
  virtual int SweepDatabase(int64_t ttl_seconds) = 0;

  virtual base::FilePath Directory() = 0;

  virtual DatabaseStatus RecordAttempt(const ReportUpload* upload, bool successful, const std::string& id) = 0;

  // Records a successful upload of a checked-out report with the server's answer as its id.
  DatabaseStatus RecordUploadComplete(std::unique_ptr<const ReportUpload> upload, const std::string& id);
};

// Opens the database in `path` (see CrashReportDatabaseWin::Open).
std::unique_ptr<CrashReportDatabase> OpenCrashReportDatabase(const base::FilePath& path, bool may_create);

class CrashReportDatabase::ReportWriter {
 public:
  ReportWriter(const ReportWriter&) = delete;
  ReportWriter& operator=(const ReportWriter&) = delete;
  ~ReportWriter();

  const UUID& ReportID() const { return uuid_; }
  const base::FilePath& file_path() const { return file_path_; }
  FileWriter* Writer() { return &writer_; }
  // Reads back what was written, through a handle of its own.
  FileReader* Reader() { return &reader_; }

  // A new file named `name` among the report's attachments, or null. Names are letters, digits,
  // "-", "." and "_" only, so they cannot leave the attachments directory.
  FileWriter* CreateAttachment(const std::string& name);

  static bool IsValidAttachmentName(const std::string& name);

 private:
  friend class CrashReportDatabaseWin;
  ReportWriter(base::FilePath attachments_dir) : attachments_dir_(std::move(attachments_dir)) {}
  // Keeps the files from being removed and closes the attachment writers.
  void Commit();

  UUID uuid_;
  base::FilePath file_path_;
  base::FilePath attachments_dir_;
  // The removers come before the handles so that a dropped writer closes its files before
  // deleting them.
  ScopedFileRemover file_remover_;
  FileWriter writer_;
  FileReader reader_;
  std::vector<std::unique_ptr<ScopedFileRemover>> attachment_removers_;
  std::vector<std::unique_ptr<FileWriter>> attachment_writers_;
};

class CrashReportDatabase::ReportUpload : public Report {
 public:
  ReportUpload(const ReportUpload&) = delete;
  ReportUpload& operator=(const ReportUpload&) = delete;
  // Without a recorded success, records a failed attempt.
  ~ReportUpload();

  FileReader* Reader() const { return reader_.get(); }
  // Readers of the attachments by file name.
  std::map<std::string, FileReader*> GetAttachments() const;
  bool report_metrics() const { return report_metrics_; }

 private:
  friend class CrashReportDatabase;
  friend class CrashReportDatabaseWin;
  explicit ReportUpload(CrashReportDatabase* database) : database_(database) {}

  std::unique_ptr<FileReader> reader_;
  std::map<std::string, std::unique_ptr<FileReader>> attachment_readers_;
  // A handle of the minidump that holds the check-out lock while this upload lives: other
  // processes take a report whose lock is free as one whose uploader died.
  ScopedHandle check_out_lock_;
  mutable CrashReportDatabase* database_;
  bool report_metrics_ = false;
};

}  // namespace skorrel

#endif  // SKORREL_CLIENT_CRASH_REPORT_DATABASE_H_
