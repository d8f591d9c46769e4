#ifndef SKORREL_HANDLER_CRASH_REPORT_EXCEPTION_HANDLER_H_
#define SKORREL_HANDLER_CRASH_REPORT_EXCEPTION_HANDLER_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "skorrel/client/crash_report_database.h"
#include "skorrel/handler/crash_report_upload_thread.h"
#include "skorrel/handler/exception_handler_server.h"
#include "skorrel/minidump/stack_user_stream_data_source.h"
#include "skorrel/minidump/user_stream_data_source.h"

namespace skorrel {

// What the handler does with a client's crash or dump request: it snapshots the suspended
// client, writes a minidump into a new report of the database with the handler's annotations
// and attachments, and tells the server the code to end a crashed client with. Every dump it
// writes carries the stack stream, after the streams of the caller's sources: the handler's own
// reading of the stacks does not depend on which road started it.
class CrashReportExceptionHandler final : public ServerDelegate {
 public:
  // Recorded in "Skorrel.ExceptionCaptureResult".
  enum class CaptureResult : int32_t {
    kSuccess = 0,
    kSnapshotFailed = 3,
    kPrepareNewCrashReportFailed = 5,
    kMinidumpWriteFailed = 6,
    kFinishedWritingCrashReportFailed = 7,
    kMaxValue = 13,
  };

  // The code a client is ended with when it could not be snapshotted.
  static constexpr uint32_t kTerminationCodeSnapshotFailed = 0xFFFF7002;

  // Nothing is owned; everything must outlive this object. `upload_thread` (uploads off) and
  // `user_stream_data_sources` may be null.
  CrashReportExceptionHandler(CrashReportDatabase* database, CrashReportUploadThread* upload_thread,
                              const std::map<std::string, std::string>* annotations,
                              const std::vector<std::wstring>* attachments,
                              const std::vector<UserStreamDataSource*>* user_stream_data_sources);
  CrashReportExceptionHandler(const CrashReportExceptionHandler&) = delete;
  CrashReportExceptionHandler& operator=(const CrashReportExceptionHandler&) = delete;
  ~CrashReportExceptionHandler() override;

  // ServerDelegate:
  uint32_t HandleClientException(HANDLE client_process, WinVMAddress exception_information_address,
                                 WinVMAddress debug_critical_section_address) override;

 private:
  void AddAttachments(CrashReportDatabase::ReportWriter* report) const;

  CrashReportDatabase* database_;
  CrashReportUploadThread* upload_thread_;
  const std::map<std::string, std::string>* annotations_;
  const std::vector<std::wstring>* attachments_;
  const std::vector<UserStreamDataSource*>* user_stream_data_sources_;
  StackUserStreamDataSource stack_source_;
};

}  // namespace skorrel

#endif  // SKORREL_HANDLER_CRASH_REPORT_EXCEPTION_HANDLER_H_
