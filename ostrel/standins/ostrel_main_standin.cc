// Stand-in for the main library. Environment:
//   OSTREL_STANDIN_REPORT       file that gets one JSON line per call (appended)
//   OSTREL_STANDIN_EXIT         what "OstrelMain" returns (default 0)
//   OSTREL_STANDIN_SERVE_MS     browser process only: own the running-instance window, named by
//                               "user-data-dir", for this many milliseconds
//   OSTREL_STANDIN_SERVE_FORWARDS  stop serving early, once this many command lines were
//                               forwarded to the window (default 0: serve the whole time)
//   OSTREL_STANDIN_ACCEPT       the answer to a forwarded command line (default 1)
//   OSTREL_STANDIN_STALL_MS     wait this long before answering, without pumping messages
//   OSTREL_STANDIN_READY_EVENT  event set once the window exists
//   OSTREL_STANDIN_VERIFIER     provoke a handle verifier violation through the executable's
//                               verifier: "track-twice", "stop-untracked", "stop-other-owner",
//                               "closed-elsewhere", "close-closed" (a close that fails);
//                               "close-tracked" closes a tracked handle properly (no violation)
//   OSTREL_STANDIN_ALLOCATE     "oom": make an allocation that cannot succeed
//   OSTREL_STANDIN_SPAWN        browser process only, "renderer": create a renderer policy through
//                               the broker (lockdown token, lockdown job, the alternate desktop
//                               where the system allows one, read access to the file of
//                               OSTREL_STANDIN_ALLOW_READ), spawn this executable with
//                               --type=renderer, resume it, wait for it and report
//                               {"spawned": {...}} with the spawn's result and the child's exit code
//   OSTREL_STANDIN_ALLOW_READ   a file the renderer's policy lets it read, or a pattern ('*'
//                               wildcards) of the files it may read
//   OSTREL_STANDIN_DENY_READ    a file no rule names
//   OSTREL_STANDIN_TRY_READ     more files, separated by '|', that the renderer tries to read; each
//                               is reported with "ok" and the first bytes it read (up to 64), or
//                               the error number
//   OSTREL_STANDIN_CRASH_DB     browser process only: start a crash handler (this executable as
//                               --type=skorrel-handler) for that database with the client before
//                               spawning; the renderer registers with it through its pipe
//                               (OSTREL_STANDIN_CRASH_PIPE, set for it) before its target starts
//   OSTREL_STANDIN_CRASH        "1": the renderer crashes (an access violation) after its report
//   OSTREL_STANDIN_CRASH_URL    with OSTREL_STANDIN_CRASH_DB: the handler uploads its reports to this
//                               URL (with the annotations prod and ver), and once the renderer has
//                               ended the browser waits, at most 30 s, until no report of the
//                               database is pending or being uploaded (its handler ends with it),
//                               then reports "reports_completed" and "reports_uploaded"
//   The spawn's report also gives, in microseconds, how long the spawn took ("spawn_us"), the
//   renderer ran from then until its exit was seen ("renderer_us") and the wait for uploads
//   lasted ("upload_wait_us").
//   In a sandboxed renderer: Start and DropPrivileges on the target, then open both files for
//   reading and report {"renderer": {...}} ("ok" or the error number for each, and "tried" with
//   the files of OSTREL_STANDIN_TRY_READ), then serve for
//   OSTREL_STANDIN_SERVE_MS. OSTREL_STANDIN_REFUSE_DIRECT=1 (read by the sandbox in a sandboxed
//   child only) makes the file interceptors treat their direct try as refused, so that the
//   opens reach the broker even where a restricted token may open any file.
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/strings/utf.h"
#include "base/time/time_ticks.h"
#include "base/win/get_proc_address.h"
#include "base/win/handle_verifier.h"
#include "base/win/module_path.h"
#include "sandbox/win/src/broker_services.h"
#include "sandbox/win/src/sandbox.h"
#include "sandbox/win/src/sandbox_policy_base.h"
#include "ostrel/app/main_library_loader.h"
#include "skorrel/client/crash_report_database.h"
#include "skorrel/client/skorrel_client_win.h"
#include "skorrel/util/registration_protocol_win.h"
#include "ostrel/standins/standin_environment.h"

