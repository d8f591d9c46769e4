#include "skorrel/handler/exception_handler_server.h"

#include <utility>

#include "base/logging.h"
#include "skorrel/util/random_bytes.h"

namespace skorrel {

namespace {

using GetNamedPipeClientProcessIdFunction = BOOL(WINAPI*)(HANDLE, ULONG*);

GetNamedPipeClientProcessIdFunction GetNamedPipeClientProcessIdIfAvailable() {
  static const auto function = reinterpret_cast<GetNamedPipeClientProcessIdFunction>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetNamedPipeClientProcessId")));
  return function;
}

bool WriteReply(HANDLE pipe, const PipeReply& reply) {
  DWORD written = 0;
  if (!::WriteFile(pipe, &reply, sizeof(reply), &written, nullptr) || written != sizeof(reply)) {
    PLOG(ERROR) << "WriteFile";
    return false;
  }
  return true;
}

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
  ::AcquireSRWLockExclusive(&client->lock_);
  const uint32_t exit_code = client->delegate_->HandleClientException(
      client->process_.get(), client->crash_exception_information_, client->debug_critical_section_address_);
  if (!::TerminateProcess(client->process_.get(), exit_code)) PLOG(ERROR) << "TerminateProcess";
  ::ReleaseSRWLockExclusive(&client->lock_);
}

void CALLBACK RegisteredClient::OnNonCrashDumpEvent(void* context, BOOLEAN) {
  auto* client = static_cast<RegisteredClient*>(context);
  ::AcquireSRWLockExclusive(&client->lock_);
  client->delegate_->HandleClientException(client->process_.get(), client->non_crash_exception_information_,
                                           client->debug_critical_section_address_);
  if (!::SetEvent(client->non_crash_dump_completed_.get())) PLOG(ERROR) << "SetEvent";
  ::ReleaseSRWLockExclusive(&client->lock_);
}

void CALLBACK RegisteredClient::OnProcessEnd(void* context, BOOLEAN) {
  auto* client = static_cast<RegisteredClient*>(context);
  ::AcquireSRWLockExclusive(&client->lock_);
  if (!::PostQueuedCompletionStatus(client->port_, 0, reinterpret_cast<ULONG_PTR>(client), nullptr)) {
    PLOG(ERROR) << "PostQueuedCompletionStatus";
  }
  ::ReleaseSRWLockExclusive(&client->lock_);
}

struct ExceptionHandlerServer::PipeThreadContext {
  ExceptionHandlerServer* server;
  base::win::ScopedHandle pipe;
  ServerDelegate* delegate;
};

ExceptionHandlerServer::ExceptionHandlerServer(bool persistent)
    : port_(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1)), persistent_(persistent) {
  if (!port_.is_valid()) PLOG(FATAL) << "CreateIoCompletionPort";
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

void ExceptionHandlerServer::Stop() {
  if (!::PostQueuedCompletionStatus(port_.get(), 0, 0, nullptr)) PLOG(ERROR) << "PostQueuedCompletionStatus";
}

void ExceptionHandlerServer::Serve(ServerDelegate* delegate) {
  RandomBytes(&shutdown_token_, sizeof(shutdown_token_));

  base::win::ScopedHandle threads[2];
  for (int i = 0; i < 2; ++i) {
    auto context = std::make_unique<PipeThreadContext>();
    context->server = this;
    context->delegate = delegate;
    if (i == 0 && first_pipe_instance_.is_valid()) {
      context->pipe = std::move(first_pipe_instance_);
    } else {
      context->pipe = CreatePipeInstance(pipe_name_, i == 0);
    }
    if (!context->pipe.is_valid()) PLOG(FATAL) << "CreateNamedPipe";
    threads[i].Set(::CreateThread(nullptr, 0, &PipeServiceThread, context.get(), 0, nullptr));
    if (!threads[i].is_valid()) PLOG(FATAL) << "CreateThread";
    context.release();  // The thread owns it now.
  }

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

  // One Shutdown per pipe thread: each answers one and ends, closing its instance, so the
  // second message necessarily reaches the other thread.
  for (int i = 0; i < 2; ++i) {
    PipeMessage message = {};
    message.type = static_cast<uint32_t>(MessageType::kShutdown);
    message.shutdown.token = shutdown_token_;
    PipeReply reply;
    SendToHandlerServer(pipe_name_, message, &reply);
  }
  HANDLE thread_handles[2] = {threads[0].get(), threads[1].get()};
  ::WaitForMultipleObjects(2, thread_handles, TRUE, INFINITE);

  std::lock_guard lock(clients_lock_);
  clients_.clear();
}

DWORD WINAPI ExceptionHandlerServer::PipeServiceThread(void* raw_context) {
  std::unique_ptr<PipeThreadContext> context(static_cast<PipeThreadContext*>(raw_context));
  const HANDLE pipe = context->pipe.get();
  for (;;) {
    if (!::ConnectNamedPipe(pipe, nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) {
      PLOG(ERROR) << "ConnectNamedPipe";
    } else if (!context->server->ServiceClientConnection(pipe, context->delegate)) {
      return 0;
    }
    ::DisconnectNamedPipe(pipe);
  }
}

bool ExceptionHandlerServer::ServiceClientConnection(HANDLE pipe, ServerDelegate* delegate) {
  PipeMessage message;
  DWORD bytes_read = 0;
  if (!::ReadFile(pipe, &message, sizeof(message), &bytes_read, nullptr)) {
    PLOG(ERROR) << "ReadFile";
    return true;
  }
  if (bytes_read != sizeof(message)) {
    LOG(ERROR) << "ReadFile: expected " << sizeof(message) << ", observed " << bytes_read;
    return true;
  }

  switch (static_cast<MessageType>(message.type)) {
    case MessageType::kPing:
      WriteReply(pipe, PipeReply{});
      return true;

    case MessageType::kShutdown:
      if (message.shutdown.token != shutdown_token_) {
        LOG(ERROR) << "forged shutdown request, got: " << message.shutdown.token;
        return true;
      }
      WriteReply(pipe, PipeReply{});
      // Let the sender read its reply before the instance goes away.
      ::FlushFileBuffers(pipe);
      ::DisconnectNamedPipe(pipe);
      return false;

    case MessageType::kRegister:
      HandleRegister(pipe, message, delegate);
      return true;
  }
  LOG(ERROR) << "unhandled message type: " << message.type;
  return true;
}

void ExceptionHandlerServer::HandleRegister(HANDLE pipe, const PipeMessage& message, ServerDelegate* delegate) {
  const RegistrationRequest& request = message.registration;
  if (request.version != kRegistrationProtocolVersion) {
    LOG(ERROR) << "unexpected version. got: " << request.version << " expecting: " << kRegistrationProtocolVersion;
    return;
  }
  if (const auto get_client_pid = GetNamedPipeClientProcessIdIfAvailable()) {
    ULONG real_pid = 0;
    // Unverified, the claimed id could name any process this handler can open and would
    // then terminate on request.
    if (!get_client_pid(pipe, &real_pid)) {
      PLOG(ERROR) << "GetNamedPipeClientProcessId";
      return;
    }
    if (real_pid != request.client_process_id) {
      LOG(ERROR) << "forged client pid, real pid: " << real_pid << ", got: " << request.client_process_id;
      return;
    }
  }

  base::win::ScopedHandle process(::OpenProcess(PROCESS_ALL_ACCESS, FALSE, request.client_process_id));
  if (!process.is_valid()) {
    // A client of lower rights may still be reachable with its own token.
    if (!::ImpersonateNamedPipeClient(pipe)) {
      PLOG(ERROR) << "ImpersonateNamedPipeClient";
      return;
    }
    process.Set(::OpenProcess(PROCESS_ALL_ACCESS, FALSE, request.client_process_id));
    if (!::RevertToSelf()) PLOG(FATAL) << "RevertToSelf";
  }
  if (!process.is_valid()) {
    LOG(ERROR) << "failed to open " << request.client_process_id;
    return;
  }

  base::win::ScopedHandle crash_dump = CreateAutoResetEvent();
  base::win::ScopedHandle non_crash_dump = CreateAutoResetEvent();
  base::win::ScopedHandle non_crash_dump_completed = CreateAutoResetEvent();
  if (!crash_dump.is_valid() || !non_crash_dump.is_valid() || !non_crash_dump_completed.is_valid()) {
    PLOG(ERROR) << "CreateEvent";
    return;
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
  WriteReply(pipe, reply);
}

}  // namespace skorrel
