// Started by the process preparation tests: prepares itself the way the launcher does, then
// runs one failure scenario, which must end the process.
//   preparation_probe <scenario> <result file>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "absl/base/internal/raw_logging.h"
#include "base/logging.h"
#include "ostrel/app/message_only_window.h"
#include "ostrel/app/process_preparation.h"

// Imported through delay-import libraries that cannot be resolved at run time.
extern "C" __declspec(dllimport) int AbsentHelperFunction();
extern "C" __declspec(dllimport) int HarrowindAbsentKernelFunction();

namespace {

const wchar_t* g_result_path = nullptr;

// Writes the out-of-memory exception's flags and parameters for the test to read.
LONG CALLBACK RecordOutOfMemory(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
  if (record->ExceptionCode != ostrel::kOutOfMemoryExceptionCode) return EXCEPTION_CONTINUE_SEARCH;
  std::string text = std::to_string(record->ExceptionFlags) + " " + std::to_string(record->NumberParameters);
  for (DWORD i = 0; i < record->NumberParameters && i < 3; ++i) {
    text += " " + std::to_string(record->ExceptionInformation[i]);
  }
  // Whether the failure path gave the emergency reservation back before giving up.
  text += ostrel::ReleaseEmergencyAddressSpace() ? " reservation-kept" : " reservation-released";
  HANDLE file = ::CreateFileW(g_result_path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::CloseHandle(file);
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  const std::wstring scenario = argv[1];
  g_result_path = argv[2];
  logging::LogSettings settings;
  settings.logging_dest = logging::LOG_TO_STDERR;
  logging::ConfigureLogging(settings);
  ::AddVectoredExceptionHandler(1, &RecordOutOfMemory);
  ostrel::InstallDelayLoadFailureHook();
  ostrel::InstallOutOfMemoryHandling();
  ostrel::RegisterRawLogAbortHook();

  if (scenario == L"terminate") ostrel::EndProcessOutOfMemory(12345);
  if (scenario == L"new") {
    static volatile size_t huge = SIZE_MAX / 8;
    char* volatile block = new char[huge];
    block[0] = 1;
  }
  if (scenario == L"malloc-after-reservation") {
    // The first failure gives the reservation back and retries; the second ends the process.
    if (!ostrel::ReserveEmergencyAddressSpace(64 << 20)) return 3;
    static volatile size_t huge = SIZE_MAX / 8;
    void* volatile block = malloc(huge);
    std::printf("survived %p\n", block);
  }
  if (scenario == L"delay-load-commitment" || scenario == L"delay-load-missing") {
    DelayLoadInfo info = {};
    info.cb = sizeof(info);
    info.szDll = "missing_helper.dll";
    info.dwLastError = scenario == L"delay-load-commitment" ? ERROR_COMMITMENT_LIMIT : ERROR_MOD_NOT_FOUND;
    ostrel::DelayLoadFailureHook(dliFailLoadLib, &info);
  }
  // Calls that go through the delay-load helper, which fails to resolve them.
  if (scenario == L"browser-delay-import-absent-library") ostrel::DisableDelayLoadFailureHook();
  if (scenario == L"delay-import-absent-library" || scenario == L"browser-delay-import-absent-library") {
    std::printf("resolved %d\n", AbsentHelperFunction());
  }
  if (scenario == L"delay-import-absent-function") std::printf("resolved %d\n", HarrowindAbsentKernelFunction());
  if (scenario == L"raw-log-fatal") ABSL_RAW_LOG(FATAL, "raw failure %d", 42);
  if (scenario == L"window-class-taken") {
    // The class name is already registered for this module, so the first window cannot register it.
    WNDCLASSEXW window_class = {};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = &::DefWindowProcW;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.lpszClassName = ostrel::kMessageOnlyWindowClass;
    if (!::RegisterClassExW(&window_class)) return 3;
    ostrel::MessageOnlyWindow window;
    window.Create([](UINT, WPARAM, LPARAM, LRESULT*) { return false; });
  }
  return 1;  // the scenario did not end the process
}
