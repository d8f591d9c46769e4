// Starts a handler for itself with the client, then ends in the way the test asks for.
//   skorrel_client_program MODE HANDLER DATABASE [EXTRA_ARGUMENT...]
// MODE: exit | exit=CODE (ends with CODE, decimal or 0x-hex) | crash | async-crash | abort |
//       heap-corruption | two-thread-crash | loader-lock |
//       retry-async-crash (a first start with a handler that does not exist, then async-crash) |
//       dump-and-exit (two dumps without a crash, then exit 0) |
//       exit-on-event=NAME (exit 0 once the named event, which it creates, is set; 8 when that
//       does not happen within a minute)
// Exit codes of its own: 2 bad usage, 5 the handler did not start, 6 the crash came back, 7 a
// dump without a crash failed.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "base/strings/utf.h"
#include "skorrel/client/skorrel_client_win.h"

namespace {

// Read at run time, so the compiler cannot see (and drop) the faulting store.
volatile uintptr_t g_bad_address = 0;

void Crash() { *reinterpret_cast<volatile int*>(g_bad_address) = 1; }

LONG WINAPI ExitWithSixFilter(EXCEPTION_POINTERS*) {
  ::TerminateProcess(::GetCurrentProcess(), 6);
  return EXCEPTION_CONTINUE_SEARCH;
}

DWORD WINAPI CrashThread(void* start) {
  ::WaitForSingleObject(static_cast<HANDLE>(start), INFINITE);
  Crash();
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t* argv[]) {
  if (argc < 4) return 2;
  const std::wstring mode = argv[1];
  std::vector<std::string> extra;
  for (int i = 4; i < argc; ++i) extra.push_back(base::WideToUTF8(argv[i]));

  if (mode == L"loader-lock") {
    // Starting a handler while holding the loader lock (as from DllMain) is refused.
    const uint8_t* peb = nullptr;
    asm("movq %%gs:0x60, %0" : "=r"(peb));
    ::EnterCriticalSection(*reinterpret_cast<CRITICAL_SECTION* const*>(peb + 0x110));
  }

  skorrel::SkorrelClient client;
  if (mode == L"retry-async-crash") {
    if (client.LaunchHandler(std::wstring(argv[3]) + L"\\missing.exe", argv[3], L"", "", {}, extra, false, {})) {
      return 2;
    }
  }
  const bool asynchronous = mode == L"async-crash" || mode == L"retry-async-crash";
  const bool launched = client.LaunchHandler(argv[2], argv[3], L"", "", {{"prod", "test"}}, extra, asynchronous, {});
  if (mode == L"exit") return launched ? 0 : 5;
  if (mode == L"dump-and-exit") {
    if (!launched) return 5;
    for (int i = 0; i < 2; ++i) {
      CONTEXT context;
      ::RtlCaptureContext(&context);
      if (!skorrel::SkorrelClient::DumpWithoutCrash(context)) return 7;
    }
    return 0;
  }
  if (mode.rfind(L"exit-on-event=", 0) == 0) {
    if (!launched) return 5;
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, mode.c_str() + 14);
    return event && ::WaitForSingleObject(event, 60000) == WAIT_OBJECT_0 ? 0 : 8;
  }
  if (mode.rfind(L"exit=", 0) == 0) {
    if (!launched) return 5;
    ::ExitProcess(static_cast<UINT>(std::wcstoul(mode.c_str() + 5, nullptr, 0)));
  }
  if (mode == L"crash" || mode == L"async-crash" || mode == L"retry-async-crash") {
    // Without a handler this crash ends the process with the client's own code.
    Crash();
  } else if (mode == L"abort") {
    std::abort();
  } else if (mode == L"heap-corruption") {
    // The unhandled-exception filter never sees heap corruption; only the vectored handler
    // can catch it, so a filter that would give another code is installed over the client's.
    ::SetUnhandledExceptionFilter(&ExitWithSixFilter);
    ::RaiseException(0xC0000374, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  } else if (mode == L"two-thread-crash") {
    HANDLE start = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE threads[2];
    for (HANDLE& thread : threads) thread = ::CreateThread(nullptr, 0, &CrashThread, start, 0, nullptr);
    ::SetEvent(start);
    ::WaitForMultipleObjects(2, threads, TRUE, INFINITE);
  } else {
    return 2;
  }
  return 6;
}