namespace {

using ostrel_standins::GetEnv;

int64_t GetEnvInt(const wchar_t* name, int64_t fallback) {
  const std::wstring value = GetEnv(name);
  return value.empty() ? fallback : _wtoi64(value.c_str());
}

std::string Json(std::wstring_view text) {
  std::string out = "\"";
  for (char c : base::WideToUTF8(text)) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          snprintf(escaped, sizeof(escaped), "\\u%04x", c);
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string Bool(bool value) { return value ? "true" : "false"; }

void AppendReport(const std::string& line) {
  const std::wstring path = GetEnv(L"OSTREL_STANDIN_REPORT");
  if (path.empty()) return;
  HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const std::string text = line + "\n";
  DWORD written = 0;
  ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::CloseHandle(file);
}


std::string PakHashesHex(bool* contiguous) {
  using GetPakFileHashesFunction = void (*)(const uint8_t**, const uint8_t**, const uint8_t**);
  auto get_hashes =
      base::win::GetProcAddressAs<GetPakFileHashesFunction>(::GetModuleHandleW(nullptr), "GetPakFileHashes");
  *contiguous = false;
  if (!get_hashes) return {};
  const uint8_t* digests[3] = {};
  get_hashes(&digests[0], &digests[1], &digests[2]);
  *contiguous = digests[1] == digests[0] + 32 && digests[2] == digests[1] + 32;
  std::string hex;
  for (const uint8_t* digest : digests) {
    for (int i = 0; i < 32; ++i) {
      char byte[3];
      snprintf(byte, sizeof(byte), "%02x", digest[i]);
      hex += byte;
    }
  }
  return hex;
}

// --- running-instance window -------------------------------------------------------------------

bool g_decoded_ok = false;
int g_forwarded_count = 0;

LRESULT CALLBACK ServeWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message != WM_COPYDATA) return ::DefWindowProcW(hwnd, message, wparam, lparam);
  const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
  const int64_t stall = GetEnvInt(L"OSTREL_STANDIN_STALL_MS", 0);
  if (stall > 0) ::Sleep(static_cast<DWORD>(stall));

  // Expected: "START" NUL directory NUL command line NUL NUL, the last NUL counted in cbData.
  std::wstring_view units;
  if (data && data->lpData && data->cbData % 2 == 0) {
    units = std::wstring_view(static_cast<const wchar_t*>(data->lpData), data->cbData / 2);
  }
  std::wstring directory, command_line;
  bool well_formed = false;
  if (units.size() >= 6 && units.substr(0, 6) == std::wstring_view(L"START\0", 6)) {
    const size_t dir_end = units.find(L'\0', 6);
    if (dir_end != std::wstring_view::npos) {
      const size_t cmd_end = units.find(L'\0', dir_end + 1);
      if (cmd_end != std::wstring_view::npos) {
        directory = units.substr(6, dir_end - 6);
        command_line = units.substr(dir_end + 1, cmd_end - dir_end - 1);
        well_formed = cmd_end + 2 == units.size() && units.back() == L'\0';
      }
    }
  }
  AppendReport("{\"forwarded\":{\"directory\":" + Json(directory) + ",\"command_line\":" + Json(command_line) +
               ",\"cb_data\":" + std::to_string(data ? data->cbData : 0) + ",\"dw_data\":" +
               std::to_string(data ? data->dwData : 0) + ",\"wparam\":" + std::to_string(wparam) +
               ",\"well_formed\":" + Bool(well_formed) + "}}");
  g_decoded_ok = well_formed;
  ++g_forwarded_count;
  return static_cast<LRESULT>(GetEnvInt(L"OSTREL_STANDIN_ACCEPT", 1));
}

