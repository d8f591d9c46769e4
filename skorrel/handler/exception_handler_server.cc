#include "skorrel/handler/exception_handler_server.h"

#include <algorithm>
#include <utility>

#include "base/logging.h"
#include "base/win/get_proc_address.h"
#include "base/win/scoped_generic.h"
#include "skorrel/util/random_bytes.h"

namespace skorrel {

namespace {

using GetNamedPipeClientProcessIdFunction = BOOL(WINAPI*)(HANDLE, ULONG*);

GetNamedPipeClientProcessIdFunction GetNamedPipeClientProcessIdIfAvailable() {
  static const auto function = base::win::GetProcAddressAs<GetNamedPipeClientProcessIdFunction>(
      ::GetModuleHandleW(L"kernel32.dll"), "GetNamedPipeClientProcessId");
  return function;
}

// How often an instance that can only be polled is looked at: while it serves a connection,
// and while it only listens. The inherited instance normally has its first (and only)
// connection, the starter's ping, waiting when serving begins, so the slower rate matters
// only if that ping went elsewhere.
constexpr DWORD kPollIntervalConnectedMs = 10;
constexpr DWORD kPollIntervalListeningMs = 100;

base::win::ScopedHandle CreateAutoResetEvent() {
  return base::win::ScopedHandle(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
}

uint32_t DuplicateEventInto(HANDLE client_process, HANDLE event) {
  HANDLE duplicate = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), event, client_process, &duplicate,
                         SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, 0)) {
    PLOG(ERROR) << "DuplicateHandle";
    return 0;
  }
  return HandleToUint32(duplicate);
}

}  // namespace

RegisteredClient::RegisteredClient(HANDLE port, ServerDelegate* delegate, base::win::ScopedHandle process,
                                   base::win::ScopedHandle request_crash_dump,
                                   base::win::ScopedHandle request_non_crash_dump,
                                   base::win::ScopedHandle non_crash_dump_completed,
                                   WinVMAddress crash_exception_information,
                                   WinVMAddress non_crash_exception_information,
                                   WinVMAddress debug_critical_section_address)
    : port_(port),
      delegate_(delegate),
      process_(std::move(process)),
      process_id_(::GetProcessId(process_.get())),
      request_crash_dump_(std::move(request_crash_dump)),
      request_non_crash_dump_(std::move(request_non_crash_dump)),
      non_crash_dump_completed_(std::move(non_crash_dump_completed)),
      crash_exception_information_(crash_exception_information),
      non_crash_exception_information_(non_crash_exception_information),
      debug_critical_section_address_(debug_critical_section_address) {}

void RegisteredClient::StartWaits() {
  constexpr ULONG kRepeating = WT_EXECUTEDEFAULT | WT_EXECUTELONGFUNCTION;
  if (!::RegisterWaitForSingleObject(&crash_dump_wait_, request_crash_dump_.get(), &OnCrashDumpEvent, this,
                                     INFINITE, kRepeating)) {
    PLOG(ERROR) << "RegisterWaitForSingleObject crash dump requested";
    crash_dump_wait_ = nullptr;
  }
  if (!::RegisterWaitForSingleObject(&non_crash_dump_wait_, request_non_crash_dump_.get(), &OnNonCrashDumpEvent,
                                     this, INFINITE, kRepeating)) {
    PLOG(ERROR) << "RegisterWaitForSingleObject non-crash dump requested";
    non_crash_dump_wait_ = nullptr;
  }
  if (!::RegisterWaitForSingleObject(&process_end_wait_, process_.get(), &OnProcessEnd, this, INFINITE,
                                     WT_EXECUTEONLYONCE)) {
    PLOG(ERROR) << "RegisterWaitForSingleObject process end";
    process_end_wait_ = nullptr;
  }
}

