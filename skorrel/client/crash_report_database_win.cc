#include "skorrel/client/crash_report_database_win.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>

#include "base/logging.h"
#include "base/metrics/histogram.h"
#include "base/strings/utf.h"

namespace skorrel {

namespace {

constexpr wchar_t kReportsDirectory[] = L"reports";
constexpr wchar_t kAttachmentsDirectory[] = L"attachments";
constexpr wchar_t kMetadataFileName[] = L"metadata";
constexpr wchar_t kSettingsFileName[] = L"settings.dat";
constexpr wchar_t kMinidumpExtension[] = L".dmp";

// A whole metadata file may not exceed this; anything larger is damage, not data, and is not
// worth the memory it would take to read.
constexpr int64_t kMaxMetadataFileSize = int64_t{1} << 31;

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

// A name stored in the metadata is joined to the reports directory, so it must be one plain
// component: a name with separators would aim removals at files outside the database.
bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("\\/:") == std::string_view::npos;
}

// Report file names are ASCII in practice; converting them without the general UTF-8 path keeps
// reading and writing a large metadata file cheap. Anything else takes the general path.
std::wstring FileNameToWide(std::string_view name) {
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) return base::UTF8ToWide(name);
  }
  return std::wstring(name.begin(), name.end());
}

// The last component of `path`, as UTF-8.
void AppendFileName(const base::FilePath& path, std::string* out) {
  const std::wstring& value = path.value();
  const size_t slash = value.find_last_of(L"\\/");
  const std::wstring_view name = std::wstring_view(value).substr(slash == std::wstring::npos ? 0 : slash + 1);
  for (wchar_t c : name) {
    if (c >= 0x80) {
      *out += base::WideToUTF8(name);
      return;
    }
  }
  for (wchar_t c : name) out->push_back(static_cast<char>(c));
}

void RecordPending(int32_t value) { base::metrics::RecordEnumeration("Skorrel.CrashReportPending", value, 2); }

// The report list of one operation, read under an exclusive lock on the metadata file and
// written back when the operation changed it. One exists per operation; the lock serialises
// them across threads and processes.
class Metadata {
 public:
  static std::unique_ptr<Metadata> Acquire(const base::FilePath& metadata_path, const base::FilePath& reports_dir,
                                           const base::FilePath& attachments_dir);
  ~Metadata();

  std::vector<ReportRecord>& records() { return records_; }
  void MarkDirty() { dirty_ = true; }

  // The first record with `uuid`, or null.
  ReportRecord* Find(const UUID& uuid);
  // Fills total_size and file_present of every record from two directory listings rather than a
  // look-up per report, which keeps large databases cheap.
  void ComputeSizes();
  // The same for one record, for operations that hand out a single report.
  void ComputeSize(ReportRecord* record);

 private:
  Metadata(ScopedHandle handle, base::FilePath reports_dir, base::FilePath attachments_dir)
      : handle_(std::move(handle)), reports_dir_(std::move(reports_dir)), attachments_dir_(std::move(attachments_dir)) {}
  void Read();
  void Write();

  ScopedHandle handle_;
  base::FilePath reports_dir_;
  base::FilePath attachments_dir_;
  std::vector<ReportRecord> records_;
  bool dirty_ = false;
};

std::unique_ptr<Metadata> Metadata::Acquire(const base::FilePath& metadata_path, const base::FilePath& reports_dir,
                                            const base::FilePath& attachments_dir) {
  ScopedHandle handle = OpenFileForReadAndWrite(metadata_path, FileWriteMode::kReuseOrCreate);
  if (!handle.is_valid()) return nullptr;
  if (LockWholeFile(handle.get(), FileLocking::kExclusive, FileLockingBlocking::kBlocking) !=
      FileLockingResult::kSuccess) {
    return nullptr;
  }
  std::unique_ptr<Metadata> metadata(new Metadata(std::move(handle), reports_dir, attachments_dir));
  metadata->Read();
  return metadata;
}

Metadata::~Metadata() {
  if (dirty_) Write();
  UnlockWholeFile(handle_.get());
}

ReportRecord* Metadata::Find(const UUID& uuid) {
  for (ReportRecord& record : records_) {
    if (record.report.uuid == uuid) return &record;
  }
  return nullptr;
}