void ServeRunningInstanceWindow(const std::wstring& user_data_dir, DWORD serve_ms) {
  HMODULE self = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<const wchar_t*>(&ServeWindowProc), &self);
  WNDCLASSEXW window_class = {};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = &ServeWindowProc;
  window_class.hInstance = self;
  window_class.lpszClassName = L"Ostrel_MessageWindow";
  ::RegisterClassExW(&window_class);
  HWND window = ::CreateWindowExW(0, L"Ostrel_MessageWindow", user_data_dir.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE,
                                  nullptr, self, nullptr);
  AppendReport("{\"serving\":" + Bool(window != nullptr) + ",\"window_name\":" + Json(user_data_dir) + "}");
  const std::wstring ready = GetEnv(L"OSTREL_STANDIN_READY_EVENT");
  if (!ready.empty()) {
    if (HANDLE event = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, ready.c_str())) {
      ::SetEvent(event);
      ::CloseHandle(event);
    }
  }
  const int64_t forwards_to_serve = GetEnvInt(L"OSTREL_STANDIN_SERVE_FORWARDS", 0);
  const ULONGLONG deadline = ::GetTickCount64() + serve_ms;
  for (ULONGLONG now = ::GetTickCount64(); now < deadline; now = ::GetTickCount64()) {
    if (forwards_to_serve > 0 && g_forwarded_count >= forwards_to_serve) break;
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(deadline - now), QS_ALLINPUT);
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
  }
  if (window) ::DestroyWindow(window);
}

// --- provoked faults ---------------------------------------------------------------------------

void ProvokeVerifier(const std::wstring& mode) {
  using GetHandleVerifierFunction = base::win::HandleVerifier* (*)();
  auto get_verifier =
      base::win::GetProcAddressAs<GetHandleVerifierFunction>(::GetModuleHandleW(nullptr), "GetHandleVerifier");
  if (!get_verifier) return;
  base::win::HandleVerifier* verifier = get_verifier();
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  int owner = 0, other_owner = 0;
  if (mode == L"track-twice") {
    verifier->StartTracking(event, &owner, nullptr, nullptr);
    verifier->StartTracking(event, &owner, nullptr, nullptr);
  } else if (mode == L"stop-untracked") {
    verifier->StopTracking(event, &owner, nullptr, nullptr);
  } else if (mode == L"stop-other-owner") {
    verifier->StartTracking(event, &owner, nullptr, nullptr);
    verifier->StopTracking(event, &other_owner, nullptr, nullptr);
  } else if (mode == L"closed-elsewhere") {
    verifier->StartTracking(event, &owner, nullptr, nullptr);
    verifier->OnHandleBeingClosed(event, base::win::HandleVerifierOperation::kClosedByHook);
  } else if (mode == L"close-closed") {
    ::CloseHandle(event);
    verifier->CloseHandle(event);
    event = nullptr;
  } else if (mode == L"close-tracked") {
    verifier->StartTracking(event, &owner, nullptr, nullptr);
    verifier->StopTracking(event, &owner, nullptr, nullptr);
    verifier->CloseHandle(event);
    event = nullptr;
  }
  if (event) ::CloseHandle(event);
}

void* volatile g_sink;

