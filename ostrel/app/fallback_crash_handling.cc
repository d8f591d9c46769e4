#include "ostrel/app/fallback_crash_handling.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/win/get_proc_address.h"
#include "base/win/scoped_handle.h"

namespace ostrel {

namespace {

constexpr char kTypeSwitch[] = "type";
constexpr char kFallbackHandlerType[] = "fallback-handler";
constexpr char kTestChildProcessSwitch[] = "test-child-process";
constexpr char kDatabaseSwitch[] = "database";
constexpr char kExceptionPointersSwitch[] = "exception-pointers";
constexpr char kProcessSwitch[] = "process";
constexpr wchar_t kThreadSwitchText[] = L" --thread=";
// Kind 4 of the prefetch arguments, "/prefetch:7".
constexpr int kFallbackPrefetchKind = 4;
constexpr size_t kThreadIdReserve = 32;
constexpr DWORD kSelfAccess = PROCESS_QUERY_INFORMATION | PROCESS_DUP_HANDLE | PROCESS_VM_READ | PROCESS_TERMINATE;

// Everything the filter touches, made before the crash so that the crashing thread allocates
// nothing. Lives until the process ends.
class FallbackLauncher {
 public:
  bool Initialize(const base::CommandLine& base_command_line) {
    self_.Set(::OpenProcess(kSelfAccess, TRUE, ::GetCurrentProcessId()));
    if (!self_.is_valid()) {
      PLOG(ERROR) << "OpenProcess";
      return false;
    }
    self_value_ = self_.get();
    first_crash_done_.Set(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!first_crash_done_.is_valid()) {
      PLOG(ERROR) << "CreateEvent";
      return false;
    }

    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attribute_list_buffer_.assign(size, 0);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_list_buffer_.data());
    if (size == 0 || !::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      PLOG(ERROR) << "InitializeProcThreadAttributeList";
      return false;
    }
    attribute_list_initialized_ = true;
    // The self handle is the only one the fallback inherits.
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &self_value_, sizeof(self_value_),
                                     nullptr, nullptr)) {
      PLOG(ERROR) << "UpdateProcThreadAttribute";
      return false;
    }
    startup_info_.StartupInfo.cb = sizeof(startup_info_);
    startup_info_.lpAttributeList = list;

    base::CommandLine command_line = base_command_line;
    command_line.AppendSwitch(kExceptionPointersSwitch,
                              std::to_string(reinterpret_cast<uintptr_t>(&exception_pointers_)));
    command_line.AppendSwitch(kProcessSwitch, std::to_string(reinterpret_cast<uintptr_t>(self_value_)));
    std::wstring text = command_line.ToCommandLineString() + kThreadSwitchText;
    thread_id_offset_ = text.size();
    text.append(kThreadIdReserve, L'\0');
    command_line_.assign(text.begin(), text.end());
    command_line_.push_back(L'\0');
    return true;
  }

  ~FallbackLauncher() {
    if (attribute_list_initialized_) {
      ::DeleteProcThreadAttributeList(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_list_buffer_.data()));
    }
  }

  // On the crashing thread. Only the first crashing thread starts a fallback: the command line
  // and the exception pointers are one set, and a second writer would pair one crash's thread
  // with another's record.
  LONG OnCrash(EXCEPTION_POINTERS* pointers) {
    if (crash_claimed_.exchange(true, std::memory_order_acq_rel)) {
      // The fallback of the first crash ends this process; until then this thread must not
      // return into the system's handling, which would end it first. The first crash may be
      // this very thread, faulting again inside the filter: hence the bound.
      ::WaitForSingleObject(first_crash_done_.get(), kFallbackWaitMilliseconds);
      return EXCEPTION_CONTINUE_SEARCH;
    }
    WriteDecimalForCrash(::GetCurrentThreadId(), &command_line_[thread_id_offset_]);
    if (pointers) exception_pointers_ = *pointers;
    PROCESS_INFORMATION info = {};
    if (::CreateProcessW(nullptr, command_line_.data(), nullptr, nullptr, TRUE, EXTENDED_STARTUPINFO_PRESENT,
                         nullptr, nullptr, &startup_info_.StartupInfo, &info)) {
      // Normally the fallback ends this process before the wait returns. A fallback that hangs
      // (its own locks are bounded, its dump writer is not) must not keep this process alive
      // for good: past the bound the system's own handling of the crash follows.
      ::WaitForSingleObject(info.hProcess, kFallbackWaitMilliseconds);
      ::CloseHandle(info.hThread);
      ::CloseHandle(info.hProcess);
    }
    ::SetEvent(first_crash_done_.get());
    return EXCEPTION_CONTINUE_SEARCH;
  }

  std::wstring CommandLineText() const { return std::wstring(command_line_.data(), command_line_.size() - 1); }

 private:
  EXCEPTION_POINTERS exception_pointers_ = {};
  STARTUPINFOEXW startup_info_ = {};
  std::vector<uint8_t> attribute_list_buffer_;
  bool attribute_list_initialized_ = false;
  std::vector<wchar_t> command_line_;
  size_t thread_id_offset_ = 0;
  base::win::ScopedHandle self_;
  HANDLE self_value_ = nullptr;
  std::atomic<bool> crash_claimed_{false};
  // Set when the first crash's filter gives up waiting for its fallback.
  base::win::ScopedHandle first_crash_done_;
};