void Metadata::Read() {
  const int64_t file_size = FileSizeByHandle(handle_.get());
  if (file_size <= 0) return;  // a new file, or one we cannot measure: no reports
  if (SeekFile(handle_.get(), 0, FileSeekWhence::kBegin) != 0) {
    LOG(ERROR) << "failed to rewind to read";
    return;
  }
  MetadataFileHeader header;
  if (file_size < static_cast<int64_t>(sizeof(header)) || !ReadFileExactly(handle_.get(), &header, sizeof(header))) {
    LOG(ERROR) << "failed to read header";
    return;
  }
  if (header.magic != MetadataFileHeader::kMagic || header.version != MetadataFileHeader::kVersion) {
    LOG(ERROR) << "unexpected header";
    return;
  }
  if (header.num_records >= MetadataFileHeader::kMaxRecords) {
    LOG(ERROR) << "record size out of range";
    return;
  }
  const int64_t records_size = int64_t{header.num_records} * int64_t{sizeof(MetadataRecord)};
  const int64_t table_size = file_size - static_cast<int64_t>(sizeof(header)) - records_size;
  // The sizes are checked against the file before anything is allocated for them.
  if (table_size < 0 || file_size > kMaxMetadataFileSize) {
    LOG(ERROR) << "failed to read records";
    return;
  }
  std::vector<MetadataRecord> raw(header.num_records);
  if (!raw.empty() && !ReadFileExactly(handle_.get(), raw.data(), static_cast<size_t>(records_size))) {
    LOG(ERROR) << "failed to read records";
    return;
  }
  if (raw.empty()) return;  // just a header: an empty database, no strings to check
  std::string table(static_cast<size_t>(table_size), '\0');
  if (!table.empty() && !ReadFileExactly(handle_.get(), table.data(), table.size())) {
    LOG(ERROR) << "bad string table";
    return;
  }
  if (table.empty() || table.back() != '\0') {
    LOG(ERROR) << "bad string table";
    return;
  }
  std::vector<ReportRecord> records;
  records.reserve(raw.size());
  for (const MetadataRecord& in : raw) {
    if (in.file_path_index >= table.size() || in.id_index >= table.size()) {
      LOG(ERROR) << "invalid string table index";
      return;
    }
    // The table ends with NUL, so every string found from a valid index is terminated.
    const std::string_view file_name(table.data() + in.file_path_index);
    const std::string_view id(table.data() + in.id_index);
    if (!IsPlainFileName(file_name)) {
      LOG(ERROR) << "invalid report file name " << file_name;
      continue;
    }
    if (in.state < static_cast<int32_t>(ReportState::kPending) ||
        in.state > static_cast<int32_t>(ReportState::kCompleted)) {
      LOG(ERROR) << "invalid report state " << in.state;
      continue;
    }
    ReportRecord record;
    record.report.uuid = in.uuid;
    record.report.file_path = reports_dir_.Append(FileNameToWide(file_name));
    record.report.id = std::string(id);
    record.report.creation_time = in.creation_time;
    record.report.last_upload_attempt_time = in.last_upload_attempt_time;
    record.report.upload_attempts = in.upload_attempts;
    record.report.uploaded = (in.flags & MetadataRecord::kUploaded) != 0;
    record.report.upload_explicitly_requested = (in.flags & MetadataRecord::kUploadExplicitlyRequested) != 0;
    record.state = static_cast<ReportState>(in.state);
    records.push_back(std::move(record));
  }
  records_ = std::move(records);
}

void Metadata::ComputeSizes() {
  // Names are matched case-blind, as the file system would.
  std::unordered_map<std::wstring, const DirectoryEntry*> dumps;
  auto report_entries = ListDirectory(reports_dir_, /*log_errors=*/false);
  if (report_entries) {
    dumps.reserve(report_entries->size());
    for (const DirectoryEntry& entry : *report_entries) dumps.emplace(base::ToLowerASCII(entry.name), &entry);
  }
  // By UUID rather than by name, so that no record needs its UUID formatted to be looked up.
  std::set<UUID> attachment_dirs;
  auto attachment_entries = ListDirectory(attachments_dir_, /*log_errors=*/false);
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
      size += DirectorySize(attachments_dir_.Append(record.report.uuid.ToWideString()));
    }
    record.report.total_size = size;
  }
}