LONG CALLBACK RecordOutOfMemory(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
  if (record->ExceptionCode == 0xE0000008) {
    AppendReport("{\"oom\":{\"flags\":" + std::to_string(record->ExceptionFlags) + ",\"parameters\":" +
                 std::to_string(record->NumberParameters) + ",\"size\":" +
                 std::to_string(record->ExceptionInformation[0]) + ",\"total_page_file\":" +
                 std::to_string(record->ExceptionInformation[1]) + ",\"available_page_file\":" +
                 std::to_string(record->ExceptionInformation[2]) + "}}");
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

// One report line with everything the entry was handed and what the process looks like from it.
void ReportEntry(HINSTANCE instance, sandbox::SandboxInterfaceInfo* sandbox_info, int64_t entry_ticks,
                 int64_t preread_before, int64_t preread_after, int64_t now, const std::string& type) {
  wchar_t cwd[MAX_PATH * 2] = {};
  ::GetCurrentDirectoryW(static_cast<DWORD>(std::size(cwd)), cwd);
  HMODULE self = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<const wchar_t*>(&ReportEntry), &self);
  const std::wstring module_path = base::win::GetModulePath(self);
  DWORD shutdown_level = 0, shutdown_flags = 0;
  ::GetProcessShutdownParameters(&shutdown_level, &shutdown_flags);

  using IsSandboxedFunction = bool (*)();
  auto is_sandboxed =
      base::win::GetProcAddressAs<IsSandboxedFunction>(::GetModuleHandleW(nullptr), "IsSandboxedProcess");
  using GetHandleVerifierFunction = base::win::HandleVerifier* (*)();
  auto get_verifier =
      base::win::GetProcAddressAs<GetHandleVerifierFunction>(::GetModuleHandleW(nullptr), "GetHandleVerifier");
  bool pak_contiguous = false;
  const std::string pak_hashes = PakHashesHex(&pak_contiguous);

  int crash_reporting_signals = -1, ostrel_elf_signals = -1;
  using SignalCountsFunction = void (*)(int*, int*);
  if (auto counts = base::win::GetProcAddressAs<SignalCountsFunction>(::GetModuleHandleW(L"ostrel_elf.dll"),
                                                                       "StandinSignalCounts")) {
    counts(&crash_reporting_signals, &ostrel_elf_signals);
  }

  // What the system tells a program; the executable's manifest decides it.
  OSVERSIONINFOW os_version = {};
  os_version.dwOSVersionInfoSize = sizeof(os_version);
  ::GetVersionExW(&os_version);

  AppendReport(
      "{\"pid\":" + std::to_string(::GetCurrentProcessId()) + ",\"type\":" + Json(base::UTF8ToWide(type)) +
      ",\"command_line\":" + Json(::GetCommandLineW()) +
      ",\"instance_is_exe\":" + Bool(instance == ::GetModuleHandleW(nullptr)) +
      ",\"broker\":" + Bool(sandbox_info && sandbox_info->broker) +
      ",\"target\":" + Bool(sandbox_info && sandbox_info->target) + ",\"broker_mitigations\":" +
      std::to_string(sandbox_info && sandbox_info->broker ? sandbox_info->broker->applied_mitigations() : 0) + ",\"entry_ticks\":" + std::to_string(entry_ticks) +
      ",\"preread_before\":" + std::to_string(preread_before) + ",\"preread_after\":" + std::to_string(preread_after) +
      ",\"now_ticks\":" + std::to_string(now) + ",\"cwd\":" + Json(cwd) + ",\"module\":" + Json(module_path) +
      ",\"shutdown_level\":" + std::to_string(shutdown_level) +
      ",\"shutdown_flags\":" + std::to_string(shutdown_flags) + ",\"os_version\":\"" +
      std::to_string(os_version.dwMajorVersion) + "." + std::to_string(os_version.dwMinorVersion) + "\"" +
      ",\"is_sandboxed\":" + Bool(is_sandboxed && is_sandboxed()) +
      ",\"verifier_shared\":" +
      Bool(get_verifier && get_verifier() == base::win::GetHandleVerifierInstance() &&
           get_verifier()->GetModule() == ::GetModuleHandleW(nullptr)) +
      ",\"pak_hashes\":\"" + pak_hashes + "\",\"pak_contiguous\":" + Bool(pak_contiguous) +
      ",\"crash_reporting_signals\":" + std::to_string(crash_reporting_signals) +
      ",\"ostrel_elf_signals\":" + std::to_string(ostrel_elf_signals) + "}");
}

// Counts the broker's job notifications for the spawned renderer.
class JobObserver final : public sandbox::TargetObserver {
 public:
  JobObserver(std::atomic<int>* joined, std::atomic<int>* left, HANDLE left_event)
      : joined_(joined), left_(left), left_event_(left_event) {}
  void ChildJoined() override { ++*joined_; }
  void ChildLeft() override {
    ++*left_;
    ::SetEvent(left_event_);
  }

 private:
  std::atomic<int>* joined_;
  std::atomic<int>* left_;
  HANDLE left_event_;
};

std::string OpenForReading(const std::wstring& path) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::to_string(::GetLastError());
  ::CloseHandle(file);
  return "\"ok\"";
}

