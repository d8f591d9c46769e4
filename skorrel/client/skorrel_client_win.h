#ifndef SKORREL_CLIENT_SKORREL_CLIENT_WIN_H_
#define SKORREL_CLIENT_SKORREL_CLIENT_WIN_H_

#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "base/win/scoped_handle.h"
#include "skorrel/util/registration_protocol_win.h"

namespace skorrel {

// Starts a handler process for this process and hooks crashes so that the handler dumps it.
// The hooks and the events, records and pipe name they use are process-wide and stay in force
// after this object is gone; the object only owns the vectored handler and the start-up
// thread.
class SkorrelClient {
 public:
  SkorrelClient();
  // Removes the vectored exception handler and closes the start-up thread handle.
  ~SkorrelClient();
  SkorrelClient(const SkorrelClient&) = delete;
  SkorrelClient& operator=(const SkorrelClient&) = delete;

  // With `asynchronous_start`, returns once the start-up thread runs; a crash before the
  // handler is up waits for the outcome. Otherwise returns whether the handler answered.
  bool LaunchHandler(const std::wstring& handler, const std::wstring& database, const std::wstring& metrics_dir,
                     const std::string& url, const std::map<std::string, std::string>& annotations,
                     const std::vector<std::string>& arguments, bool asynchronous_start,
                     const std::vector<std::wstring>& attachments);

  // Waits for an asynchronous start to finish; true when the handler is up.
  bool WaitForHandlerStart(DWORD timeout_ms);

  const std::wstring& pipe_name() const { return pipe_name_; }

  // Asks the handler for a dump of this process as `context` shows the calling thread, and
  // returns once it is written (or after at most `timeout_ms`); the process goes on. Requests
  // from several threads are served one after another. False when no handler is up or it did
  // not answer in time.
  static bool DumpWithoutCrash(const CONTEXT& context, DWORD timeout_ms = 60000);

 private:
  std::wstring pipe_name_;
  base::win::ScopedHandle handler_start_thread_;
  void* vectored_handler_ = nullptr;
};

// The exception code of the record a dump without a crash carries.
constexpr DWORD kSimulatedExceptionCode = 0x517A7ED;

namespace internal {

// What a dump without a crash goes through: the request and completion events shared with the
// handler, the registered record the handler reads, and the count of completions it still owes.
struct NonCrashDumpChannel {
  HANDLE request;
  HANDLE completed;
  ExceptionInformation* record;
  uint32_t* owed_completions;
};

// DumpWithoutCrash over `channel`, for one caller at a time. A request that times out is
// withdrawn: the record is cleared, and a completion the handler still owes is taken before the
// next request is made.
bool RequestDumpWithoutCrash(const NonCrashDumpChannel& channel, const CONTEXT& context, DWORD timeout_ms);

}  // namespace internal

// What a handler is started with, besides the handles it inherits.
struct HandlerStartParameters {
  std::wstring handler;
  std::wstring database;
  std::wstring metrics_dir;
  std::string url;
  std::map<std::string, std::string> annotations;
  std::vector<std::string> arguments;
  std::vector<std::wstring> attachments;
};

// The handler's whole command line: the program, the extra arguments, the options for the
// non-empty parameters and last --initial-client-data with `initial_client_data`.
std::wstring BuildHandlerCommandLine(const HandlerStartParameters& parameters, const std::string& initial_client_data);

}  // namespace skorrel

#endif  // SKORREL_CLIENT_SKORREL_CLIENT_WIN_H_
