#ifndef SKORREL_HANDLER_EXCEPTION_HANDLER_SERVER_H_
#define SKORREL_HANDLER_EXCEPTION_HANDLER_SERVER_H_

#include <windows.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/win/scoped_handle.h"
#include "skorrel/util/initial_client_data.h"
#include "skorrel/util/registration_protocol_win.h"

namespace skorrel {

// What the server does with a dump request is someone else's business.
class ServerDelegate {
 public:
  virtual ~ServerDelegate() = default;

  // Called once the pipe thread is up, from the thread that runs Serve().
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
  DWORD process_id() const { return process_id_; }

 private:
  static void CALLBACK OnCrashDumpEvent(void* context, BOOLEAN timed_out);
  static void CALLBACK OnNonCrashDumpEvent(void* context, BOOLEAN timed_out);
  static void CALLBACK OnProcessEnd(void* context, BOOLEAN timed_out);

  HANDLE port_;
  ServerDelegate* delegate_;
  base::win::ScopedHandle process_;
  DWORD process_id_;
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

// How long one connection to the registration pipe may take. A client that has not sent its
// whole request within `request_ms` of connecting is dropped, and one that has not closed its
// end within `reply_ms` of its reply being written loses the connection.
struct PipeTimeLimits {
  DWORD request_ms = 5000;
  DWORD reply_ms = 5000;
};

// Owns the registration pipe and the registered clients; runs the handler's main loop.
class ExceptionHandlerServer {
 public:
  // Instances the server keeps listening on a pipe of its own making; an inherited pipe gets
  // as many as its creator allowed, up to this number.
  static constexpr DWORD kPipeInstances = 4;
  // Registrations one client process may hold at once; more are refused.
  static constexpr size_t kMaxRegistrationsPerProcess = 8;

  // A persistent server runs until it is stopped; otherwise it stops when its last client
  // is gone.
  explicit ExceptionHandlerServer(bool persistent, PipeTimeLimits time_limits = {});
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
  class PipeInstance;
  struct PipeThreadContext;
  static DWORD WINAPI PipeServiceThread(void* context);
  // Serves every instance until `stop_event_` is set, a valid Shutdown arrives or no instance
  // is left.
  void ServePipe(std::vector<std::unique_ptr<PipeInstance>> instances, ServerDelegate* delegate);
  // Moves `instance` on as far as it can go without waiting; false when it is to be retired.
  // `has_others`: other instances keep the pipe alive if this one goes.
  bool AdvanceInstance(PipeInstance* instance, bool has_others, ServerDelegate* delegate, bool* end_serving);
  // The reply to send, or nothing when the connection is to be dropped unanswered.
  std::optional<PipeReply> HandleMessage(HANDLE pipe, const PipeMessage& message, ServerDelegate* delegate,
                                         bool* end_serving);
  std::optional<PipeReply> HandleRegister(HANDLE pipe, const PipeMessage& message, ServerDelegate* delegate);
  void AddClient(std::unique_ptr<RegisteredClient> client);
  size_t RegistrationsOf(DWORD process_id);

  std::wstring pipe_name_;
  base::win::ScopedHandle port_;
  base::win::ScopedHandle first_pipe_instance_;
  base::win::ScopedHandle stop_event_;
  // The instance limit the pipe was created with.
  DWORD pipe_max_instances_ = kPipeInstances;
  uint64_t shutdown_token_ = 0;
  const bool persistent_;
  const PipeTimeLimits time_limits_;
  std::mutex clients_lock_;
  std::map<RegisteredClient*, std::unique_ptr<RegisteredClient>> clients_;
};

}  // namespace skorrel

#endif  // SKORREL_HANDLER_EXCEPTION_HANDLER_SERVER_H_