// {"path":...,"result":"ok","read":...} or {"path":...,"result":ERROR}: what reading `path` gave.
std::string TryReading(const std::wstring& path) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return "{\"path\":" + Json(path) + ",\"result\":" + std::to_string(::GetLastError()) + "}";
  }
  char bytes[64];
  DWORD read = 0;
  if (!::ReadFile(file, bytes, sizeof(bytes), &read, nullptr)) read = 0;
  ::CloseHandle(file);
  const std::string text(bytes, read);
  return "{\"path\":" + Json(path) + ",\"result\":\"ok\",\"read\":" +
         Json(std::wstring(text.begin(), text.end())) + "}";
}

// The files of OSTREL_STANDIN_TRY_READ as a JSON list of what reading each gave.
std::string TriedReads() {
  const std::wstring list = GetEnv(L"OSTREL_STANDIN_TRY_READ");
  std::string tried = "[";
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(L'|', start);
    if (end == std::wstring::npos) end = list.size();
    if (end > start) tried += (tried.size() > 1 ? "," : "") + TryReading(list.substr(start, end - start));
    start = end + 1;
  }
  return tried + "]";
}

struct TokenPicture {
  int privileges = -1;
  int groups = -1;
  int deny_only_groups = -1;
  std::string kept_groups;  // the groups that are not deny-only
  bool user_deny_only = false;
};

std::wstring SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return L"?";
  std::wstring result = text;
  ::LocalFree(text);
  return result;
}

TokenPicture PictureOfToken(HANDLE process) {
  TokenPicture picture;
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return picture;
  std::vector<uint8_t> buffer(64 * 1024);
  DWORD size = 0;
  if (::GetTokenInformation(token, TokenPrivileges, buffer.data(), static_cast<DWORD>(buffer.size()), &size)) {
    picture.privileges = static_cast<int>(reinterpret_cast<TOKEN_PRIVILEGES*>(buffer.data())->PrivilegeCount);
  }
  if (::GetTokenInformation(token, TokenGroups, buffer.data(), static_cast<DWORD>(buffer.size()), &size)) {
    const auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buffer.data());
    picture.groups = 0;
    picture.deny_only_groups = 0;
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
      const DWORD attributes = groups->Groups[i].Attributes;
      // The integrity label is listed among the groups but is no group of the user's, and the
      // logon session stays usable by design.
      if (attributes & (SE_GROUP_INTEGRITY | SE_GROUP_LOGON_ID)) continue;
      ++picture.groups;
      if (attributes & SE_GROUP_USE_FOR_DENY_ONLY) ++picture.deny_only_groups;
      else picture.kept_groups += base::WideToUTF8(SidText(groups->Groups[i].Sid)) + " ";
    }
  }
  if (::GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size)) {
    picture.user_deny_only =
        (reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Attributes & SE_GROUP_USE_FOR_DENY_ONLY) != 0;
  }
  ::CloseHandle(token);
  return picture;
}

// The renderer's side of crash reporting: registered with the browser's handler through its
// pipe, and a filter that asks the handler for a dump and waits to be ended.
skorrel::ExceptionInformation g_crash_information;
skorrel::ExceptionInformation g_non_crash_information;
CRITICAL_SECTION g_critical_section;
HANDLE g_crash_event = nullptr;

LONG WINAPI RequestDump(EXCEPTION_POINTERS* pointers) {
  g_crash_information.thread_id = ::GetCurrentThreadId();
  g_crash_information.exception_pointers = reinterpret_cast<uintptr_t>(pointers);
  ::SetEvent(g_crash_event);
  ::Sleep(60000);
  return EXCEPTION_CONTINUE_SEARCH;
}

