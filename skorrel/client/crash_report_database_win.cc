#include "skorrel/client/crash_report_database_win.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/logging.h"
#include "base/metrics/histogram.h"
#include "base/strings/utf.h"
#include "skorrel/client/crash_report_metadata.h"

namespace skorrel {

namespace {

constexpr wchar_t kReportsDirectory[] = L"reports";
constexpr wchar_t kAttachmentsDirectory[] = L"attachments";
constexpr wchar_t kMetadataFileName[] = L"metadata";
// Held locked by every operation; the metadata file itself is replaced on every change.
constexpr wchar_t kLockFileName[] = L"metadata.lock";
// Where the next image of the metadata file is written before it takes that file's place.
constexpr wchar_t kNewMetadataFileName[] = L"metadata.new";
constexpr wchar_t kSettingsFileName[] = L"settings.dat";
constexpr wchar_t kMinidumpExtension[] = L".dmp";
// Beside a minidump whose report could not be filed in the metadata in time (a crashed crash
// handler's, while the crashed process held the metadata's lock): the next listing of pending
// reports, or the sweep, files it.
constexpr wchar_t kUnfiledExtension[] = L".unfiled";
// Beside a minidump whose upload the server accepted, holding the server's answer, from just
// before the metadata is told until it has been: an uploader that cannot record the success (or
// dies first) must not leave the report to go back to pending and be sent again.
constexpr wchar_t kSentExtension[] = L".sent";
// The server's answers are capped well below this by the uploader; a larger marker is damage.
constexpr size_t kMaxSentMarkerSize = 4096;

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

std::string U8(const base::FilePath& path) { return base::WideToUTF8(path.value()); }

bool CreateDirectoryIfMissing(const base::FilePath& path) {
  if (::CreateDirectoryW(path.value().c_str(), nullptr)) return true;
  if (::GetLastError() != ERROR_ALREADY_EXISTS) {
    PLOG(ERROR) << "CreateDirectory " << U8(path);
    return false;
  }
  if (!IsDirectory(path)) {
    LOG(ERROR) << "GetFileAttributes " << U8(path) << ": not a directory";
    return false;
  }
  return true;
}

// The report's minidump exists (not_found otherwise) and is not a directory.
DatabaseStatus VerifyReportFile(const base::FilePath& path) {
  const DWORD attributes = ::GetFileAttributesW(path.value().c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return DatabaseStatus::kNotFound;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return DatabaseStatus::kFileSystemError;
  return DatabaseStatus::kOk;
}

void RecordPending(int32_t value) { base::metrics::RecordEnumeration("Skorrel.CrashReportPending", value, 2); }

// --- fault injection for tests ---

std::atomic<int> g_steps_before_fault{-1};
std::atomic<MetadataFault> g_fault{MetadataFault::kError};

// Counts one file step of the metadata; true when the test's fault strikes it. An error is set
// up as the system would set it.
bool FaultStrikes() {
  int left = g_steps_before_fault.load();
  while (left >= 0 && !g_steps_before_fault.compare_exchange_weak(left, left - 1)) {
  }
  if (left != 0) return false;
  ::SetLastError(ERROR_DISK_FULL);
  return true;
}

// --- the metadata file's contents ---

// A metadata file is 56 bytes per report plus two short strings, and pruning keeps the reports
// to well under a million. A larger file is damage, and is refused before it costs the memory or
// time to read it.
constexpr int64_t kMaxMetadataFileSize = int64_t{128} << 20;

// --- check-out locks ---

// An uploader holds this region of its report's minidump locked for as long as it owns the
// report. The region lies far past the end of any minidump, so the lock never stands in the way
// of reading the file. The system drops it when the uploader's process ends, however it ends.
constexpr uint64_t kCheckOutLockOffset = uint64_t{0x7FFFFFFF} << 32;
constexpr uint64_t kCheckOutLockLength = 1;

ScopedHandle OpenQuietlyForRead(const base::FilePath& path) {
  return ScopedHandle(::CreateFileW(path.value().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// A handle of the minidump that holds its check-out lock; invalid with `busy` set when another
// uploader holds it, invalid alone when the file cannot be opened or locked.
ScopedHandle TakeCheckOutLock(const base::FilePath& path, bool* busy) {
  *busy = false;
  ScopedHandle file = OpenQuietlyForRead(path);
  if (!file.is_valid()) return file;
  const FileLockingResult locked = LockFileRegion(file.get(), kCheckOutLockOffset, kCheckOutLockLength,
                                                  FileLocking::kExclusive, FileLockingBlocking::kNonBlocking);
  if (locked == FileLockingResult::kSuccess) return file;
  *busy = locked == FileLockingResult::kWouldBlock;
  return ScopedHandle();
}

// False only when the check-out lock of the minidump at `path` is free, so that no live process
// owns the report. Anything uncertain (a file that is gone or cannot be opened) counts as alive:
// the report is then left as it is.
bool UploaderMayBeAlive(const base::FilePath& path) {
  bool busy = false;
  ScopedHandle lock = TakeCheckOutLock(path, &busy);
  if (!lock.is_valid()) return true;
  UnlockFileRegion(lock.get(), kCheckOutLockOffset, kCheckOutLockLength);
  return false;
}

// Reports in state uploading that one operation checks for a dead uploader. A damaged file full
// of such records costs every operation no more than this; the rest wait for later operations.
constexpr int kMaxUploaderChecks = 32;

base::FilePath SentMarkerPath(const base::FilePath& reports_dir, const UUID& uuid) {
  return reports_dir.Append(uuid.ToWideString() + kSentExtension);
}

// The answer kept in a sent marker, or nothing when there is no marker (or none that holds up).
std::optional<std::string> ReadSentMarker(const base::FilePath& path) {
  ScopedHandle file(::CreateFileW(path.value().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.is_valid()) return std::nullopt;
  std::string id(kMaxSentMarkerSize + 1, '\0');
  const int64_t read = ReadFileUpTo(file.get(), id.data(), id.size());
  if (read < 0 || static_cast<size_t>(read) > kMaxSentMarkerSize) return std::nullopt;
  id.resize(static_cast<size_t>(read));
  return id;
}

// Writes the marker through to the disk; false when it could not be.
bool WriteSentMarker(const base::FilePath& path, const std::string& id) {
  if (id.size() > kMaxSentMarkerSize) return false;
  ScopedHandle file = OpenFileForWrite(path, FileWriteMode::kTruncateOrCreate);
  return file.is_valid() && WriteFileFully(file.get(), id.data(), id.size()) && ::FlushFileBuffers(file.get());
}

}  // namespace

struct DatabasePaths {
  base::FilePath reports_dir;
  base::FilePath attachments_dir;
  base::FilePath metadata;
  base::FilePath lock;
  base::FilePath new_metadata;
};

// The report list of one operation, read under a lock that serialises operations across threads
// and processes, and written back by Commit.
//
// The lock is held on a file of its own, never on the metadata file: a change writes the new
// image beside the metadata file, flushes it and then puts it in the metadata file's place, so
// the metadata file on disk is always a complete image, the old or the new one, whatever fails
// or wherever a process dies. Putting a file in place of one that some handle still holds open
// fails on Windows, which is why the metadata file is open only while it is being read.
class Metadata {
 public:
  // Waits at most `lock_wait_ms` for the lock (INFINITE: as long as it takes).
  static std::unique_ptr<Metadata> Acquire(const DatabasePaths& paths, bool read_only, DWORD lock_wait_ms);
  ~Metadata();

  std::vector<ReportRecord>& records() { return records_; }
  // The file was not a faithful list of the reports there are: records or the whole file could
  // not be read. Minidumps that no record claims may then still be reports.
  bool damaged() const { return damaged_; }

  // The first record with `uuid`, or null.
  ReportRecord* Find(const UUID& uuid);
  // Drops a record whose report is being deleted, so that a damaged file's rewrite does not
  // take its minidump back in.
  void Remove(std::vector<ReportRecord>::iterator it);
  // Fills total_size and file_present of every record from two directory listings rather than a
  // look-up per report, which keeps large databases cheap. Returns the listing of the reports
  // directory, when it could be read.
  std::optional<std::vector<DirectoryEntry>> ComputeSizes();
  // Files, as pending reports, the minidumps that `reports_listing` shows marked unfiled and that
  // no record claims, and drops markers that are no longer needed. True when records were added
  // and written down.
  bool FileUnfiledReports(const std::vector<DirectoryEntry>& reports_listing);
  // The same for one record, for operations that hand out a single report.
  void ComputeSize(ReportRecord* record);

  // Puts the records in place as the new metadata file. False, logged, when that failed; the old
  // file is then still in place, unchanged.
  bool Commit();

 private:
  Metadata(const DatabasePaths& paths, ScopedHandle lock, bool read_only)
      : paths_(paths), lock_(std::move(lock)), read_only_(read_only) {}
  bool Read();
  void ReclaimAbandonedUploads();
  void AdoptUnclaimedMinidumps();
  // Markers of uploads taken as sent by ReclaimAbandonedUploads, removed once that is written.
  std::vector<base::FilePath> sent_markers_;

  DatabasePaths paths_;
  ScopedHandle lock_;
  bool read_only_;
  std::vector<ReportRecord> records_;
  std::set<UUID> removed_;
  bool damaged_ = false;
};

std::unique_ptr<Metadata> Metadata::Acquire(const DatabasePaths& paths, bool read_only, DWORD lock_wait_ms) {
  ScopedHandle lock;
  if (read_only) {
    // A database no writer has changed yet has no lock file, and a reader does not make one.
    // Its reads need no lock: the metadata file is only ever replaced whole.
    if (FaultStrikes()) {
      PLOG(ERROR) << "CreateFile " << U8(paths.lock);
      return nullptr;
    }
    lock.Set(::CreateFileW(paths.lock.value().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!lock.is_valid() && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
      PLOG(ERROR) << "CreateFile " << U8(paths.lock);
      return nullptr;
    }
  } else {
    if (FaultStrikes()) {
      PLOG(ERROR) << "CreateFile " << U8(paths.lock);
      return nullptr;
    }
    lock = OpenFileForReadAndWrite(paths.lock, FileWriteMode::kReuseOrCreate);
    if (!lock.is_valid()) return nullptr;
  }
  if (lock.is_valid()) {
    if (FaultStrikes()) {
      PLOG(ERROR) << "LockFileEx";
      return nullptr;
    }
    if (LockWholeFileWithin(lock.get(), read_only ? FileLocking::kShared : FileLocking::kExclusive, lock_wait_ms) !=
        FileLockingResult::kSuccess) {
      return nullptr;
    }
  }
  std::unique_ptr<Metadata> metadata(new Metadata(paths, std::move(lock), read_only));
  if (!metadata->Read()) return nullptr;
  metadata->ReclaimAbandonedUploads();
  return metadata;
}

Metadata::~Metadata() {
  if (lock_.is_valid()) UnlockWholeFile(lock_.get());
}

// False when the file could not be read at all; the operation then fails and changes nothing.
// A file that was read but is damaged is read as far as it can be trusted.
bool Metadata::Read() {
  if (FaultStrikes()) {
    PLOG(ERROR) << "CreateFile " << U8(paths_.metadata);
    return false;
  }
  ScopedHandle file(::CreateFileW(paths_.metadata.value().c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.is_valid()) {
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return true;  // a new database: no reports yet
    PLOG(ERROR) << "CreateFile " << U8(paths_.metadata);
    return false;
  }
  if (FaultStrikes()) {
    PLOG(ERROR) << "GetFileSizeEx";
    return false;
  }
  const int64_t file_size = FileSizeByHandle(file.get());
  if (file_size < 0) return false;  // not knowing the size is not knowing the reports
  if (file_size > kMaxMetadataFileSize) {
    LOG(ERROR) << "metadata file damaged: " << file_size << " bytes is more than it can hold, not read";
    damaged_ = true;
    return true;
  }
  std::string bytes(static_cast<size_t>(file_size), '\0');
  if (FaultStrikes()) {
    PLOG(ERROR) << "ReadFile";
    LOG(ERROR) << "failed to read metadata";
    return false;
  }
  if (!bytes.empty() && !ReadFileExactly(file.get(), bytes.data(), bytes.size())) {
    LOG(ERROR) << "failed to read metadata";
    return false;
  }
  ParsedMetadata parsed = ParseMetadata(bytes, paths_.reports_dir);
  if (parsed.damaged) {
    // Once per read, however many records are bad: a large damaged file must not flood the log.
    LOG(ERROR) << "metadata file damaged: " << parsed.problem << "; " << parsed.skipped << " record"
               << (parsed.skipped == 1 ? "" : "s") << " left out, " << parsed.records.size() << " kept";
  }
  records_ = std::move(parsed.records);
  damaged_ = parsed.damaged;
  return true;
}

// A report stays checked out only while its uploader lives. One whose check-out lock is free
// goes back to pending with the attempt counted as failed; a change made by this operation
// writes that down, and until one does every operation sees the report as pending.
void Metadata::ReclaimAbandonedUploads() {
  int checked = 0;
  for (ReportRecord& record : records_) {
    if (record.state != ReportState::kUploading) continue;
    if (++checked > kMaxUploaderChecks) break;
    if (UploaderMayBeAlive(record.report.file_path)) continue;
    const base::FilePath sent_marker = SentMarkerPath(paths_.reports_dir, record.report.uuid);
    if (std::optional<std::string> id = ReadSentMarker(sent_marker)) {
      LOG(WARNING) << "report " << record.report.uuid.ToString() << " was sent by an uploader that could not record it";
      record.state = ReportState::kCompleted;
      record.report.uploaded = true;
      record.report.id = std::move(*id);
      record.report.upload_explicitly_requested = false;
      record.report.upload_attempts += 1;
      record.report.last_upload_attempt_time = Now();
      sent_markers_.push_back(sent_marker);
      continue;
    }
    LOG(WARNING) << "report " << record.report.uuid.ToString() << " was left checked out by an uploader that is gone";
    record.state = ReportState::kPending;
    record.report.uploaded = false;
    record.report.upload_attempts += 1;
    record.report.last_upload_attempt_time = Now();
  }
}

ReportRecord* Metadata::Find(const UUID& uuid) {
  for (ReportRecord& record : records_) {
    if (record.report.uuid == uuid) return &record;
  }
  return nullptr;
}

void Metadata::Remove(std::vector<ReportRecord>::iterator it) {
  removed_.insert(it->report.uuid);
  records_.erase(it);
}

std::optional<std::vector<DirectoryEntry>> Metadata::ComputeSizes() {
  // Names are matched case-blind, as the file system would.
  std::unordered_map<std::wstring, const DirectoryEntry*> dumps;
  auto report_entries = ListDirectory(paths_.reports_dir, /*log_errors=*/false);
  if (report_entries) {
    dumps.reserve(report_entries->size());
    for (const DirectoryEntry& entry : *report_entries) dumps.emplace(base::ToLowerASCII(entry.name), &entry);
  }
  // By UUID rather than by name, so that no record needs its UUID formatted to be looked up.
  std::set<UUID> attachment_dirs;
  auto attachment_entries = ListDirectory(paths_.attachments_dir, /*log_errors=*/false);
  if (attachment_entries) {
    for (const DirectoryEntry& entry : *attachment_entries) {
      UUID uuid;
      if (entry.is_directory && !entry.is_link && uuid.InitializeFromString(entry.name)) attachment_dirs.insert(uuid);
    }
  }
  for (ReportRecord& record : records_) {
    auto dump = dumps.find(base::ToLowerASCII(record.report.file_path.BaseName().value()));
    record.file_present = dump != dumps.end() && !dump->second->is_directory;
    uint64_t size = record.file_present ? dump->second->size : 0;
    if (attachment_dirs.count(record.report.uuid)) {
      size += DirectorySize(paths_.attachments_dir.Append(record.report.uuid.ToWideString()));
    }
    record.report.total_size = size;
  }
  return report_entries;
}

bool Metadata::FileUnfiledReports(const std::vector<DirectoryEntry>& reports_listing) {
  constexpr size_t kNameLength = 36 + std::size(kUnfiledExtension) - 1;
  std::vector<base::FilePath> markers;
  size_t filed = 0;
  for (const DirectoryEntry& entry : reports_listing) {
    if (entry.is_directory || entry.is_link || entry.name.size() != kNameLength) continue;
    const std::wstring_view name(entry.name);
    UUID uuid;
    if (base::ToLowerASCII(name.substr(36)) != kUnfiledExtension || !uuid.InitializeFromString(name.substr(0, 36))) {
      continue;
    }
    markers.push_back(paths_.reports_dir.Append(entry.name));
    const base::FilePath dump = paths_.reports_dir.Append(uuid.ToWideString() + kMinidumpExtension);
    if (Find(uuid) || removed_.count(uuid) || !IsRegularFile(dump)) continue;
    ReportRecord record;
    record.report.uuid = uuid;
    record.report.file_path = dump;
    record.report.creation_time = entry.last_write_time;
    record.state = ReportState::kPending;
    records_.push_back(std::move(record));
    ++filed;
  }
  if (filed) {
    if (read_only_ || !Commit()) return false;  // the markers stay for the next try
    LOG(WARNING) << "filed " << filed << " report" << (filed == 1 ? "" : "s") << " left unfiled by a crashed writer";
  }
  for (const base::FilePath& marker : markers) RemoveFileAt(marker);
  return filed != 0;
}

void Metadata::ComputeSize(ReportRecord* record) {
  const int64_t dump_size = IsRegularFile(record->report.file_path) ? FileSizeAt(record->report.file_path) : -1;
  record->file_present = dump_size >= 0;
  record->report.total_size = (dump_size > 0 ? static_cast<uint64_t>(dump_size) : 0) +
                              DirectorySize(paths_.attachments_dir.Append(record->report.uuid.ToWideString()));
}

// A damaged file lost track of reports whose minidumps are still there. Before a rewrite makes
// the loss permanent, every minidump that no record claims is taken back in as a pending report,
// dated by its last write: a report uploaded twice costs less than one never uploaded, and this
// way no sweep ever deletes a minidump only because the metadata could not be read.
void Metadata::AdoptUnclaimedMinidumps() {
  auto entries = ListDirectory(paths_.reports_dir);
  if (!entries) return;
  std::set<UUID> claimed = removed_;
  for (const ReportRecord& record : records_) claimed.insert(record.report.uuid);
  size_t adopted = 0;
  for (const DirectoryEntry& entry : *entries) {
    if (entry.is_directory || entry.is_link) continue;
    const std::wstring_view name(entry.name);
    UUID uuid;
    if (name.size() != 40 || base::ToLowerASCII(name.substr(36)) != kMinidumpExtension ||
        !uuid.InitializeFromString(name.substr(0, 36)) || !claimed.insert(uuid).second) {
      continue;
    }
    ReportRecord record;
    record.report.uuid = uuid;
    record.report.file_path = paths_.reports_dir.Append(uuid.ToWideString() + kMinidumpExtension);
    record.report.creation_time = entry.last_write_time;
    record.state = ReportState::kPending;
    records_.push_back(std::move(record));
    ++adopted;
  }
  if (adopted) LOG(WARNING) << "took back " << adopted << " minidumps that the damaged metadata file did not list";
}

// Moves `from` into the place of `to`. A scanner or indexer of the system may hold the metadata
// file open for a moment, which makes the move fail on Windows; failing the operation for that
// would drop a new report, so such a refusal is retried a few times, briefly.
static bool ReplaceMetadataFile(const base::FilePath& from, const base::FilePath& to) {
  for (int attempt = 1;; ++attempt) {
    if (::MoveFileExW(from.value().c_str(), to.value().c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return true;
    }
    const DWORD error = ::GetLastError();
    const bool transient =
        error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
    if (!transient || attempt == 5) return false;
    ::Sleep(20 * attempt);
    ::SetLastError(error);
  }
}

bool Metadata::Commit() {
  if (read_only_) {
    LOG(ERROR) << "database opened read-only";
    return false;
  }
  if (damaged_) AdoptUnclaimedMinidumps();
  std::string header, record_bytes, table;
  SerializeMetadata(records_, &header, &record_bytes, &table);

  bool died = false;
  auto fails = [&died] {
    if (!FaultStrikes()) return false;
    died = g_fault.load() == MetadataFault::kDeath;
    return true;
  };
  const std::wstring& new_path = paths_.new_metadata.value();
  ScopedHandle file;
  bool ok = false;
  do {
    // A side file left by a process that died here is overwritten.
    if (fails()) {
      PLOG(ERROR) << "CreateFile " << U8(paths_.new_metadata);
      break;
    }
    file = OpenFileForWrite(paths_.new_metadata, FileWriteMode::kTruncateOrCreate);
    if (!file.is_valid()) break;
    if (fails() || !WriteFileFully(file.get(), header.data(), header.size())) {
      PLOG(ERROR) << "failed to write header";
      break;
    }
    if (fails() || !WriteFileFully(file.get(), record_bytes.data(), record_bytes.size())) {
      PLOG(ERROR) << "failed to write records";
      break;
    }
    if (fails() || !WriteFileFully(file.get(), table.data(), table.size())) {
      PLOG(ERROR) << "failed to write string table";
      break;
    }
    // On disk before it takes the old file's place, or a crash of the machine could leave the
    // name pointing at an image that never reached the disk.
    if (fails() || !::FlushFileBuffers(file.get())) {
      PLOG(ERROR) << "FlushFileBuffers " << U8(paths_.new_metadata);
      break;
    }
    file.Close();
    if (fails() || !ReplaceMetadataFile(paths_.new_metadata, paths_.metadata)) {
      PLOG(ERROR) << "MoveFileEx " << U8(paths_.new_metadata);
      break;
    }
    ok = true;
  } while (false);
  if (ok) {
    damaged_ = false;
    for (const base::FilePath& marker : sent_markers_) RemoveFileAt(marker);
    sent_markers_.clear();
    return true;
  }
  if (died) return false;  // a dead process cleans up nothing
  file.Close();
  ::DeleteFileW(new_path.c_str());
  LOG(ERROR) << "metadata not changed";
  return false;
}

namespace {

// A pending report whose minidump is still there: one being uploaded is busy, a completed one
// is not found.
DatabaseStatus FindPendingRecord(Metadata* metadata, const UUID& uuid, ReportRecord** record) {
  *record = metadata->Find(uuid);
  if (!*record || (*record)->state == ReportState::kCompleted) return DatabaseStatus::kNotFound;
  if ((*record)->state == ReportState::kUploading) return DatabaseStatus::kBusy;
  return VerifyReportFile((*record)->report.file_path);
}

}  // namespace

// --- CrashReportDatabaseWin ---

void SetMetadataFaultForTesting(int steps, MetadataFault fault) {
  g_fault.store(fault);
  g_steps_before_fault.store(steps);
}

bool MetadataFaultPendingForTesting() { return g_steps_before_fault.load() >= 0; }

std::unique_ptr<CrashReportDatabase> OpenCrashReportDatabase(const base::FilePath& path, bool may_create) {
  return CrashReportDatabaseWin::Open(path, may_create);
}

std::unique_ptr<CrashReportDatabaseWin> CrashReportDatabaseWin::Open(const base::FilePath& path, bool may_create) {
  if (may_create) {
    if (!CreateDirectoryIfMissing(path)) return nullptr;
  } else if (!IsDirectory(path)) {
    LOG(ERROR) << "GetFileAttributes " << U8(path) << (PathExists(path) ? ": not a directory" : ": no such directory");
    return nullptr;
  }
  std::unique_ptr<CrashReportDatabaseWin> database(new CrashReportDatabaseWin(path, /*read_only=*/false));
  if (!CreateDirectoryIfMissing(database->reports_dir_) || !CreateDirectoryIfMissing(database->attachments_dir_)) {
    return nullptr;
  }
  return database;
}

bool CrashReportDatabaseWin::IsDatabaseDirectory(const base::FilePath& path) {
  return IsDirectory(path) &&
         (IsDirectory(path.Append(kReportsDirectory)) || IsRegularFile(path.Append(kMetadataFileName)));
}

std::unique_ptr<CrashReportDatabaseWin> CrashReportDatabaseWin::OpenReadOnly(const base::FilePath& path) {
  if (!IsDatabaseDirectory(path)) {
    LOG(ERROR) << U8(path) << ": not a crash report database";
    return nullptr;
  }
  return std::unique_ptr<CrashReportDatabaseWin>(new CrashReportDatabaseWin(path, /*read_only=*/true));
}

CrashReportDatabaseWin::CrashReportDatabaseWin(const base::FilePath& path, bool read_only)
    : base_dir_(path),
      reports_dir_(path.Append(kReportsDirectory)),
      attachments_dir_(path.Append(kAttachmentsDirectory)),
      metadata_path_(path.Append(kMetadataFileName)),
      lock_path_(path.Append(kLockFileName)),
      new_metadata_path_(path.Append(kNewMetadataFileName)),
      read_only_(read_only) {}

CrashReportDatabaseWin::~CrashReportDatabaseWin() = default;

std::unique_ptr<Metadata> CrashReportDatabaseWin::AcquireMetadata() {
  return Metadata::Acquire({reports_dir_, attachments_dir_, metadata_path_, lock_path_, new_metadata_path_},
                           read_only_, lock_wait_ms_.load());
}

void CrashReportDatabaseWin::SetLockWaitLimit(DWORD milliseconds) {
  lock_wait_ms_.store(milliseconds);
  settings_.SetLockWaitLimit(milliseconds);
}

Settings* CrashReportDatabaseWin::SettingsFile() {
  std::call_once(settings_once_, [this] { settings_.OpenSettings(base_dir_.Append(kSettingsFileName)); });
  return &settings_;
}

DatabaseStatus CrashReportDatabaseWin::PrepareNewCrashReport(std::unique_ptr<ReportWriter>* writer) {
  if (read_only_) return DatabaseStatus::kDatabaseError;
  UUID uuid;
  if (!uuid.InitializeWithNew()) return DatabaseStatus::kFileSystemError;
  const std::wstring uuid_text = uuid.ToWideString();
  std::unique_ptr<ReportWriter> result(new ReportWriter(attachments_dir_.Append(uuid_text)));
  result->uuid_ = uuid;
  result->file_path_ = reports_dir_.Append(uuid_text + kMinidumpExtension);
  if (!result->writer_.Open(result->file_path_, FileWriteMode::kCreateOrFail)) {
    return DatabaseStatus::kFileSystemError;
  }
  result->file_remover_.Set(result->file_path_);
  if (!result->reader_.Open(result->file_path_)) return DatabaseStatus::kFileSystemError;
  *writer = std::move(result);
  return DatabaseStatus::kOk;
}

DatabaseStatus CrashReportDatabaseWin::FinishedWritingCrashReport(std::unique_ptr<ReportWriter> writer, UUID* uuid) {
  // On any failure `writer` goes, and its files with it.
  return FileReport(writer.get(), uuid);
}

DatabaseStatus CrashReportDatabaseWin::FinishedWritingCrashReportOrLeaveUnfiled(std::unique_ptr<ReportWriter> writer,
                                                                                 UUID* uuid) {
  const DatabaseStatus status = FileReport(writer.get(), uuid);
  if (status == DatabaseStatus::kOk) return status;
  // The marker first: a minidump without one would be swept as a writer's leftover.
  ScopedHandle marker = OpenFileForWrite(reports_dir_.Append(writer->uuid_.ToWideString() + kUnfiledExtension),
                                         FileWriteMode::kTruncateOrCreate);
  if (!marker.is_valid()) return status;
  writer->Commit();
  *uuid = writer->uuid_;
  return DatabaseStatus::kBusy;
}

DatabaseStatus CrashReportDatabaseWin::FileReport(ReportWriter* writer, UUID* uuid) {
  auto metadata = AcquireMetadata();
  if (!metadata) return DatabaseStatus::kDatabaseError;
  ReportRecord record;
  record.report.uuid = writer->uuid_;
  record.report.file_path = writer->file_path_;
  record.report.creation_time = Now();
  record.state = ReportState::kPending;
  // A damaged file's rewrite may have taken this minidump in while it was being written.
  if (ReportRecord* adopted = metadata->Find(writer->uuid_)) {
    *adopted = std::move(record);
  } else {
    metadata->records().push_back(std::move(record));
  }
  if (!metadata->Commit()) return DatabaseStatus::kDatabaseError;
  const int64_t size = FileSizeByHandle(writer->writer_.handle());
  writer->Commit();
  *uuid = writer->uuid_;
  metadata.reset();

  RecordPending(0);
  base::metrics::RecordCounts("Skorrel.CrashReportSize",
                              static_cast<int32_t>(std::clamp<int64_t>(size, 0, 0x7FFFFFFF)), 0, 0x1400000, 50);
  return DatabaseStatus::kOk;
}

DatabaseStatus CrashReportDatabaseWin::FindReport(const UUID& uuid, Report* report) {
  auto metadata = AcquireMetadata();
  if (!metadata) return DatabaseStatus::kDatabaseError;
  ReportRecord* record = metadata->Find(uuid);
  if (!record) return DatabaseStatus::kNotFound;
  const DatabaseStatus verified = VerifyReportFile(record->report.file_path);
  if (verified != DatabaseStatus::kOk) return verified;
  metadata->ComputeSize(record);
  *report = record->report;
  return DatabaseStatus::kOk;
}

DatabaseStatus CrashReportDatabaseWin::ListReportsInState(ReportState state, std::vector<Report>* reports) {
  auto metadata = AcquireMetadata();
  if (!metadata) return DatabaseStatus::kDatabaseError;
  const auto listing = metadata->ComputeSizes();
  if (state == ReportState::kPending && !read_only_ && listing && metadata->FileUnfiledReports(*listing)) {
    metadata->ComputeSizes();
  }
  reports->clear();
  for (const ReportRecord& record : metadata->records()) {
    if (record.state == state && record.file_present) reports->push_back(record.report);
  }
  return DatabaseStatus::kOk;
}

DatabaseStatus CrashReportDatabaseWin::ListPendingReports(std::vector<Report>* reports) {
  return ListReportsInState(ReportState::kPending, reports);
}

DatabaseStatus CrashReportDatabaseWin::ListCompletedReports(std::vector<Report>* reports) {
  return ListReportsInState(ReportState::kCompleted, reports);
}

DatabaseStatus CrashReportDatabaseWin::ListAllReports(std::vector<ReportRecord>* records) {
  auto metadata = AcquireMetadata();
  if (!metadata) return DatabaseStatus::kDatabaseError;
  metadata->ComputeSizes();
  *records = metadata->records();
  return DatabaseStatus::kOk;
}

DatabaseStatus CrashReportDatabaseWin::CheckOutForUpload(const UUID& uuid,
                                                         std::unique_ptr<const ReportUpload>* upload,
                                                         bool report_metrics) {
  auto metadata = AcquireMetadata();
  if (!metadata) return DatabaseStatus::kDatabaseError;
  ReportRecord* record = nullptr;
  const DatabaseStatus found = FindPendingRecord(metadata.get(), uuid, &record);
  if (found != DatabaseStatus::kOk) return found;
  metadata->ComputeSize(record);

  std::unique_ptr<ReportUpload> result(new ReportUpload(this));
  static_cast<Report&>(*result) = record->report;
  bool busy = false;
  result->check_out_lock_ = TakeCheckOutLock(record->report.file_path, &busy);
  // Held by an uploader the metadata no longer knows of (another process rewrote the file
  // under it): that uploader still owns the report.
  if (busy) {
    result->database_ = nullptr;  // nothing checked out, no attempt to record (and our lock is held)
    return DatabaseStatus::kBusy;
  }
  const base::FilePath attachments = attachments_dir_.Append(uuid.ToWideString());
  if (IsDirectory(attachments)) {
    if (auto entries = ListDirectory(attachments)) {
      for (const DirectoryEntry& entry : *entries) {
        if (entry.is_directory || entry.is_link) continue;
        const std::string name = base::WideToUTF8(entry.name);
        if (result->attachment_readers_.count(name)) continue;
        auto reader = std::make_unique<FileReader>();
        if (reader->Open(attachments.Append(entry.name))) result->attachment_readers_.emplace(name, std::move(reader));
      }
    }
  }
  result->reader_ = std::make_unique<FileReader>();
  if (!result->check_out_lock_.is_valid() || !result->reader_->Open(record->report.file_path)) {
    // The uploader never gets this report, but the attempt is real: it is recorded here, in the
    // metadata this operation already holds, because dropping `result` would wait for the lock
    // we hold. The report stays pending rather than checked out for good.
    result->database_ = nullptr;
    record->report.uploaded = false;
    record->report.last_upload_attempt_time = Now();
    record->report.upload_attempts += 1;
    if (!metadata->Commit()) return DatabaseStatus::kDatabaseError;
    return DatabaseStatus::kFileSystemError;
  }
  record->state = ReportState::kUploading;
  if (!metadata->Commit()) {
    result->database_ = nullptr;  // nothing was checked out, so there is no attempt to record
    return DatabaseStatus::kDatabaseError;
  }
  result->report_metrics_ = report_metrics;
  *upload = std::move(result);
  return DatabaseStatus::kOk;
}

DatabaseStatus CrashReportDatabaseWin::RecordAttempt(const ReportUpload* upload, bool successful,
                                                     const std::string& id) {
  if (upload->report_metrics()) base::metrics::RecordBoolean("Skorrel.CrashUpload.AttemptSuccessful", successful);
  const int64_t now = Now();
  // The server has the report: from here on, whatever fails, it is not sent again.
  const base::FilePath sent_marker = SentMarkerPath(reports_dir_, upload->uuid);
  const bool marked = successful && !read_only_ && WriteSentMarker(sent_marker, id);
  if (successful && !marked) PLOG(ERROR) << "writing " << U8(sent_marker);
  {
    auto metadata = AcquireMetadata();
    if (!metadata) return DatabaseStatus::kDatabaseError;
    ReportRecord* record = metadata->Find(upload->uuid);
    if (!record || record->state != ReportState::kUploading) return DatabaseStatus::kNotFound;
    const DatabaseStatus verified = VerifyReportFile(record->report.file_path);
    if (verified != DatabaseStatus::kOk) return verified;
    record->report.uploaded = successful;
    record->report.id = id;
    record->report.last_upload_attempt_time = now;
    record->report.upload_attempts += 1;
    if (successful) {
      record->state = ReportState::kCompleted;
      record->report.upload_explicitly_requested = false;
    } else {
      record->state = ReportState::kPending;
      record->report.upload_explicitly_requested = upload->upload_explicitly_requested;
    }
    if (!metadata->Commit()) return DatabaseStatus::kDatabaseError;
  }
  if (marked) RemoveFileAt(sent_marker);
  if (!SettingsFile()->StoreLastAttemptTime(now)) return DatabaseStatus::kDatabaseError;
  return DatabaseStatus::kOk;
}

DatabaseStatus CrashReportDatabaseWin::SkipUpload(const UUID& uuid, SkipReason reason) {
  auto metadata = AcquireMetadata();
  if (!metadata) return DatabaseStatus::kDatabaseError;
  ReportRecord* record = nullptr;
  const DatabaseStatus found = FindPendingRecord(metadata.get(), uuid, &record);
  if (found != DatabaseStatus::kOk) return found;
  record->state = ReportState::kCompleted;
  record->report.upload_explicitly_requested = false;
  if (!metadata->Commit()) return DatabaseStatus::kDatabaseError;
  // Counted once per report actually skipped: a report another round has completed already, or
  // one held by another uploader, is no skip.
  base::metrics::RecordEnumeration("Skorrel.CrashUpload.Skipped", static_cast<int32_t>(reason),
                                   static_cast<int32_t>(SkipReason::kMaxValue));
  return DatabaseStatus::kOk;
}

DatabaseStatus CrashReportDatabaseWin::RemoveReport(const UUID& uuid) {
  auto metadata = AcquireMetadata();
  if (!metadata) return DatabaseStatus::kDatabaseError;
  auto& records = metadata->records();
  auto it = std::find_if(records.begin(), records.end(), [&](const ReportRecord& r) { return r.report.uuid == uuid; });
  if (it == records.end()) return DatabaseStatus::kNotFound;
  const base::FilePath path = it->report.file_path;
  metadata->Remove(it);
  // The record goes first: a minidump without a record is swept later, a record whose minidump
  // is gone would be a report lost.
  if (!metadata->Commit()) return DatabaseStatus::kDatabaseError;
  // The record stays removed even if its file does not go; the sweep deletes such orphans later.
  if (!RemoveFileAt(path)) return DatabaseStatus::kFileSystemError;
  RemoveAttachments(uuid);
  return DatabaseStatus::kOk;
}

DatabaseStatus CrashReportDatabaseWin::MarkForUpload(const UUID& uuid) {
  auto metadata = AcquireMetadata();
  if (!metadata) return DatabaseStatus::kDatabaseError;
  ReportRecord* record = metadata->Find(uuid);
  if (!record) return DatabaseStatus::kNotFound;
  if (record->state == ReportState::kUploading) return DatabaseStatus::kBusy;
  const DatabaseStatus verified = VerifyReportFile(record->report.file_path);
  if (verified != DatabaseStatus::kOk) return verified;
  if (record->report.uploaded) return DatabaseStatus::kCannotRequestUpload;
  record->report.upload_explicitly_requested = true;
  record->state = ReportState::kPending;
  if (!metadata->Commit()) return DatabaseStatus::kDatabaseError;
  metadata.reset();
  RecordPending(1);
  return DatabaseStatus::kOk;
}

void CrashReportDatabaseWin::RemoveAttachments(const UUID& uuid) {
  const base::FilePath dir = attachments_dir_.Append(uuid.ToWideString());
  if (!IsDirectory(dir)) return;
  if (auto entries = ListDirectory(dir)) {
    for (const DirectoryEntry& entry : *entries) {
      const base::FilePath path = dir.Append(entry.name);
      if (entry.is_directory) {
        RemoveEmptyDirectory(path);
      } else {
        RemoveFileAt(path);
      }
    }
  }
  RemoveEmptyDirectory(dir);
}

int CrashReportDatabaseWin::SweepDatabase(int64_t ttl_seconds) {
  if (read_only_) return 0;
  int removed = 0;
  auto metadata = AcquireMetadata();
  // Without the records every old minidump would look orphaned; sweep nothing rather than all.
  if (!metadata) return 0;
  const int64_t now = Now();
  auto& records = metadata->records();

  // One listing tells which minidumps exist; without it nothing can be judged orphaned or gone.
  auto entries = ListDirectory(reports_dir_);
  // Before orphans are judged: an unfiled minidump is a report, not a writer's leftover.
  if (entries && metadata->FileUnfiledReports(*entries)) entries = ListDirectory(reports_dir_);
  if (entries) {
    std::unordered_set<std::wstring> present;
    present.reserve(entries->size());
    for (const DirectoryEntry& entry : *entries) present.insert(base::ToLowerASCII(entry.name));
    auto exists = [&](const ReportRecord& record) {
      return present.count(base::ToLowerASCII(record.report.file_path.BaseName().value())) != 0;
    };
    // Every record counts, not only the first with a UUID: records may share one.
    std::set<UUID> claimed;
    for (const ReportRecord& record : records) {
      if (exists(record)) claimed.insert(record.report.uuid);
    }

    // Minidumps no record claims: left by writers that died. A damaged metadata file may have
    // lost the records of live reports, so then none is judged orphaned; the next change of the
    // metadata takes them back in as reports.
    if (metadata->damaged()) {
      LOG(ERROR) << "metadata damaged: no minidump is swept as orphaned";
    } else {
      for (const DirectoryEntry& entry : *entries) {
        if (entry.is_directory || entry.is_link) continue;
        if (now - entry.last_write_time < ttl_seconds) continue;
        const size_t dot = entry.name.rfind(L'.');
        UUID uuid;
        if (!uuid.InitializeFromString(std::wstring_view(entry.name).substr(0, dot))) continue;
        if (claimed.count(uuid)) continue;
        if (RemoveFileAt(reports_dir_.Append(entry.name))) {
          ++removed;
          RemoveAttachments(uuid);
        }
      }
    }

    const size_t before = records.size();
    records.erase(std::remove_if(records.begin(), records.end(), [&](const ReportRecord& r) { return !exists(r); }),
                  records.end());
    if (records.size() != before) {
      if (metadata->Commit()) {
        removed += static_cast<int>(before - records.size());
      }
    }
  }

  if (auto attachment_entries = ListDirectory(attachments_dir_)) {
    for (const DirectoryEntry& entry : *attachment_entries) {
      if (!entry.is_directory || entry.is_link) continue;
      UUID uuid;
      if (!uuid.InitializeFromString(entry.name)) {
        LOG(ERROR) << "unexpected attachment dir name " << base::WideToUTF8(entry.name);
        continue;
      }
      if (!IsRegularFile(reports_dir_.Append(entry.name + kMinidumpExtension))) RemoveAttachments(uuid);
    }
  }
  return removed;
}

}  // namespace skorrel