RegisteredClient::~RegisteredClient() {
  // INVALID_HANDLE_VALUE: wait for callbacks already running, since they use this object.
  for (HANDLE* wait : {&crash_dump_wait_, &non_crash_dump_wait_, &process_end_wait_}) {
    if (*wait && !::UnregisterWaitEx(*wait, INVALID_HANDLE_VALUE)) PLOG(ERROR) << "UnregisterWaitEx";
    *wait = nullptr;
  }
}

void CALLBACK RegisteredClient::OnCrashDumpEvent(void* context, BOOLEAN) {
  auto* client = static_cast<RegisteredClient*>(context);
  base::win::ScopedSRWLockExclusive lock(&client->lock_);
  const uint32_t exit_code = client->delegate_->HandleClientException(
      client->process_.get(), client->crash_exception_information_, client->debug_critical_section_address_);
  if (!::TerminateProcess(client->process_.get(), exit_code)) PLOG(ERROR) << "TerminateProcess";
}

void CALLBACK RegisteredClient::OnNonCrashDumpEvent(void* context, BOOLEAN) {
  auto* client = static_cast<RegisteredClient*>(context);
  base::win::ScopedSRWLockExclusive lock(&client->lock_);
  client->delegate_->HandleClientException(client->process_.get(), client->non_crash_exception_information_,
                                           client->debug_critical_section_address_);
  if (!::SetEvent(client->non_crash_dump_completed_.get())) PLOG(ERROR) << "SetEvent";
}

void CALLBACK RegisteredClient::OnProcessEnd(void* context, BOOLEAN) {
  auto* client = static_cast<RegisteredClient*>(context);
  base::win::ScopedSRWLockExclusive lock(&client->lock_);
  if (!::PostQueuedCompletionStatus(client->port_, 0, reinterpret_cast<ULONG_PTR>(client), nullptr)) {
    PLOG(ERROR) << "PostQueuedCompletionStatus";
  }
}

// One server end of the registration pipe and the connection it serves. No step ever waits:
// an instance of the server's own making uses overlapped I/O. An inherited instance was opened
// by the client that started this handler for blocking I/O, which cannot be bounded in time,
// so it is switched to non-blocking mode and each step is tried again on every turn of the loop.
class ExceptionHandlerServer::PipeInstance {
 public:
  enum class Step { kConnect, kReadRequest, kWriteReply, kAwaitClose };
  enum class Status { kPending, kDone, kFailed };
  struct Outcome {
    Status status;
    DWORD bytes = 0;
    DWORD error = 0;
  };

  PipeInstance(base::win::ScopedHandle pipe, bool overlapped) : pipe_(std::move(pipe)), overlapped_io_(overlapped) {
    if (overlapped_io_) {
      event_.Set(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!event_.is_valid()) {
        PLOG(ERROR) << "CreateEvent";
        unusable_ = true;
      }
    } else {
      DWORD mode = PIPE_READMODE_MESSAGE | PIPE_NOWAIT;
      if (!::SetNamedPipeHandleState(pipe_.get(), &mode, nullptr, nullptr)) {
        PLOG(ERROR) << "SetNamedPipeHandleState";
        unusable_ = true;
      }
    }
  }
  ~PipeInstance() { Cancel(); }
  PipeInstance(const PipeInstance&) = delete;
  PipeInstance& operator=(const PipeInstance&) = delete;

  HANDLE pipe() const { return pipe_.get(); }
  bool polled() const { return !overlapped_io_; }
  Step step() const { return step_; }
  bool pending() const { return outcome_.status == Status::kPending; }
  // Signalled when an overlapped step finishes; null for a polled instance.
  HANDLE event() const { return overlapped_io_ ? event_.get() : nullptr; }
  // 0 when the step may take as long as it likes.
  ULONGLONG deadline() const { return deadline_; }

  PipeMessage request = {};
  PipeReply reply = {};
  // Set for the connection that carried a valid Shutdown.
  bool end_serving_after_reply = false;