bool RegisterWithHandler(const std::wstring& pipe_name) {
  ::InitializeCriticalSectionEx(&g_critical_section, 0, 0x10000000 /* debug information */);
  const skorrel::PipeMessage message = skorrel::RegistrationMessage(
      ::GetCurrentProcessId(), reinterpret_cast<uintptr_t>(&g_crash_information),
      reinterpret_cast<uintptr_t>(&g_non_crash_information), reinterpret_cast<uintptr_t>(&g_critical_section));
  skorrel::PipeReply reply = {};
  if (!skorrel::SendToHandlerServer(pipe_name, message, &reply)) return false;
  g_crash_event = skorrel::Uint32ToHandle(reply.request_crash_dump_event);
  ::SetUnhandledExceptionFilter(&RequestDump);
  return true;
}

__attribute__((noinline)) void CrashHere(volatile int* target) { *target = 42; }

struct UploadOutcome {
  int completed = -1;  // -1: not waited for, or the database could not be read
  int uploaded = -1;
};

// The handler this browser started ends when the browser does and cuts off an upload under way,
// so a browser that is to show its renderer's crash uploaded waits for the database to settle:
// the report is written before the renderer is ended, and leaves the pending list only to be
// uploaded, then completed.
UploadOutcome WaitForUploads(const std::wstring& database_path) {
  UploadOutcome outcome;
  std::unique_ptr<skorrel::CrashReportDatabase> database =
      skorrel::OpenCrashReportDatabase(base::FilePath(database_path), false);
  if (!database) return outcome;
  const int64_t deadline = base::TimeTicksNowMicroseconds() + 30 * 1000 * 1000;
  for (;;) {
    std::vector<skorrel::Report> pending, completed;
    if (database->ListPendingReports(&pending) != skorrel::DatabaseStatus::kOk ||
        database->ListCompletedReports(&completed) != skorrel::DatabaseStatus::kOk) {
      return outcome;
    }
    outcome.completed = static_cast<int>(completed.size());
    outcome.uploaded = static_cast<int>(
        std::count_if(completed.begin(), completed.end(), [](const skorrel::Report& r) { return r.uploaded; }));
    if (pending.empty() && !completed.empty()) return outcome;
    if (base::TimeTicksNowMicroseconds() > deadline) return outcome;
    ::Sleep(50);
  }
}