FallbackLauncher* g_fallback_launcher = nullptr;

LONG WINAPI FallbackCrashFilter(EXCEPTION_POINTERS* pointers) {
  FallbackLauncher* launcher = g_fallback_launcher;
  return launcher ? launcher->OnCrash(pointers) : EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

static_assert(sizeof(STARTUPINFOEXW) == 112);

void WriteDecimalForCrash(DWORD value, wchar_t* buffer) {
  wchar_t digits[10];
  int count = 0;
  do {
    digits[count++] = static_cast<wchar_t>(L'0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = 0; i < count; ++i) buffer[i] = digits[count - 1 - i];
  buffer[count] = L'\0';
}

bool PrepareFallbackCrashHandling(const base::CommandLine& crash_handler_command_line) {
  CHECK(!g_fallback_launcher);
  base::CommandLine command_line{base::FilePath(crash_handler_command_line.argv()[0])};
  command_line.AppendSwitch(kTypeSwitch, kFallbackHandlerType);
  if (crash_handler_command_line.HasSwitch(kTestChildProcessSwitch)) {
    command_line.AppendSwitchWide(kTestChildProcessSwitch,
                                  crash_handler_command_line.GetSwitchValue(kTestChildProcessSwitch));
  }
  command_line.AppendArg(base::CommandLine::PrefetchArgumentFor(kFallbackPrefetchKind));

  const std::wstring database = crash_handler_command_line.GetSwitchValue(kDatabaseSwitch);
  if (database.empty()) return false;
  command_line.AppendSwitchWide(kDatabaseSwitch, database);

  auto launcher = std::make_unique<FallbackLauncher>();
  if (!launcher->Initialize(command_line)) return false;

  using SetFilterFunction = LPTOP_LEVEL_EXCEPTION_FILTER(WINAPI*)(LPTOP_LEVEL_EXCEPTION_FILTER);
  const auto set_filter =
      base::win::GetProcAddressAs<SetFilterFunction>(::GetModuleHandleW(L"kernel32.dll"), "SetUnhandledExceptionFilter");
  if (!set_filter) return false;
  // Never destroyed: a crash can come at any moment until the process has ended.
  g_fallback_launcher = launcher.release();
  set_filter(&FallbackCrashFilter);
  return true;
}

std::wstring PreparedFallbackCommandLineForTesting() {
  return g_fallback_launcher ? g_fallback_launcher->CommandLineText() : std::wstring();
}

}  // namespace ostrel