  Outcome Start(Step step, ULONGLONG deadline) {
    step_ = step;
    deadline_ = deadline;
    outcome_ = Issue();
    return outcome_;
  }

  // The outcome of the step started last; asks the system again while it is pending.
  Outcome Check() {
    if (outcome_.status != Status::kPending) return outcome_;
    if (!overlapped_io_) {
      outcome_ = Issue();
      return outcome_;
    }
    DWORD bytes = 0;
    if (::GetOverlappedResult(pipe_.get(), &overlapped_, &bytes, FALSE)) {
      outcome_ = {Status::kDone, bytes};
    } else if (::GetLastError() != ERROR_IO_INCOMPLETE) {
      outcome_ = {Status::kFailed, bytes, ::GetLastError()};
    }
    return outcome_;
  }

  // Abandons a pending step; returns once the system is done with this object's buffers.
  void Cancel() {
    if (overlapped_io_ && outcome_.status == Status::kPending) {
      ::CancelIoEx(pipe_.get(), &overlapped_);
      DWORD bytes = 0;
      ::GetOverlappedResult(pipe_.get(), &overlapped_, &bytes, TRUE);
    }
    outcome_ = {Status::kFailed, 0, ERROR_OPERATION_ABORTED};
  }

  void Disconnect() {
    Cancel();
    if (!::DisconnectNamedPipe(pipe_.get())) VLOG(1) << "DisconnectNamedPipe: " << ::GetLastError();
  }

 private:

  Outcome Issue() {
    if (unusable_) return {Status::kFailed, 0, ERROR_INVALID_HANDLE};
    OVERLAPPED* overlapped = nullptr;
    if (overlapped_io_) {
      overlapped_ = {};
      overlapped_.hEvent = event_.get();
      ::ResetEvent(event_.get());
      overlapped = &overlapped_;
    }
    DWORD bytes = 0;
    BOOL ok = FALSE;
    switch (step_) {
      case Step::kConnect:
        ok = ::ConnectNamedPipe(pipe_.get(), overlapped);
        if (!ok && ::GetLastError() == ERROR_PIPE_CONNECTED) ok = TRUE;
        // Non-blocking: no client yet.
        if (!ok && ::GetLastError() == ERROR_PIPE_LISTENING) return {Status::kPending};
        break;
      case Step::kReadRequest:
        ok = ::ReadFile(pipe_.get(), &request, sizeof(request), &bytes, overlapped);
        break;
      case Step::kWriteReply:
        ok = ::WriteFile(pipe_.get(), &reply, sizeof(reply), &bytes, overlapped);
        break;
      case Step::kAwaitClose:
        ok = ::ReadFile(pipe_.get(), &scratch_, sizeof(scratch_), &bytes, overlapped);
        break;
    }
    if (ok) return {Status::kDone, bytes};
    const DWORD error = ::GetLastError();
    if (error == ERROR_IO_PENDING) return {Status::kPending};
    // Non-blocking: nothing to read yet. (For a connect, the same code means the client came
    // and went.)
    if (!overlapped_io_ && error == ERROR_NO_DATA && step_ != Step::kConnect) return {Status::kPending};
    return {Status::kFailed, bytes, error};
  }

  base::win::ScopedHandle pipe_;
  base::win::ScopedHandle event_;
  const bool overlapped_io_;
  bool unusable_ = false;
  OVERLAPPED overlapped_ = {};
  Step step_ = Step::kConnect;
  ULONGLONG deadline_ = 0;
  Outcome outcome_ = {Status::kFailed, 0, ERROR_OPERATION_ABORTED};
  uint8_t scratch_[sizeof(PipeMessage)] = {};
};

struct ExceptionHandlerServer::PipeThreadContext {
  ExceptionHandlerServer* server;
  std::vector<std::unique_ptr<PipeInstance>> instances;
  ServerDelegate* delegate;
};