void SpawnRenderer(sandbox::SandboxBroker* broker) {
  static std::atomic<int> joined{0}, left{0};
  HANDLE left_event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  const sandbox::SandboxResult initialized =
      broker->Initialize(nullptr, std::make_unique<JobObserver>(&joined, &left, left_event));

  // Lives as long as the process, as a browser's crash client does.
  static std::optional<skorrel::SkorrelClient> crash_client;
  const std::wstring crash_db = GetEnv(L"OSTREL_STANDIN_CRASH_DB");
  bool handler_started = false;
  if (!crash_db.empty()) {
    crash_client.emplace();
    const std::string url = base::WideToUTF8(GetEnv(L"OSTREL_STANDIN_CRASH_URL"));
    std::map<std::string, std::string> annotations;
    if (!url.empty()) {
      annotations = {{"prod", "Harrowind"}, {"ver", base::WideToUTF8(ostrel::kVersionDirectory)}};
    }
    handler_started = crash_client->LaunchHandler(base::win::GetModulePath(nullptr), crash_db, L"", url, annotations,
                                                  {"--type=skorrel-handler"}, false, {});
    // The renderer inherits the environment and finds the pipe there.
    ::SetEnvironmentVariableW(L"OSTREL_STANDIN_CRASH_PIPE", crash_client->pipe_name().c_str());
  }

  std::unique_ptr<sandbox::SandboxPolicy> policy = broker->NewPolicy("renderer");
  sandbox::PolicyConfig* config = policy->Config();
  config->SetTokenLevels(sandbox::USER_LIMITED, sandbox::USER_LOCKDOWN);
  config->SetJob(sandbox::JobLevel::kLockdown, 0);
  const sandbox::SandboxResult desktop = broker->MakeAlternateDesktop(sandbox::DesktopKind::kAlternateDesktop);
  if (desktop == sandbox::SBOX_ALL_OK) config->SetDesktopKind(sandbox::DesktopKind::kAlternateDesktop);
  const std::wstring allow = GetEnv(L"OSTREL_STANDIN_ALLOW_READ");
  if (!allow.empty()) config->PermitFileAccess(sandbox::FileSemantics::kAllowReadonly, allow.c_str());
  // The renderer appends its own line to the report.
  const std::wstring report = GetEnv(L"OSTREL_STANDIN_REPORT");
  if (!report.empty()) config->PermitFileAccess(sandbox::FileSemantics::kAllowAny, report.c_str());

  const std::wstring exe = base::win::GetModulePath(nullptr);
  sandbox::TargetInfo target;
  DWORD win32_error = 0;
  const int64_t spawn_start = base::TimeTicksNowMicroseconds();
  const sandbox::SandboxResult result =
      broker->SpawnTarget(exe, L"\"" + exe + L"\" --type=renderer", std::move(policy), &win32_error, &target);
  const int64_t spawned_at = base::TimeTicksNowMicroseconds();
  int64_t ended_at = spawned_at;
  DWORD exit_code = 0;
  TokenPicture token;
  BOOL in_job = FALSE;
  if (result == sandbox::SBOX_ALL_OK) {
    // Seen from outside while it is still suspended.
    token = PictureOfToken(target.process);
    ::IsProcessInJob(target.process, nullptr, &in_job);
    ::ResumeThread(target.thread);
    ::WaitForSingleObject(target.process, 120000);
    ::GetExitCodeProcess(target.process, &exit_code);
    ended_at = base::TimeTicksNowMicroseconds();
    // The broker hears of the exit on its own thread.
    ::WaitForSingleObject(left_event, 30000);
    ::CloseHandle(target.thread);
    ::CloseHandle(target.process);
  }
  ::CloseHandle(left_event);
  UploadOutcome uploads;
  if (handler_started && !GetEnv(L"OSTREL_STANDIN_CRASH_URL").empty()) uploads = WaitForUploads(crash_db);
  const int64_t settled_at = base::TimeTicksNowMicroseconds();
  AppendReport("{\"spawned\":{\"pid\":" + std::to_string(target.process_id) + ",\"result\":" +
               std::to_string(result) + ",\"win32_error\":" + std::to_string(win32_error) +
               ",\"exit_code\":" + std::to_string(exit_code) + ",\"initialized\":" + std::to_string(initialized) +
               ",\"alternate_desktop\":" + std::to_string(desktop) + ",\"in_job\":" + Bool(in_job) +
               ",\"handler_started\":" + Bool(handler_started) +
               ",\"reports_completed\":" + std::to_string(uploads.completed) +
               ",\"reports_uploaded\":" + std::to_string(uploads.uploaded) +
               ",\"spawn_us\":" + std::to_string(spawned_at - spawn_start) +
               ",\"renderer_us\":" + std::to_string(ended_at - spawned_at) +
               ",\"upload_wait_us\":" + std::to_string(settled_at - ended_at) +
               ",\"privileges\":" + std::to_string(token.privileges) + ",\"deny_only_groups\":" +
               std::to_string(token.deny_only_groups) + ",\"groups\":" + std::to_string(token.groups) +
               ",\"kept_groups\":\"" + token.kept_groups + "\",\"user_deny_only\":" + Bool(token.user_deny_only) +
               ",\"joined\":" +
               std::to_string(joined.load()) + ",\"left\":" + std::to_string(left.load()) + "}}");
}

