/*
 * Gives readable names to database status and report state values, and implements the shared parts
 * of writing and uploading reports. A ReportWriter creates attachment files under its attachments
 * directory, each paired with a remover that deletes it unless Commit releases it. A ReportUpload
 * records a failed attempt when destroyed while still attached to its database;
 * RecordUploadComplete detaches it first so only the success is recorded.
 */
#include "skorrel/client/crash_report_database.h"

#include <windows.h>

#include "base/logging.h"
#include "base/strings/utf.h"

namespace skorrel {

const char* DatabaseStatusName(DatabaseStatus status) {
  switch (status) {
    case DatabaseStatus::kOk:
      return "ok";
    case DatabaseStatus::kNotFound:
      return "not_found";
    case DatabaseStatus::kFileSystemError:
      return "file_system_error";
    case DatabaseStatus::kDatabaseError:
      return "database_error";
    case DatabaseStatus::kBusy:
      return "busy";
    case DatabaseStatus::kCannotRequestUpload:
      return "cannot_request_upload";
  }
  // Reached for values outside the listed cases, which an int32_t-based enum class can still hold.
  return "unknown";
}

const char* ReportStateName(ReportState state) {
  switch (state) {
    case ReportState::kPending:
      return "pending";
    case ReportState::kUploading:
      return "uploading";
    case ReportState::kCompleted:
      return "completed";
  }
  return "unknown";
}

DatabaseStatus CrashReportDatabase::RecordUploadComplete(std::unique_ptr<const ReportUpload> upload,
                                                         const std::string& id) {
  // Detached first, so that dropping the upload below does not also record a failure.
  upload->database_ = nullptr;
  // `database_` is mutable, so it could be cleared through the const upload; the upload is freed
  // on return and its destructor records nothing.
  return RecordAttempt(upload.get(), true, id);
}

CrashReportDatabase::ReportWriter::~ReportWriter() = default;

// For example "log-1.txt" passes, while "", "a/b" and "a b" fail.
bool CrashReportDatabase::ReportWriter::IsValidAttachmentName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  // "." and ".." pass the character rule but name directories, not files.
  return name != "." && name != "..";
}

FileWriter* CrashReportDatabase::ReportWriter::CreateAttachment(const std::string& name) {
  if (!IsValidAttachmentName(name)) {
    LOG(ERROR) << "invalid name for attachment " << name;
    return nullptr;
  }
  const base::FilePath dir = attachments_dir_;
  // The directory is made on the first attachment; an existing one is accepted.
  if (!::CreateDirectoryW(dir.value().c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    PLOG(ERROR) << "CreateDirectory " << base::WideToUTF8(dir.value());
    return nullptr;
  }
  const base::FilePath path = dir.Append(base::UTF8ToWide(name));
  auto writer = std::make_unique<FileWriter>();
  // Create-or-fail, so a duplicate name yields null instead of overwriting the earlier attachment.
  if (!writer->Open(path, FileWriteMode::kCreateOrFail)) return nullptr;
  // Added only after a successful open, so the remover deletes only a file this writer created,
  // unless Commit releases it.
  attachment_removers_.push_back(std::make_unique<ScopedFileRemover>(path));
  attachment_writers_.push_back(std::move(writer));
  // Owned by the ReportWriter; valid only as long as it lives.
  return attachment_writers_.back().get();
}

void CrashReportDatabase::ReportWriter::Commit() {
  // Releasing the removers keeps the report and its attachments on disk once the writer is
  // dropped.
  file_remover_.Release();
  for (auto& remover : attachment_removers_) remover->Release();
  for (auto& writer : attachment_writers_) writer->Close();
}

CrashReportDatabase::ReportUpload::~ReportUpload() {
  // A non-null `database_` means no success was recorded; the failure is stored with an empty id.
  if (database_) database_->RecordAttempt(this, false, std::string());
}

// Pointers borrowed from the upload, valid only while it lives.
std::map<std::string, FileReader*> CrashReportDatabase::ReportUpload::GetAttachments() const {
  std::map<std::string, FileReader*> result;
  for (const auto& [name, reader] : attachment_readers_) result.emplace(name, reader.get());
  return result;
}

}  // namespace skorrel