ExceptionHandlerServer::ExceptionHandlerServer(bool persistent, PipeTimeLimits time_limits)
    : port_(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1)),
      stop_event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      persistent_(persistent),
      time_limits_(time_limits) {
  if (!port_.is_valid()) PLOG(FATAL) << "CreateIoCompletionPort";
  if (!stop_event_.is_valid()) PLOG(FATAL) << "CreateEvent";
}

ExceptionHandlerServer::~ExceptionHandlerServer() = default;

void ExceptionHandlerServer::UsePipeName(const std::wstring& pipe_name) { pipe_name_ = pipe_name; }

void ExceptionHandlerServer::RegisterInitialClient(const InitialClientData& data, ServerDelegate* delegate) {
  first_pipe_instance_.Set(data.first_pipe_instance());

  alignas(FILE_NAME_INFO) uint8_t buffer[528] = {};
  if (!::GetFileInformationByHandleEx(first_pipe_instance_.get(), FileNameInfo, buffer, sizeof(buffer))) {
    PLOG(FATAL) << "GetFileInformationByHandleEx";
  }
  const auto* name_info = reinterpret_cast<const FILE_NAME_INFO*>(buffer);
  const size_t max_chars = (sizeof(buffer) - offsetof(FILE_NAME_INFO, FileName)) / sizeof(wchar_t);
  const size_t chars = std::min<size_t>(name_info->FileNameLength / sizeof(wchar_t), max_chars);
  pipe_name_ = L"\\\\.\\pipe" + std::wstring(name_info->FileName, chars);

  auto client = std::make_unique<RegisteredClient>(
      port_.get(), delegate, base::win::ScopedHandle(data.client_process()),
      base::win::ScopedHandle(data.request_crash_dump()), base::win::ScopedHandle(data.request_non_crash_dump()),
      base::win::ScopedHandle(data.non_crash_dump_completed()), data.crash_exception_information(),
      data.non_crash_exception_information(), data.debug_critical_section_address());
  AddClient(std::move(client));
}

void ExceptionHandlerServer::AddClient(std::unique_ptr<RegisteredClient> client) {
  std::lock_guard lock(clients_lock_);
  client->StartWaits();
  RegisteredClient* key = client.get();
  clients_.emplace(key, std::move(client));
}

size_t ExceptionHandlerServer::RegistrationsOf(DWORD process_id) {
  std::lock_guard lock(clients_lock_);
  return static_cast<size_t>(std::count_if(clients_.begin(), clients_.end(), [process_id](const auto& entry) {
    return entry.second->process_id() == process_id;
  }));
}

void ExceptionHandlerServer::Stop() {
  if (!::PostQueuedCompletionStatus(port_.get(), 0, 0, nullptr)) PLOG(ERROR) << "PostQueuedCompletionStatus";
}