void Metadata::ComputeSize(ReportRecord* record) {
  const int64_t dump_size = IsRegularFile(record->report.file_path) ? FileSizeAt(record->report.file_path) : -1;
  record->file_present = dump_size >= 0;
  record->report.total_size = (dump_size > 0 ? static_cast<uint64_t>(dump_size) : 0) +
                              DirectorySize(attachments_dir_.Append(record->report.uuid.ToWideString()));
}

// Writes left before a rewrite stops as if its process had died; negative: no limit.
std::atomic<int> g_writes_before_cut{-1};

bool CutShortForTesting() {
  int left = g_writes_before_cut.load();
  while (left > 0 && !g_writes_before_cut.compare_exchange_weak(left, left - 1)) {
  }
  return left == 0;
}

// The file is overwritten in place and cut to its new length afterwards. Emptying it first
// would be simpler, but a file emptied and refilled is flushed to disk on close by some file
// systems, which cost more than everything else an operation does. The header goes out without
// its magic, which is written last: a rewrite cut short anywhere leaves a file whose header does
// not parse, so readers see no reports rather than new records mixed with an old tail.
void Metadata::Write() {
  if (SeekFile(handle_.get(), 0, FileSeekWhence::kBegin) != 0) {
    LOG(ERROR) << "failed to rewind to write";
    return;
  }
  MetadataFileHeader header = {};
  header.version = MetadataFileHeader::kVersion;
  header.num_records = static_cast<uint32_t>(records_.size());
  if (CutShortForTesting()) return;
  if (!WriteFileFully(handle_.get(), &header, sizeof(header))) {
    LOG(ERROR) << "failed to write header";
    return;
  }
  if (!records_.empty()) {
    std::vector<MetadataRecord> raw;
    raw.reserve(records_.size());
    std::string table;
    table.reserve(records_.size() * 48);
    for (const ReportRecord& record : records_) {
      MetadataRecord out = {};
      out.uuid = record.report.uuid;
      out.file_path_index = static_cast<uint32_t>(table.size());
      AppendFileName(record.report.file_path, &table);
      table.push_back('\0');
      out.id_index = static_cast<uint32_t>(table.size());
      table += record.report.id;
      table.push_back('\0');
      out.creation_time = record.report.creation_time;
      out.last_upload_attempt_time = record.report.last_upload_attempt_time;
      out.upload_attempts = record.report.upload_attempts;
      out.state = static_cast<int32_t>(record.state);
      out.flags = (record.report.uploaded ? MetadataRecord::kUploaded : 0) |
                  (record.report.upload_explicitly_requested ? MetadataRecord::kUploadExplicitlyRequested : 0);
      raw.push_back(out);
    }
    if (CutShortForTesting()) return;
    if (!WriteFileFully(handle_.get(), raw.data(), raw.size() * sizeof(MetadataRecord))) {
      LOG(ERROR) << "failed to write records";
      return;
    }
    if (CutShortForTesting()) return;
    if (!WriteFileFully(handle_.get(), table.data(), table.size())) {
      LOG(ERROR) << "failed to write string table";
      return;
    }
  }
  if (CutShortForTesting()) return;
  if (!TruncateFileHere(handle_.get())) {
    LOG(ERROR) << "failed to truncate";
    return;
  }
  header.magic = MetadataFileHeader::kMagic;
  if (CutShortForTesting()) return;
  if (SeekFile(handle_.get(), 0, FileSeekWhence::kBegin) != 0 ||
      !WriteFileFully(handle_.get(), &header.magic, sizeof(header.magic))) {
    LOG(ERROR) << "failed to write header";
  }
}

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

void SetMetadataWritesBeforeCutForTesting(int writes) { g_writes_before_cut.store(writes); }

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
  std::unique_ptr<CrashReportDatabaseWin> database(new CrashReportDatabaseWin(path));
  if (!CreateDirectoryIfMissing(database->reports_dir_) || !CreateDirectoryIfMissing(database->attachments_dir_)) {
    return nullptr;
  }
  return database;
}

