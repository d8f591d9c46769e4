/*
 * Serves a client's crash or dump request. It records that capture began, suspends the client and
 * snapshots it. Unless the client's options disable handling, it then writes a minidump and the
 * configured attachments into a new database report, commits it, and queues it when an upload
 * thread is set. Every exit after the start records a final result through RecordCaptureResult.
 * The value returned is always the code to end the client with: the fixed snapshot-failure code
 * before a snapshot exists, and the exception's own code after.
 */
#include "skorrel/handler/crash_report_exception_handler.h"

#include <memory>

#include "base/logging.h"
#include "base/metrics/histogram.h"
#include "base/strings/utf.h"
#include "skorrel/client/settings.h"
#include "skorrel/minidump/minidump_file_writer.h"
#include "skorrel/snapshot/process_snapshot_win.h"
#include "skorrel/snapshot/scoped_process_suspend.h"

namespace skorrel {

namespace {

constexpr char kExceptionEncountered[] = "Skorrel.ExceptionEncountered";
// Bucket values for kExceptionEncountered. HandleClientException records kCaptureStarted on entry
// and RecordCaptureResult records kCaptureFinished on each exit, so the two counts match whenever
// no capture is running.
constexpr int32_t kCaptureStarted = 0;
constexpr int32_t kCaptureFinished = 1;
constexpr char kExceptionCaptureResult[] = "Skorrel.ExceptionCaptureResult";
constexpr char kExceptionCode[] = "Skorrel.ExceptionCode.Win";
// Size of the stack buffer that AddAttachments copies through. A 10000-byte file takes reads of
// 4096, 4096 and 1808 bytes, and a read of 0 then ends the loop.
constexpr size_t kAttachmentCopyBufferSize = 4096;

// Called once on every exit of HandleClientException that follows the recorded start. It marks the
// capture finished, then records the result with kMaxValue as the enumeration's bound.
void RecordCaptureResult(CrashReportExceptionHandler::CaptureResult result) {
  base::metrics::RecordEnumeration(kExceptionEncountered, kCaptureFinished, 2);
  base::metrics::RecordEnumeration(kExceptionCaptureResult, static_cast<int32_t>(result),
                                   static_cast<int32_t>(CrashReportExceptionHandler::CaptureResult::kMaxValue));
}

// The last component of `path`, after either separator.
std::wstring BaseName(const std::wstring& path) {
  // Either separator counts, so "C:\a/b.txt" gives "b.txt". With no separator the whole path is
  // the name, and a trailing separator gives an empty name.
  const size_t separator = path.find_last_of(L"\\/");
  return separator == std::wstring::npos ? path : path.substr(separator + 1);
}

}  // namespace

CrashReportExceptionHandler::CrashReportExceptionHandler(
    CrashReportDatabase* database, CrashReportUploadThread* upload_thread,
    const std::map<std::string, std::string>* annotations,
    const std::vector<std::wstring>* attachments, const std::vector<UserStreamDataSource*>* user_stream_data_sources)
    : database_(database),
      upload_thread_(upload_thread),
      annotations_(annotations),
      attachments_(attachments),
      user_stream_data_sources_(user_stream_data_sources) {}

CrashReportExceptionHandler::~CrashReportExceptionHandler() = default;

uint32_t CrashReportExceptionHandler::HandleClientException(HANDLE client_process,
                                                            WinVMAddress exception_information_address,
                                                            WinVMAddress debug_critical_section_address) {
  // Recorded before any check, so every request counts as started, the refused one below included.
  base::metrics::RecordEnumeration(kExceptionEncountered, kCaptureStarted, 2);

  // The termination code is the exception's, so a request without one cannot be served.
  if (exception_information_address == 0) {
    LOG(ERROR) << "dump request without exception information";
    RecordCaptureResult(CaptureResult::kSnapshotFailed);
    // Returned before the client is suspended or read.
    return kTerminationCodeSnapshotFailed;
  }

  // Declared first so that it goes last: the snapshot reads the client until it is destroyed.
  ScopedProcessSuspend suspend(client_process);
  // A client may end while it is read; its resumption then finds it gone.
  suspend.TolerateTermination();

  // Reads the suspended client at the given addresses. A nonzero address that can't be read fails
  // here, after the suspension, and the suspension's destructor still resumes the client on this
  // return.
  ProcessSnapshotWin snapshot;
  if (!snapshot.Initialize(client_process, ProcessSuspensionState::kSuspended, exception_information_address,
                           debug_critical_section_address)) {
    RecordCaptureResult(CaptureResult::kSnapshotFailed);
    return kTerminationCodeSnapshotFailed;
  }

  // The exception code becomes the client's exit code: a client that crashed with an access
  // violation is ended with that same code.
  const uint32_t termination_code = snapshot.Exception()->Exception();
  base::metrics::RecordSparse(kExceptionCode, static_cast<int32_t>(termination_code));

  // A client whose handler behaviour is disabled is ended with its own code and gets no report,
  // and this still counts as kSuccess.
  if (snapshot.GetSkorrelInfoClientOptions().handler_behavior == internal::kTriStateDisabled) {
    RecordCaptureResult(CaptureResult::kSuccess);
    return termination_code;
  }

  UUID client_id;
  Settings* settings = database_->SettingsFile();
  // With no settings file or no readable client ID, the dump carries a default UUID instead of
  // failing the capture.
  if (!settings || !settings->GetClientID(&client_id)) client_id = UUID();
  snapshot.SetClientID(client_id);
  snapshot.SetAnnotationsSimpleMap(*annotations_);

  std::unique_ptr<CrashReportDatabase::ReportWriter> report;
  // No report exists yet on this failure, so nothing is left to remove, and the client is still
  // ended with its own code.
  if (database_->PrepareNewCrashReport(&report) != DatabaseStatus::kOk) {
    LOG(ERROR) << "PrepareNewCrashReport failed";
    RecordCaptureResult(CaptureResult::kPrepareNewCrashReportFailed);
    return termination_code;
  }
  // Set before the minidump is built, so the dump records the identity of the report that holds
  // it.
  snapshot.SetReportID(report->ReportID());

  MinidumpFileWriter minidump;
  minidump.InitializeFromSnapshot(&snapshot);
  if (user_stream_data_sources_) {
    // Each of the caller's sources produces its stream from the same snapshot; a null vector means
    // the caller gave none.
    for (UserStreamDataSource* source : *user_stream_data_sources_) minidump.AddUserExtensionStream(source, &snapshot);
  }
  minidump.AddUserExtensionStream(&stack_source_, &snapshot);
  if (!minidump.WriteEverything(report->Writer())) {
    LOG(ERROR) << "WriteEverything failed";
    RecordCaptureResult(CaptureResult::kMinidumpWriteFailed);
    // Dropping the unfinished report removes its files.
    return termination_code;
  }

  // Attachments join the report after the minidump and before the commit. One that fails is
  // skipped and does not fail the capture.
  AddAttachments(report.get());

  UUID uuid;
  if (database_->FinishedWritingCrashReport(std::move(report), &uuid) != DatabaseStatus::kOk) {
    LOG(ERROR) << "FinishedWritingCrashReport failed";
    RecordCaptureResult(CaptureResult::kFinishedWritingCrashReportFailed);
    return termination_code;
  }
  // Null when uploads are off; the committed report then stays pending in the database.
  if (upload_thread_) upload_thread_->ReportPending(uuid);
  RecordCaptureResult(CaptureResult::kSuccess);
  return termination_code;
}

void CrashReportExceptionHandler::AddAttachments(CrashReportDatabase::ReportWriter* report) const {
  // Each path is handled on its own: an unreadable file or a name the report refuses is logged and
  // skipped, and the remaining paths are still copied.
  for (const std::wstring& path : *attachments_) {
    FileReader reader;
    if (!reader.Open(base::FilePath(path))) {
      LOG(ERROR) << "attachment " << base::WideToUTF8(path) << " couldn't be opened, skipping";
      continue;
    }
    // Only the base name is kept, so two paths that end in the same name ask for the same
    // attachment name.
    const std::string name = base::WideToUTF8(BaseName(path));
    FileWriter* writer = report->CreateAttachment(name);
    if (!writer) {
      LOG(ERROR) << "attachment " << name << " couldn't be created, skipping";
      continue;
    }
    char buffer[kAttachmentCopyBufferSize];
    for (;;) {
      const int64_t read = reader.Read(buffer, sizeof(buffer));
      // A read of 0 means end of file and a negative one an error. Either of these, or a failed
      // write, ends this file's copy and moves on to the next path.
      if (read <= 0 || !writer->Write(buffer, static_cast<size_t>(read))) break;
    }
  }
}

}  // namespace skorrel