void ExceptionHandlerServer::Serve(ServerDelegate* delegate) {
  RandomBytes(&shutdown_token_, sizeof(shutdown_token_));
  ::ResetEvent(stop_event_.get());

  auto context = std::make_unique<PipeThreadContext>();
  context->server = this;
  context->delegate = delegate;
  size_t instance_count = kPipeInstances;
  if (first_pipe_instance_.is_valid()) {
    // Every instance of a pipe must give the number its creator gave.
    DWORD creator_limit = 0;
    if (::GetNamedPipeInfo(first_pipe_instance_.get(), nullptr, nullptr, nullptr, &creator_limit) &&
        creator_limit > 0) {
      pipe_max_instances_ = creator_limit;
    } else {
      PLOG(ERROR) << "GetNamedPipeInfo";
      pipe_max_instances_ = kDefaultPipeInstances;
    }
    instance_count = std::min<size_t>(pipe_max_instances_, kPipeInstances);
    context->instances.push_back(std::make_unique<PipeInstance>(std::move(first_pipe_instance_), false));
  } else {
    pipe_max_instances_ = kPipeInstances;
    base::win::ScopedHandle first = CreatePipeInstance(pipe_name_, true, pipe_max_instances_, true);
    if (!first.is_valid()) PLOG(FATAL) << "CreateNamedPipe";
    context->instances.push_back(std::make_unique<PipeInstance>(std::move(first), true));
  }
  while (context->instances.size() < instance_count) {
    base::win::ScopedHandle pipe = CreatePipeInstance(pipe_name_, false, pipe_max_instances_, true);
    if (!pipe.is_valid()) PLOG(FATAL) << "CreateNamedPipe";
    context->instances.push_back(std::make_unique<PipeInstance>(std::move(pipe), true));
  }

  base::win::ScopedHandle thread(::CreateThread(nullptr, 0, &PipeServiceThread, context.get(), 0, nullptr));
  if (!thread.is_valid()) PLOG(FATAL) << "CreateThread";
  context.release();  // The thread owns it now.

  delegate->ExceptionHandlerServerStarted();

  for (;;) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    if (!::GetQueuedCompletionStatus(port_.get(), &bytes, &key, &overlapped, INFINITE)) {
      PLOG(ERROR) << "GetQueuedCompletionStatus";
      break;
    }
    if (key == 0) break;
    std::lock_guard lock(clients_lock_);
    clients_.erase(reinterpret_cast<RegisteredClient*>(key));
    if (!persistent_ && clients_.empty()) break;
  }

  // An event rather than a request over the pipe: connections that are held open must not be
  // able to keep the server from stopping.
  ::SetEvent(stop_event_.get());
  ::WaitForSingleObject(thread.get(), INFINITE);

  std::lock_guard lock(clients_lock_);
  clients_.clear();
}

DWORD WINAPI ExceptionHandlerServer::PipeServiceThread(void* raw_context) {
  std::unique_ptr<PipeThreadContext> context(static_cast<PipeThreadContext*>(raw_context));
  context->server->ServePipe(std::move(context->instances), context->delegate);
  return 0;
}

void ExceptionHandlerServer::ServePipe(std::vector<std::unique_ptr<PipeInstance>> instances,
                                       ServerDelegate* delegate) {
  for (auto& instance : instances) instance->Start(PipeInstance::Step::kConnect, 0);
  bool end_serving = false;
  for (;;) {
    for (size_t i = 0; i < instances.size();) {
      if (AdvanceInstance(instances[i].get(), instances.size() > 1, delegate, &end_serving)) {
        ++i;
        continue;
      }
      const bool was_polled = instances[i]->polled();
      instances.erase(instances.begin() + static_cast<ptrdiff_t>(i));
      // The inherited instance gives way to one that can be served without polling; one of the
      // server's own that failed is not made again, since its successor would fail the same way.
      if (was_polled && !instances.empty()) {
        base::win::ScopedHandle pipe = CreatePipeInstance(pipe_name_, false, pipe_max_instances_, true);
        if (pipe.is_valid()) {
          instances.push_back(std::make_unique<PipeInstance>(std::move(pipe), true));
          instances.back()->Start(PipeInstance::Step::kConnect, 0);
        } else {
          PLOG(ERROR) << "CreateNamedPipe";
        }
      }
    }
    if (end_serving) return;
    if (instances.empty()) {
      LOG(ERROR) << "no pipe instance left to serve";
      return;
    }

    std::vector<HANDLE> handles = {stop_event_.get()};
    DWORD timeout = INFINITE;
    const ULONGLONG now = ::GetTickCount64();
    for (const auto& instance : instances) {
      if (!instance->pending()) continue;
      if (instance->polled()) {
        timeout = std::min(timeout, instance->step() == PipeInstance::Step::kConnect ? kPollIntervalListeningMs
                                                                                     : kPollIntervalConnectedMs);
      } else if (handles.size() < MAXIMUM_WAIT_OBJECTS) {
        handles.push_back(instance->event());
      }
      if (instance->deadline() != 0) {
        const ULONGLONG left = instance->deadline() > now ? instance->deadline() - now : 0;
        timeout = static_cast<DWORD>(std::min<ULONGLONG>(timeout, left));
      }
    }
    const DWORD result =
        ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, timeout);
    if (result == WAIT_OBJECT_0) return;
    if (result == WAIT_FAILED) {
      PLOG(ERROR) << "WaitForMultipleObjects";
      return;
    }
  }
}

