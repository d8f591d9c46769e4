/*
 * Prepares a process so that a separate handler process can dump it. It creates a uniquely named
 * pipe and three inheritable events, then installs an unhandled-exception filter, a vectored
 * handler for heap corruption and a SIGABRT handler. It launches the handler with those handles
 * inherited and the addresses of global records passed on its command line, then pings it over the
 * pipe, either on the calling thread or on a new one. On a crash the first crashing thread writes
 * its thread id and exception pointers into a global record, signals the handler and waits to be
 * terminated. A dump without a crash uses a request/completion pair of events, serialized by an
 * SRW lock.
 */
#include "skorrel/client/skorrel_client_win.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <memory>
#include <utility>
#include <vector>

#include "absl/strings/str_format.h"
#include "base/command_line.h"
#include "base/logging.h"
#include "base/strings/utf.h"
#include "base/win/get_proc_address.h"
#include "base/win/scoped_generic.h"
#include "base/win/scoped_handle.h"
#include "skorrel/util/initial_client_data.h"
#include "skorrel/util/random_bytes.h"
#include "skorrel/util/registration_protocol_win.h"

namespace skorrel {

namespace {

// Exit code used when the filter ends the process itself with no dump taken.
constexpr DWORD kTerminationCodeCrashNoDump = 0xFFFF7001;
// The only exception code HandleHeapCorruption passes on to the filter.
constexpr DWORD kStatusHeapCorruption = 0xC0000374;
// Code placed in the record HandleAbortSignal builds.
constexpr DWORD kStatusFatalAppExit = 0x40000015;
// Passed to InitializeCriticalSectionEx only on Windows 8 and later.
constexpr DWORD kCriticalSectionFlagForceDebugInfo = 0x10000000;

// Stays pending until a start finishes. The filter spins while it is pending and dumps only after
// success.
enum StartupState : LONG {
  kStartupPending = 0,
  kStartupSucceeded = 1,
  kStartupFailed = 2,
};

// Process-wide: the hooks run in whatever state the process is in when it crashes, long after
// the object that installed them may be gone.
HANDLE g_signal_exception = nullptr;
// Signaled, with g_non_crash_exception_information filled in, to ask the handler for a dump
// without a crash.
HANDLE g_signal_non_crash_dump = nullptr;
// Signaled by the handler when a requested dump is complete.
HANDLE g_non_crash_dump_done = nullptr;
// Written only by the first crashing thread. Its address goes to the handler in the initial client
// data.
ExceptionInformation g_crash_exception_information;
ExceptionInformation g_non_crash_exception_information;
// Its address is handed to the handler alongside the two records.
CRITICAL_SECTION g_critical_section_with_debug_info;
// Serializes DumpWithoutCrash callers, so one request at a time owns the record and the owed
// count.
SRWLOCK g_non_crash_dump_lock = SRWLOCK_INIT;
// Completions the handler owes to dump requests that timed out after it took them; under
// g_non_crash_dump_lock.
uint32_t g_owed_completions = 0;
// Compared across threads: LaunchHandler resets it, while SpawnHandlerProcess and failure paths
// set the outcome.
std::atomic<LONG> g_handler_start_state{kStartupPending};
// Counts crashing threads; every thread after the first sleeps forever.
std::atomic<LONG> g_crash_counter{0};
// The one vectored handler installed process-wide. LaunchHandler replaces it, and a client's
// destructor clears it only if it is still that client's.
void* g_vectored_handler = nullptr;

// Owned by whichever of the start thread or SpawnHandlerProcess runs the start; freed when that
// call returns.
struct StartData {
  HandlerStartParameters parameters;
  std::wstring pipe_name;
  base::win::ScopedHandle first_pipe_instance;
};

// Returns only by ending the process. It terminates with kTerminationCodeCrashNoDump after a
// failed start, or after 60 seconds without the handler acting.
LONG WINAPI ClientExceptionFilter(EXCEPTION_POINTERS* exception_pointers) {
  // A crash while the handler is still starting waits for it rather than losing the dump.
  while (g_handler_start_state.load() == kStartupPending) ::Sleep(1);

  if (g_handler_start_state.load() == kStartupFailed) {
    LOG(ERROR) << "crash server failed to launch, self-terminating";
  } else {
    // Only the first crashing thread is dumped; the others must not change the process
    // while the handler reads it.
    if (g_crash_counter.fetch_add(1) != 0) ::Sleep(INFINITE);
    // Both fields are written before the event is set, so the handler finds them filled in when it
    // wakes.
    g_crash_exception_information.thread_id = ::GetCurrentThreadId();
    g_crash_exception_information.exception_pointers = reinterpret_cast<uintptr_t>(exception_pointers);
    ::SetEvent(g_signal_exception);
    // The handler terminates this process when the dump is written.
    ::Sleep(60000);
    LOG(ERROR) << "crash server did not respond, self-terminating";
  }
  ::TerminateProcess(::GetCurrentProcess(), kTerminationCodeCrashNoDump);
  return EXCEPTION_CONTINUE_SEARCH;
}

// Heap corruption ends the process without reaching the unhandled-exception filter.
LONG WINAPI HandleHeapCorruption(EXCEPTION_POINTERS* exception_pointers) {
  // Every other code continues the search untouched, leaving it to normal handling.
  if (exception_pointers->ExceptionRecord->ExceptionCode == kStatusHeapCorruption) {
    ClientExceptionFilter(exception_pointers);
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

void HandleAbortSignal(int) {
  // The captured context stands in for an exception's. The record is marked non-continuable, and
  // its address is the current Rip (x64 only).
  CONTEXT context;
  ::RtlCaptureContext(&context);
  EXCEPTION_RECORD record = {};
  record.ExceptionCode = kStatusFatalAppExit;
  record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
  record.ExceptionAddress = reinterpret_cast<void*>(context.Rip);
  EXCEPTION_POINTERS pointers = {&record, &context};
  ClientExceptionFilter(&pointers);
}

// StartHandlerProcess refuses to go on when this returns true.
bool CurrentThreadHoldsLoaderLock() {
  // TEB -> PEB at 0x60 -> LoaderLock at 0x110, a critical section owned by a thread id.
  const uint8_t* peb = nullptr;
  asm("movq %%gs:0x60, %0" : "=r"(peb));
  const auto* loader_lock = *reinterpret_cast<const RTL_CRITICAL_SECTION* const*>(peb + 0x110);
  // The section's OwningThread field holds a thread id, so it is compared with the current
  // thread's id.
  return loader_lock && static_cast<DWORD>(reinterpret_cast<uintptr_t>(loader_lock->OwningThread)) ==
                            ::GetCurrentThreadId();
}

// Version 6.2 is Windows 8. When ntdll lacks RtlGetVersion or the call fails, this returns false
// and callers take their fallback.
bool IsWindows8OrLater() {
  using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);
  // ntdll and kernel32 stay loaded for the life of the process, so one lookup serves every call.
  static const auto rtl_get_version =
      base::win::GetProcAddressAs<RtlGetVersionFunction>(::GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion");
  OSVERSIONINFOW version = {sizeof(version)};
  if (!rtl_get_version || rtl_get_version(&version) != 0) return false;
  return version.dwMajorVersion > 6 || (version.dwMajorVersion == 6 && version.dwMinorVersion >= 2);
}

void InitializeDebugCriticalSection() {
  using InitializeCriticalSectionExFunction = BOOL(WINAPI*)(CRITICAL_SECTION*, DWORD, DWORD);
  static const auto initialize_ex = base::win::GetProcAddressAs<InitializeCriticalSectionExFunction>(
      ::GetModuleHandleW(L"kernel32.dll"), "InitializeCriticalSectionEx");
  // Falls back to plain InitializeCriticalSection when the function is missing, the system is
  // older, or the call fails.
  if (initialize_ex && IsWindows8OrLater() &&
      initialize_ex(&g_critical_section_with_debug_info, 0, kCriticalSectionFlagForceDebugInfo)) {
    return;
  }
  ::InitializeCriticalSection(&g_critical_section_with_debug_info);
}

// Adds "--name=value" as one quoted argument. For example, "url" with L"x" adds --url=x.
void AppendSwitch(const char* name, const std::wstring& value, std::wstring* command_line) {
  base::AppendQuotedArgument(L"--" + base::UTF8ToWide(name) + L"=" + value, command_line);
}

// Case-insensitive suffix match, so a path ending in RUNDLL32.EXE also matches.
bool EndsWithRundll32(const std::wstring& path) {
  constexpr std::wstring_view kSuffix = L"rundll32.exe";
  return path.size() >= kSuffix.size() &&
         _wcsicmp(path.c_str() + path.size() - kSuffix.size(), kSuffix.data()) == 0;
}

struct AttributeListFunctions {
  decltype(&::InitializeProcThreadAttributeList) initialize = nullptr;
  decltype(&::UpdateProcThreadAttribute) update = nullptr;
  decltype(&::DeleteProcThreadAttributeList) remove = nullptr;
};

// Looked up once per process. Any entry may be null, and then CreateHandlerProcess starts the
// child without a handle list.
const AttributeListFunctions& GetAttributeListFunctions() {
  static const AttributeListFunctions functions = [] {
    const HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
    AttributeListFunctions f;
    f.initialize = base::win::GetProcAddressAs<decltype(f.initialize)>(kernel32, "InitializeProcThreadAttributeList");
    f.update = base::win::GetProcAddressAs<decltype(f.update)>(kernel32, "UpdateProcThreadAttribute");
    f.remove = base::win::GetProcAddressAs<decltype(f.remove)>(kernel32, "DeleteProcThreadAttributeList");
    return f;
  }();
  return functions;
}

// Only the handles the handler needs are inherited where the system allows saying so: those in
// `handle_list` and the standard handles it can use.
bool CreateHandlerProcess(const std::wstring& handler, std::wstring* command_line, std::vector<HANDLE> handle_list) {
  STARTUPINFOEXW startup = {};
  startup.StartupInfo.cb = sizeof(startup.StartupInfo);
  // The standard handles are passed explicitly through StartupInfo.
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_FORCEOFFFEEDBACK;
  startup.StartupInfo.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.StartupInfo.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.StartupInfo.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD creation_flags = 0;

  std::unique_ptr<uint8_t[]> attribute_list_storage;
  const AttributeListFunctions& functions = GetAttributeListFunctions();
  struct AttributeListDeleter {
    const AttributeListFunctions* functions;
    void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const {
      if (functions->remove) functions->remove(list);
    }
  };
  // Declared after its storage, so DeleteProcThreadAttributeList runs before the storage is freed.
  std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, AttributeListDeleter> attribute_list(
      nullptr, AttributeListDeleter{&functions});
  if (functions.initialize && functions.update) {
    for (HANDLE standard : {startup.StartupInfo.hStdInput, startup.StartupInfo.hStdOutput,
                            startup.StartupInfo.hStdError}) {
      if (!base::win::ScopedHandle::IsHandleValid(standard)) continue;
      // The remote bit is masked off, so files on network drives count as disk.
      const DWORD type = ::GetFileType(standard) & ~FILE_TYPE_REMOTE;
      if (type != FILE_TYPE_DISK && type != FILE_TYPE_PIPE) continue;
      if (std::find(handle_list.begin(), handle_list.end(), standard) != handle_list.end()) continue;
      // A listed handle that cannot be inherited makes the whole creation fail.
      DWORD flags = 0;
      if (!::GetHandleInformation(standard, &flags) || !(flags & HANDLE_FLAG_INHERIT)) continue;
      handle_list.push_back(standard);
    }

    // The size query must fail with ERROR_INSUFFICIENT_BUFFER and report the size. Any other
    // result aborts the launch.
    SIZE_T size = 0;
    if (functions.initialize(nullptr, 1, 0, &size)) {
      LOG(ERROR) << "InitializeProcThreadAttributeList (size) succeeded, expected failure";
      return false;
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      PLOG(ERROR) << "InitializeProcThreadAttributeList (size)";
      return false;
    }
    attribute_list_storage = std::make_unique<uint8_t[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_list_storage.get());
    if (!functions.initialize(list, 1, 0, &size)) {
      PLOG(ERROR) << "InitializeProcThreadAttributeList";
      return false;
    }
    attribute_list.reset(list);
    // The list refers to handle_list's buffer, which stays alive until CreateProcessW has
    // returned.
    if (!functions.update(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handle_list.data(),
                          handle_list.size() * sizeof(HANDLE), nullptr, nullptr)) {
      PLOG(ERROR) << "UpdateProcThreadAttribute";
      return false;
    }
    // The extended size and EXTENDED_STARTUPINFO_PRESENT must go together for the system to read
    // lpAttributeList.
    startup.StartupInfo.cb = sizeof(startup);
    startup.lpAttributeList = list;
    creation_flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  PROCESS_INFORMATION process_information = {};
  // A null application name lets the system take the program from the command line's first token.
  const bool is_rundll32 = handler.size() >= 12 && EndsWithRundll32(handler);
  // bInheritHandles must be TRUE for any handle to pass. Without a list, every inheritable handle
  // goes to the child.
  if (!::CreateProcessW(is_rundll32 ? nullptr : handler.c_str(), command_line->data(), nullptr, nullptr, TRUE,
                        creation_flags, nullptr, nullptr, &startup.StartupInfo, &process_information)) {
    PLOG(ERROR) << "CreateProcess";
    return false;
  }
  // The child's handles are closed at once; the handler is never waited on here.
  base::win::ScopedHandle(process_information.hThread).Close();
  base::win::ScopedHandle(process_information.hProcess).Close();
  return true;
}

bool StartHandlerProcess(StartData* data) {
  if (CurrentThreadHoldsLoaderLock()) {
    // The crash this check causes must not wait in the filter for a start that will never
    // finish.
    g_handler_start_state.store(kStartupFailed);
    // The crash this deliberate CHECK failure raises ends in the filter's terminate path.
    CHECK(!CurrentThreadHoldsLoaderLock());
  }

  // Inheritable, so the handler receives this process handle through inheritance.
  base::win::ScopedHandle this_process(::OpenProcess(PROCESS_ALL_ACCESS, TRUE, ::GetCurrentProcessId()));
  if (!this_process.is_valid()) {
    PLOG(ERROR) << "OpenProcess";
    return false;
  }

  // Inherited handles keep their values in the child, so the raw values written here are valid in
  // the handler too.
  const InitialClientData initial_client_data(
      g_signal_exception, g_signal_non_crash_dump, g_non_crash_dump_done, data->first_pipe_instance.get(),
      this_process.get(), reinterpret_cast<uintptr_t>(&g_crash_exception_information),
      reinterpret_cast<uintptr_t>(&g_non_crash_exception_information),
      reinterpret_cast<uintptr_t>(&g_critical_section_with_debug_info));
  std::wstring command_line = BuildHandlerCommandLine(data->parameters, initial_client_data.StringRepresentation());
  // The five handles the handler needs, which also become the attribute handle list.
  if (!CreateHandlerProcess(data->parameters.handler, &command_line,
                            {g_signal_exception, g_signal_non_crash_dump, g_non_crash_dump_done,
                             data->first_pipe_instance.get(), this_process.get()})) {
    return false;
  }

  // Only the handler may hold the server end, so that a dead handler takes the pipe with it.
  data->first_pipe_instance.Close();

  // A successful reply to this ping shows the handler is serving the pipe, which is the condition
  // for success.
  PipeMessage message = {};
  message.type = static_cast<uint32_t>(MessageType::kPing);
  PipeReply reply;
  return SendToHandlerServer(data->pipe_name, message, &reply);
}

bool SpawnHandlerProcess(std::unique_ptr<StartData> data) {
  const bool started = StartHandlerProcess(data.get());
  // Records the outcome on both the synchronous and the thread path, releasing any filter that is
  // waiting.
  g_handler_start_state.store(started ? kStartupSucceeded : kStartupFailed);
  return started;
}

// Takes ownership of the StartData LaunchHandler released to it.
DWORD WINAPI SpawnHandlerProcessThread(void* context) {
  SpawnHandlerProcess(std::unique_ptr<StartData>(static_cast<StartData*>(context)));
  return 0;
}

}  // namespace

// Arguments are appended in a fixed order. First come the handler and its arguments, then
// database, metrics-dir and url when non-empty. Next comes one "annotation" switch per map entry
// in key order, as key=value, then one per attachment. The initial client data always comes last.
std::wstring BuildHandlerCommandLine(const HandlerStartParameters& parameters, const std::string& initial_client_data) {
  std::wstring command_line;
  base::AppendQuotedArgument(parameters.handler, &command_line);
  for (const std::string& argument : parameters.arguments) {
    base::AppendQuotedArgument(base::UTF8ToWide(argument), &command_line);
  }
  if (!parameters.database.empty()) AppendSwitch("database", parameters.database, &command_line);
  if (!parameters.metrics_dir.empty()) AppendSwitch("metrics-dir", parameters.metrics_dir, &command_line);
  if (!parameters.url.empty()) AppendSwitch("url", base::UTF8ToWide(parameters.url), &command_line);
  for (const auto& [key, value] : parameters.annotations) {
    AppendSwitch("annotation", base::UTF8ToWide(key + "=" + value), &command_line);
  }
  for (const std::wstring& attachment : parameters.attachments) {
    AppendSwitch("attachment", attachment, &command_line);
  }
  AppendSwitch("initial-client-data", base::UTF8ToWide(initial_client_data), &command_line);
  return command_line;
}

SkorrelClient::SkorrelClient() = default;

// Removes only its own vectored handler. The events, filter and SIGABRT handler stay installed.
SkorrelClient::~SkorrelClient() {
  if (vectored_handler_) {
    ::RemoveVectoredExceptionHandler(vectored_handler_);
    if (g_vectored_handler == vectored_handler_) g_vectored_handler = nullptr;
  }
}

bool SkorrelClient::LaunchHandler(const std::wstring& handler, const std::wstring& database,
                                  const std::wstring& metrics_dir, const std::string& url,
                                  const std::map<std::string, std::string>& annotations,
                                  const std::vector<std::string>& arguments, bool asynchronous_start,
                                  const std::vector<std::wstring>& attachments) {
  // This start's outcome, not an earlier one's, decides what a crash from now on does.
  g_handler_start_state.store(kStartupPending);
  // The prefix carries the process id. Each of up to five attempts adds 16 random letters A to Z,
  // and if every pipe creation fails the process ends.
  const std::wstring prefix = base::UTF8ToWide(absl::StrFormat("\\\\.\\pipe\\skorrel_%lu_", ::GetCurrentProcessId()));
  base::win::ScopedHandle first_pipe_instance;
  for (int attempt = 0; attempt < 5 && !first_pipe_instance.is_valid(); ++attempt) {
    pipe_name_ = prefix;
    for (int i = 0; i < 16; ++i) pipe_name_.push_back(static_cast<wchar_t>(L'A' + RandomUint64Below(26)));
    first_pipe_instance = CreatePipeInstance(pipe_name_, true);
  }
  if (!first_pipe_instance.is_valid()) PLOG(FATAL) << "CreateNamedPipe";

  // Inheritable, auto-reset and initially unsignaled. A new launch gets new events, and the owed
  // count restarts at zero to match.
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  g_signal_exception = ::CreateEventW(&inheritable, FALSE, FALSE, nullptr);
  g_signal_non_crash_dump = ::CreateEventW(&inheritable, FALSE, FALSE, nullptr);
  g_non_crash_dump_done = ::CreateEventW(&inheritable, FALSE, FALSE, nullptr);
  g_owed_completions = 0;
  CHECK(g_signal_exception && g_signal_non_crash_dump && g_non_crash_dump_done);

  InitializeDebugCriticalSection();
  ::InitializeSRWLock(&g_non_crash_dump_lock);

  ::SetUnhandledExceptionFilter(&ClientExceptionFilter);
  // Only one vectored handler stays installed, however many times the handler is launched.
  if (g_vectored_handler) ::RemoveVectoredExceptionHandler(g_vectored_handler);
  g_vectored_handler = ::AddVectoredExceptionHandler(TRUE, &HandleHeapCorruption);
  vectored_handler_ = g_vectored_handler;
  std::signal(SIGABRT, &HandleAbortSignal);

  auto data = std::make_unique<StartData>();
  data->parameters = {handler, database, metrics_dir, url, annotations, arguments, attachments};
  data->pipe_name = pipe_name_;
  data->first_pipe_instance = std::move(first_pipe_instance);

  // If CreateThread fails, data still owns StartData and frees it here.
  if (asynchronous_start) {
    handler_start_thread_.Set(::CreateThread(nullptr, 0, &SpawnHandlerProcessThread, data.get(), 0, nullptr));
    if (!handler_start_thread_.is_valid()) {
      PLOG(ERROR) << "CreateThread";
      g_handler_start_state.store(kStartupFailed);
      return false;
    }
    data.release();  // The thread owns it now.
    return true;
  }
  // Synchronous start: the outcome is known before returning.
  return SpawnHandlerProcess(std::move(data));
}

// Refuses unless the last start succeeded. The exclusive lock stops two callers from sharing the
// record or the owed count.
bool SkorrelClient::DumpWithoutCrash(const CONTEXT& context, DWORD timeout_ms) {
  if (g_handler_start_state.load() != kStartupSucceeded) {
    LOG(ERROR) << "no crash handler to take a dump without a crash";
    return false;
  }
  base::win::ScopedSRWLockExclusive lock(&g_non_crash_dump_lock);
  return internal::RequestDumpWithoutCrash(
      {g_signal_non_crash_dump, g_non_crash_dump_done, &g_non_crash_exception_information, &g_owed_completions},
      context, timeout_ms);
}

namespace internal {

// The timeout covers both draining owed completions and waiting for this request's own completion.
bool RequestDumpWithoutCrash(const NonCrashDumpChannel& channel, const CONTEXT& context, DWORD timeout_ms) {
  // For example, timeout_ms 500 at tick 10000 gives a deadline of 10500, and at tick 10200
  // time_left returns 300. It is capped at INFINITE - 1, so even an INFINITE timeout never waits
  // forever.
  const ULONGLONG deadline = ::GetTickCount64() + timeout_ms;
  auto time_left = [deadline] {
    const ULONGLONG now = ::GetTickCount64();
    return now >= deadline ? DWORD{0} : static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, INFINITE - 1));
  };
  // The handler serves one request of a client at a time, in order: a completion still owed to
  // an earlier request that timed out comes before this one's, and is taken first so that it
  // cannot be mistaken for this one's.
  while (*channel.owed_completions != 0) {
    if (::WaitForSingleObject(channel.completed, time_left()) != WAIT_OBJECT_0) {
      LOG(ERROR) << "the crash handler is still serving an earlier dump without a crash";
      return false;
    }
    // Each completion taken here settles one request that timed out earlier.
    --*channel.owed_completions;
  }

  // The handler reads these while this thread waits, so they live on its stack until then.
  CONTEXT context_copy = context;
  EXCEPTION_RECORD record = {};
  record.ExceptionCode = kSimulatedExceptionCode;
  record.ExceptionAddress = reinterpret_cast<void*>(context.Rip);
  EXCEPTION_POINTERS pointers = {&record, &context_copy};
  channel.record->thread_id = ::GetCurrentThreadId();
  channel.record->exception_pointers = reinterpret_cast<uintptr_t>(&pointers);
  // On failure the record is cleared, so the handler finds no request pointing at this frame.
  if (!::SetEvent(channel.request)) {
    PLOG(ERROR) << "SetEvent";
    *channel.record = {};
    return false;
  }
  const DWORD result = ::WaitForSingleObject(channel.completed, time_left());
  // From here on the frame the record points into is going away: a handler that reads it late
  // finds no request.
  *channel.record = {};
  if (result == WAIT_OBJECT_0) return true;

  // Withdraw the request. Taking the signal back means the handler never saw it; otherwise it is
  // serving the request and owes a completion.
  if (::WaitForSingleObject(channel.request, 0) != WAIT_OBJECT_0) ++*channel.owed_completions;
  // The owed completion is consumed by the next request's loop above before that request is sent.
  LOG(ERROR) << "the crash handler did not complete the dump without a crash";
  return false;
}

}  // namespace internal

bool SkorrelClient::WaitForHandlerStart(DWORD timeout_ms) {
  // The wait's own result is ignored. If the thread is still running, the state is still pending
  // and this returns false; a synchronous start has no thread and only reads the state.
  if (handler_start_thread_.is_valid()) ::WaitForSingleObject(handler_start_thread_.get(), timeout_ms);
  return g_handler_start_state.load() == kStartupSucceeded;
}

}  // namespace skorrel