CrashReportDatabaseWin::CrashReportDatabaseWin(const base::FilePath& path)
    : base_dir_(path),
      reports_dir_(path.Append(kReportsDirectory)),
      attachments_dir_(path.Append(kAttachmentsDirectory)),
      metadata_path_(path.Append(kMetadataFileName)) {}

CrashReportDatabaseWin::~CrashReportDatabaseWin() = default;

Settings* CrashReportDatabaseWin::SettingsFile() {
  std::call_once(settings_once_, [this] { settings_.OpenSettings(base_dir_.Append(kSettingsFileName)); });
  return &settings_;
}

DatabaseStatus CrashReportDatabaseWin::PrepareNewCrashReport(std::unique_ptr<ReportWriter>* writer) {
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
  auto metadata = Metadata::Acquire(metadata_path_, reports_dir_, attachments_dir_);
  if (!metadata) return DatabaseStatus::kDatabaseError;  // `writer` goes, and its files with it
  ReportRecord record;
  record.report.uuid = writer->uuid_;
  record.report.file_path = writer->file_path_;
  record.report.creation_time = Now();
  record.state = ReportState::kPending;
  metadata->records().push_back(std::move(record));
  metadata->MarkDirty();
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
  auto metadata = Metadata::Acquire(metadata_path_, reports_dir_, attachments_dir_);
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
  auto metadata = Metadata::Acquire(metadata_path_, reports_dir_, attachments_dir_);
  if (!metadata) return DatabaseStatus::kDatabaseError;
  metadata->ComputeSizes();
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
  auto metadata = Metadata::Acquire(metadata_path_, reports_dir_, attachments_dir_);
  if (!metadata) return DatabaseStatus::kDatabaseError;
  metadata->ComputeSizes();
  *records = metadata->records();
  return DatabaseStatus::kOk;
}

DatabaseStatus CrashReportDatabaseWin::CheckOutForUpload(const UUID& uuid,
                                                         std::unique_ptr<const ReportUpload>* upload,
                                                         bool report_metrics) {
  auto metadata = Metadata::Acquire(metadata_path_, reports_dir_, attachments_dir_);
  if (!metadata) return DatabaseStatus::kDatabaseError;
  ReportRecord* record = nullptr;
  const DatabaseStatus found = FindPendingRecord(metadata.get(), uuid, &record);
  if (found != DatabaseStatus::kOk) return found;
  metadata->MarkDirty();
  record->state = ReportState::kUploading;
  metadata->ComputeSize(record);

  std::unique_ptr<ReportUpload> result(new ReportUpload(this));
  static_cast<Report&>(*result) = record->report;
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
  if (!result->reader_->Open(record->report.file_path)) {
    // The uploader never gets this report, but the attempt is real: it is recorded here, in the
    // metadata this operation already holds, because dropping `result` would wait for the lock
    // we hold. The report goes back to pending rather than staying checked out for good.
    result->database_ = nullptr;
    record->state = ReportState::kPending;
    record->report.uploaded = false;
    record->report.last_upload_attempt_time = Now();
    record->report.upload_attempts += 1;
    return DatabaseStatus::kFileSystemError;
  }
  result->report_metrics_ = report_metrics;
  *upload = std::move(result);
  return DatabaseStatus::kOk;
}

DatabaseStatus CrashReportDatabaseWin::RecordAttempt(const ReportUpload* upload, bool successful,
                                                     const std::string& id) {
  if (upload->report_metrics()) base::metrics::RecordBoolean("Skorrel.CrashUpload.AttemptSuccessful", successful);
  const int64_t now = Now();
  {
    auto metadata = Metadata::Acquire(metadata_path_, reports_dir_, attachments_dir_);
    if (!metadata) return DatabaseStatus::kDatabaseError;
    ReportRecord* record = metadata->Find(upload->uuid);
    if (!record || record->state != ReportState::kUploading) return DatabaseStatus::kNotFound;
    const DatabaseStatus verified = VerifyReportFile(record->report.file_path);
    if (verified != DatabaseStatus::kOk) return verified;
    metadata->MarkDirty();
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
  }
  if (!SettingsFile()->StoreLastAttemptTime(now)) return DatabaseStatus::kDatabaseError;
  return DatabaseStatus::kOk;
}