bool ExceptionHandlerServer::AdvanceInstance(PipeInstance* instance, bool has_others, ServerDelegate* delegate,
                                             bool* end_serving) {
  using Step = PipeInstance::Step;
  using Status = PipeInstance::Status;
  // After a connection: the inherited instance is retired (see ServePipe) unless closing it
  // would end the pipe, the others listen again.
  const auto next_connection = [instance, has_others] {
    instance->Disconnect();
    if (instance->polled() && has_others) return false;
    instance->Start(Step::kConnect, 0);
    return true;
  };

  for (;;) {
    PipeInstance::Outcome outcome = instance->Check();
    if (outcome.status == Status::kPending) {
      if (instance->deadline() == 0 || ::GetTickCount64() < instance->deadline()) return true;
      const Step step = instance->step();
      instance->Cancel();
      if (step == Step::kReadRequest) {
        LOG(WARNING) << "no request within " << time_limits_.request_ms << " ms, connection dropped";
      } else {
        VLOG(1) << "client did not close within " << time_limits_.reply_ms << " ms of its reply";
      }
      if (!next_connection()) return false;
      continue;
    }

    switch (instance->step()) {
      case Step::kConnect:
        if (outcome.status == Status::kDone) {
          instance->Start(Step::kReadRequest, ::GetTickCount64() + time_limits_.request_ms);
          continue;
        }
        if (outcome.error == ERROR_NO_DATA) {
          // The client came and went before it was seen.
          if (!next_connection()) return false;
          continue;
        }
        // Anything else will not get better by trying again.
        ::SetLastError(outcome.error);
        PLOG(ERROR) << "ConnectNamedPipe";
        return false;

      case Step::kReadRequest:
        if (outcome.status == Status::kFailed) {
          ::SetLastError(outcome.error);
          PLOG(ERROR) << "ReadFile";
          if (!next_connection()) return false;
          continue;
        }
        if (const std::optional<PipeMessage> message = DecodePipeMessage(&instance->request, outcome.bytes); !message) {
          if (!next_connection()) return false;
          continue;
        } else if (std::optional<PipeReply> reply =
                       HandleMessage(instance->pipe(), *message, delegate, &instance->end_serving_after_reply)) {
          instance->reply = *reply;
          instance->Start(Step::kWriteReply, ::GetTickCount64() + time_limits_.reply_ms);
        } else if (!next_connection()) {
          return false;
        }
        continue;

      case Step::kWriteReply:
        if (outcome.status == Status::kFailed || outcome.bytes != sizeof(PipeReply)) {
          ::SetLastError(outcome.error);
          PLOG(ERROR) << "WriteFile";
          if (!next_connection()) return false;
          continue;
        }
        // Disconnecting now would throw away a reply the client has not read yet; the
        // client's closing its end says it is done with it.
        instance->Start(Step::kAwaitClose, ::GetTickCount64() + time_limits_.reply_ms);
        continue;

      case Step::kAwaitClose:
        // The client closed its end (the usual way), sent more than it should, or the time
        // ran out: either way the connection is over.
        if (instance->end_serving_after_reply) {
          *end_serving = true;
          instance->Disconnect();
          return true;
        }
        if (!next_connection()) return false;
        continue;
    }
  }
}