void RunRenderer(sandbox::SandboxTarget* target) {
  // Crash reporting first, as a child does before its own work: the pipe is opened by the child
  // itself (the handler takes the pipe's client as the process that registers), before the target
  // starts and its file calls may go to the broker.
  const std::wstring crash_pipe = GetEnv(L"OSTREL_STANDIN_CRASH_PIPE");
  const bool registered = !crash_pipe.empty() && RegisterWithHandler(crash_pipe);
  const DWORD registration_error = registered ? 0 : ::GetLastError();
  target->Start();
  target->DropPrivileges();
  const std::string allowed = OpenForReading(GetEnv(L"OSTREL_STANDIN_ALLOW_READ"));
  const std::string denied = OpenForReading(GetEnv(L"OSTREL_STANDIN_DENY_READ"));

  AppendReport("{\"renderer\":{\"pid\":" + std::to_string(::GetCurrentProcessId()) +
               ",\"dropped\":" + Bool(target->StateRecord()->state == 2) + ",\"allowed_read\":" + allowed +
               ",\"denied_read\":" + denied + ",\"tried\":" + TriedReads() + ",\"registered\":" + Bool(registered) +
               ",\"registration_error\":" + std::to_string(registration_error) + "}}");
  if (GetEnv(L"OSTREL_STANDIN_CRASH") == L"1") CrashHere(nullptr);
}

}  // namespace

extern "C" {

int OstrelMain(HINSTANCE instance, sandbox::SandboxInterfaceInfo* sandbox_info, int64_t entry_ticks,
               int64_t preread_before, int64_t preread_after) {
  const int64_t now = base::TimeTicksNowMicroseconds();
  const base::CommandLine command_line = base::CommandLine::FromString(::GetCommandLineW());
  const std::string type = command_line.GetSwitchValueAscii("type");
  // What the entry was handed is gathered for the tests only: a process without a report to
  // write pays no more than a small library's entry would.
  if (!GetEnv(L"OSTREL_STANDIN_REPORT").empty()) {
    ReportEntry(instance, sandbox_info, entry_ticks, preread_before, preread_after, now, type);
  }

  const std::wstring verifier_mode = GetEnv(L"OSTREL_STANDIN_VERIFIER");
  if (!verifier_mode.empty()) {
    ProvokeVerifier(verifier_mode);
    AppendReport("{\"verifier_survived\":" + Json(verifier_mode) + "}");
  }

  if (GetEnv(L"OSTREL_STANDIN_ALLOCATE") == L"oom") {
    ::AddVectoredExceptionHandler(1, &RecordOutOfMemory);
    g_sink = malloc(SIZE_MAX / 4);
    AppendReport("{\"oom_survived\":true}");
  }

  if (type.empty() && sandbox_info && sandbox_info->broker && GetEnv(L"OSTREL_STANDIN_SPAWN") == L"renderer") {
    SpawnRenderer(sandbox_info->broker);
  }
  if (type == "renderer" && sandbox_info && sandbox_info->target) RunRenderer(sandbox_info->target);

  const int64_t serve_ms = GetEnvInt(L"OSTREL_STANDIN_SERVE_MS", 0);
  if (type == "renderer" && sandbox_info && sandbox_info->target && serve_ms > 0) ::Sleep(static_cast<DWORD>(serve_ms));
  if (type.empty() && serve_ms > 0) {
    ServeRunningInstanceWindow(command_line.GetSwitchValue("user-data-dir"), static_cast<DWORD>(serve_ms));
  }
  return static_cast<int>(GetEnvInt(L"OSTREL_STANDIN_EXIT", 0));
}

void RelaunchOstrelBrowserWithNewCommandLineIfNeeded() { AppendReport("{\"relaunch\":true}"); }

// An orderly process exit detaches the library; TerminateProcess does not, which is how the
// report tells the two ends apart.
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, void*) {
  if (reason == DLL_PROCESS_DETACH) {
    AppendReport("{\"detach\":" + std::to_string(::GetCurrentProcessId()) + "}");
  }
  return TRUE;
}

}  // extern "C"
