#ifndef SKORREL_HANDLER_EXCEPTION_HANDLER_SERVER_H_
#define SKORREL_HANDLER_EXCEPTION_HANDLER_SERVER_H_

#include <windows.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/win/scoped_handle.h"
#include "skorrel/util/initial_client_data.h"
#include "skorrel/util/registration_protocol_win.h"

namespace skorrel {

// What the server does with a dump request is someone else's business.
class ServerDelegate {
 public:
  virtual ~ServerDelegate() = default;

  // Called once the pipe threads are up, from the thread that runs Serve().
  virtual void ExceptionHandlerServerStarted() {}

  // Captures `client_process`. For a crash the result is the exit code the client is
  // terminated with. Runs on a thread-pool thread, never twice at once for one client.
  virtual uint32_t HandleClientException(HANDLE client_process, WinVMAddress exception_information_address,
                                         WinVMAddress debug_critical_section_address) = 0;
};

class ExceptionHandlerServer;

// One registered client: the server's ends of its three events, a full-access handle to its
// process and the waits that turn those into dump requests and the end of the registration.
class RegisteredClient {
 public:
  RegisteredClient(HANDLE port, ServerDelegate* delegate, base::win::ScopedHandle process,
                   base::win::ScopedHandle request_crash_dump, base::win::ScopedHandle request_non_crash_dump,
                   base::win::ScopedHandle non_crash_dump_completed, WinVMAddress crash_exception_information,
                   WinVMAddress non_crash_exception_information, WinVMAddress debug_critical_section_address);
  // Waits for running callbacks before the handles go.
  ~RegisteredClient();
  RegisteredClient(const RegisteredClient&) = delete;
  RegisteredClient& operator=(const RegisteredClient&) = delete;

  // Registers the three waits; the object must not move afterwards.
  void StartWaits();

  HANDLE process() const { return process_.get(); }

 private:
  static void CALLBACK OnCrashDumpEvent(void* context, BOOLEAN timed_out);
  static void CALLBACK OnNonCrashDumpEvent(void* context, BOOLEAN timed_out);
  static void CALLBACK OnProcessEnd(void* context, BOOLEAN timed_out);

  HANDLE port_;
  ServerDelegate* delegate_;
  base::win::ScopedHandle process_;
  base::win::ScopedHandle request_crash_dump_;
  base::win::ScopedHandle request_non_crash_dump_;
  base::win::ScopedHandle non_crash_dump_completed_;
  HANDLE crash_dump_wait_ = nullptr;
  HANDLE non_crash_dump_wait_ = nullptr;
  HANDLE process_end_wait_ = nullptr;
  WinVMAddress crash_exception_information_;
  WinVMAddress non_crash_exception_information_;
  WinVMAddress debug_critical_section_address_;
  // Held for a whole dump and around the process-end post, so that the client is never
  // destroyed while a dump of it runs and its two dump kinds never overlap.
  SRWLOCK lock_ = SRWLOCK_INIT;
};

// Owns the registration pipe and the registered clients; runs the handler's main loop.
class ExceptionHandlerServer {
 public:
  // A persistent server runs until it is stopped; otherwise it stops when its last client
  // is gone.
  explicit ExceptionHandlerServer(bool persistent);
  ~ExceptionHandlerServer();
  ExceptionHandlerServer(const ExceptionHandlerServer&) = delete;
  ExceptionHandlerServer& operator=(const ExceptionHandlerServer&) = delete;

  void UsePipeName(const std::wstring& pipe_name);
  // Takes over the inherited handles of `data`; its pipe becomes the first pipe instance and
  // names the pipe.
  void RegisterInitialClient(const InitialClientData& data, ServerDelegate* delegate);
  // Returns when the server stops.
  void Serve(ServerDelegate* delegate);
  // Makes Serve() return; callable from any thread.
  void Stop();

  const std::wstring& pipe_name() const { return pipe_name_; }

 private:
  struct PipeThreadContext;
  static DWORD WINAPI PipeServiceThread(void* context);
  // False when the thread is to end.
  bool ServiceClientConnection(HANDLE pipe, ServerDelegate* delegate);
  void HandleRegister(HANDLE pipe, const PipeMessage& message, ServerDelegate* delegate);
  void AddClient(std::unique_ptr<RegisteredClient> client);

  std::wstring pipe_name_;
  base::win::ScopedHandle port_;
  base::win::ScopedHandle first_pipe_instance_;
  uint64_t shutdown_token_ = 0;
  const bool persistent_;
  std::mutex clients_lock_;
  std::map<RegisteredClient*, std::unique_ptr<RegisteredClient>> clients_;
};

}  // namespace skorrel

#endif  // SKORREL_HANDLER_EXCEPTION_HANDLER_SERVER_H_