std::optional<PipeReply> ExceptionHandlerServer::HandleMessage(HANDLE pipe, const PipeMessage& message,
                                                               ServerDelegate* delegate, bool* end_serving) {
  switch (static_cast<MessageType>(message.type)) {
    case MessageType::kPing:
      return PipeReply{};

    case MessageType::kShutdown:
      if (message.shutdown.token != shutdown_token_) {
        LOG(ERROR) << "forged shutdown request, got: " << message.shutdown.token;
        return std::nullopt;
      }
      *end_serving = true;
      return PipeReply{};

    case MessageType::kRegister:
      return HandleRegister(pipe, message, delegate);
  }
  LOG(ERROR) << "unhandled message type: " << message.type;
  return std::nullopt;
}

std::optional<PipeReply> ExceptionHandlerServer::HandleRegister(HANDLE pipe, const PipeMessage& message,
                                                                ServerDelegate* delegate) {
  const RegistrationRequest& request = message.registration;
  if (request.version != kRegistrationProtocolVersion) {
    LOG(ERROR) << "unexpected version. got: " << request.version << " expecting: " << kRegistrationProtocolVersion;
    return std::nullopt;
  }
  if (const auto get_client_pid = GetNamedPipeClientProcessIdIfAvailable()) {
    ULONG real_pid = 0;
    // Unverified, the claimed id could name any process this handler can open and would
    // then terminate on request.
    if (!get_client_pid(pipe, &real_pid)) {
      PLOG(ERROR) << "GetNamedPipeClientProcessId";
      return std::nullopt;
    }
    if (real_pid != request.client_process_id) {
      LOG(ERROR) << "forged client pid, real pid: " << real_pid << ", got: " << request.client_process_id;
      return std::nullopt;
    }
  }

  // Each registration costs events, waits and thread-pool work until the client ends, so one
  // process may not pile them up. Only this thread adds clients while the server runs, so
  // the count cannot grow between here and AddClient().
  const size_t held = RegistrationsOf(request.client_process_id);
  if (held >= kMaxRegistrationsPerProcess) {
    LOG(ERROR) << "registration refused: process " << request.client_process_id << " already holds " << held
               << " registrations";
    return std::nullopt;
  }

  base::win::ScopedHandle process(::OpenProcess(PROCESS_ALL_ACCESS, FALSE, request.client_process_id));
  if (!process.is_valid()) {
    // A client of lower rights may still be reachable with its own token.
    if (!::ImpersonateNamedPipeClient(pipe)) {
      PLOG(ERROR) << "ImpersonateNamedPipeClient";
      return std::nullopt;
    }
    process.Set(::OpenProcess(PROCESS_ALL_ACCESS, FALSE, request.client_process_id));
    if (!::RevertToSelf()) PLOG(FATAL) << "RevertToSelf";
  }
  if (!process.is_valid()) {
    LOG(ERROR) << "failed to open " << request.client_process_id;
    return std::nullopt;
  }

  base::win::ScopedHandle crash_dump = CreateAutoResetEvent();
  base::win::ScopedHandle non_crash_dump = CreateAutoResetEvent();
  base::win::ScopedHandle non_crash_dump_completed = CreateAutoResetEvent();
  if (!crash_dump.is_valid() || !non_crash_dump.is_valid() || !non_crash_dump_completed.is_valid()) {
    PLOG(ERROR) << "CreateEvent";
    return std::nullopt;
  }

  // Duplicated before the client joins the set: once there, its process ending can destroy
  // it (and close these events) at any moment.
  PipeReply reply;
  reply.request_crash_dump_event = DuplicateEventInto(process.get(), crash_dump.get());
  reply.request_non_crash_dump_event = DuplicateEventInto(process.get(), non_crash_dump.get());
  reply.non_crash_dump_completed_event = DuplicateEventInto(process.get(), non_crash_dump_completed.get());

  AddClient(std::make_unique<RegisteredClient>(port_.get(), delegate, std::move(process), std::move(crash_dump),
                                               std::move(non_crash_dump), std::move(non_crash_dump_completed),
                                               request.crash_exception_information,
                                               request.non_crash_exception_information,
                                               request.critical_section_address));
  return reply;
}

}  // namespace skorrel