DatabaseStatus CrashReportDatabaseWin::SkipUpload(const UUID& uuid, SkipReason reason) {
  base::metrics::RecordEnumeration("Skorrel.CrashUpload.Skipped", static_cast<int32_t>(reason),
                                   static_cast<int32_t>(SkipReason::kMaxValue));
  auto metadata = Metadata::Acquire(metadata_path_, reports_dir_, attachments_dir_);
  if (!metadata) return DatabaseStatus::kDatabaseError;
  ReportRecord* record = nullptr;
  const DatabaseStatus found = FindPendingRecord(metadata.get(), uuid, &record);
  if (found != DatabaseStatus::kOk) return found;
  metadata->MarkDirty();
  record->state = ReportState::kCompleted;
  record->report.upload_explicitly_requested = false;
  return DatabaseStatus::kOk;
}

DatabaseStatus CrashReportDatabaseWin::RemoveReport(const UUID& uuid) {
  auto metadata = Metadata::Acquire(metadata_path_, reports_dir_, attachments_dir_);
  if (!metadata) return DatabaseStatus::kDatabaseError;
  auto& records = metadata->records();
  auto it = std::find_if(records.begin(), records.end(), [&](const ReportRecord& r) { return r.report.uuid == uuid; });
  if (it == records.end()) return DatabaseStatus::kNotFound;
  const base::FilePath path = it->report.file_path;
  records.erase(it);
  metadata->MarkDirty();
  // The record stays removed even if its file does not go; the sweep deletes such orphans later.
  if (!RemoveFileAt(path)) return DatabaseStatus::kFileSystemError;
  RemoveAttachments(uuid);
  return DatabaseStatus::kOk;
}

DatabaseStatus CrashReportDatabaseWin::MarkForUpload(const UUID& uuid) {
  auto metadata = Metadata::Acquire(metadata_path_, reports_dir_, attachments_dir_);
  if (!metadata) return DatabaseStatus::kDatabaseError;
  ReportRecord* record = metadata->Find(uuid);
  if (!record) return DatabaseStatus::kNotFound;
  if (record->state == ReportState::kUploading) return DatabaseStatus::kBusy;
  const DatabaseStatus verified = VerifyReportFile(record->report.file_path);
  if (verified != DatabaseStatus::kOk) return verified;
  if (record->report.uploaded) return DatabaseStatus::kCannotRequestUpload;
  metadata->MarkDirty();
  record->report.upload_explicitly_requested = true;
  record->state = ReportState::kPending;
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
  int removed = 0;
  auto metadata = Metadata::Acquire(metadata_path_, reports_dir_, attachments_dir_);
  // Without the records every old minidump would look orphaned; sweep nothing rather than all.
  if (!metadata) return 0;
  const int64_t now = Now();

  // Minidumps no record claims: left by writers that died, or by a metadata file that was lost.
  if (auto entries = ListDirectory(reports_dir_)) {
    for (const DirectoryEntry& entry : *entries) {
      if (entry.is_directory || entry.is_link) continue;
      if (now - entry.last_write_time < ttl_seconds) continue;
      const size_t dot = entry.name.rfind(L'.');
      UUID uuid;
      if (!uuid.InitializeFromString(std::wstring_view(entry.name).substr(0, dot))) continue;
      const ReportRecord* record = metadata->Find(uuid);
      if (record && PathExists(record->report.file_path)) continue;
      if (RemoveFileAt(reports_dir_.Append(entry.name))) {
        ++removed;
        RemoveAttachments(uuid);
      }
    }
  }

  auto& records = metadata->records();
  const size_t before = records.size();
  records.erase(std::remove_if(records.begin(), records.end(),
                               [](const ReportRecord& r) { return !PathExists(r.report.file_path); }),
                records.end());
  if (records.size() != before) {
    removed += static_cast<int>(before - records.size());
    metadata->MarkDirty();
  }

  if (auto entries = ListDirectory(attachments_dir_)) {
    for (const DirectoryEntry& entry : *entries) {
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
