/*
 * Sets up how a process ends on failure. An out-of-memory end raises one non-continuable exception
 * carrying the requested size and the page-file sizes; before that, a failing operator new or C
 * allocation first hands back the single emergency reservation and retries. An unresolvable
 * delay-loaded import ends the process with a fatal log naming the library, until
 * DisableDelayLoadFailureHook switches the hook off for good, and raw-log aborts go to fatal
 * logging. A reservation must exist before a failure for the retry to help.
 */
#include "ostrel/app/process_preparation.h"

#include <new.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string_view>

#include "absl/base/internal/raw_logging.h"
#include "base/logging.h"
#include "base/win/get_proc_address.h"

extern "C" PfnDliHook __pfnDliFailureHook2;

namespace ostrel {
namespace {

std::atomic<bool> g_delay_load_hook_disabled{false};
// At most one reservation is held; the atomic lets concurrent failing threads take it back only
// once.
std::atomic<void*> g_emergency_reservation{nullptr};

// True only when a reservation was held; the next failure then finds none and ends the process.
bool RetryAfterReleasingReservation() { return ReleaseEmergencyAddressSpace(); }

void OnNewFailure() {
  if (RetryAfterReleasingReservation()) return;  // operator new tries again
  EndProcessOutOfMemory(0);
}

int OnMallocFailure(size_t size) {
  if (RetryAfterReleasingReservation()) return 1;  // the allocation is retried
  EndProcessOutOfMemory(size);
}

// Keeps the failing library's name in this frame, where a crash dump shows it, and ends the
// process.
[[noreturn]] __attribute__((noinline)) void CrashForDelayLoadFailure(const char* dll_name) {
  char name[256] = {};
  // Copying at most 255 bytes into the zeroed buffer keeps it terminated even for a longer name.
  if (dll_name) strncpy(name, dll_name, sizeof(name) - 1);
  // The empty asm takes the buffer as an input, so the compiler cannot drop the copy as unused.
  asm volatile("" : : "r"(name) : "memory");
  LOG(FATAL) << "Delay-loaded import from " << name << " could not be resolved";
  __builtin_unreachable();
}

void RawLogAbortHook(const char* file, int line, const char* buf_start, const char* prefix_end,
                     const char* buf_end) {
  const char* message = prefix_end ? prefix_end : buf_start;
  std::string_view text = message && buf_end && buf_end >= message ? std::string_view(message, buf_end - message)
                                                                   : std::string_view();
  while (!text.empty() && (text.back() == '\0' || text.back() == '\n')) text.remove_suffix(1);
  ::logging::LogMessage(file, line, ::logging::LOGGING_FATAL).stream() << "NOTREACHED hit. " << text;
}

}  // namespace

[[noreturn]] void EndProcessOutOfMemory(size_t size) {
  MEMORYSTATUSEX status = {};
  status.dwLength = sizeof(status);
  const bool have_status = ::GlobalMemoryStatusEx(&status);
  const ULONG_PTR parameters[3] = {
      static_cast<ULONG_PTR>(size),
      have_status ? static_cast<ULONG_PTR>(status.ullTotalPageFile) : ~ULONG_PTR{0},
      have_status ? static_cast<ULONG_PTR>(status.ullAvailPageFile) : ~ULONG_PTR{0},
  };
  ::RaiseException(kOutOfMemoryExceptionCode, EXCEPTION_NONCONTINUABLE, 3, parameters);
  // A non-continuable exception that comes back was handled by someone who may not do that.
  ::TerminateProcess(::GetCurrentProcess(), kOutOfMemoryExceptionCode);
  __builtin_unreachable();
}

void InstallOutOfMemoryHandling() {
  std::set_new_handler(&OnNewFailure);
  // The C runtime exports these under their C++ names only.
  HMODULE crt = ::GetModuleHandleW(L"msvcrt.dll");
  // Without msvcrt, only operator new failures are covered.
  if (!crt) return;
  using SetNewHandlerFunction = _PNH(__cdecl*)(_PNH);
  using SetNewModeFunction = int(__cdecl*)(int);
  auto set_new_handler =
      base::win::GetProcAddressAs<SetNewHandlerFunction>(crt, "?_set_new_handler@@YAP6AH_K@ZP6AH0@Z@Z");
  auto set_new_mode = base::win::GetProcAddressAs<SetNewModeFunction>(crt, "?_set_new_mode@@YAHH@Z");
  if (set_new_handler) set_new_handler(&OnMallocFailure);
  // Mode 1 sends malloc failures to the handler set above, as operator new failures are.
  if (set_new_mode) set_new_mode(1);
}

bool ReserveEmergencyAddressSpace(size_t size) {
  void* reservation = ::VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
  if (!reservation) return false;
  void* expected = nullptr;
  // A second reservation made while one is held is freed at once, yet the call still reports true:
  // reserving 64 MiB twice leaves one 64 MiB block.
  if (!g_emergency_reservation.compare_exchange_strong(expected, reservation)) {
    ::VirtualFree(reservation, 0, MEM_RELEASE);
  }
  return true;
}

bool ReleaseEmergencyAddressSpace() {
  void* reservation = g_emergency_reservation.exchange(nullptr);
  if (!reservation) return false;
  ::VirtualFree(reservation, 0, MEM_RELEASE);
  return true;
}

void DisableDelayLoadFailureHook() { g_delay_load_hook_disabled.store(true, std::memory_order_relaxed); }

void InstallDelayLoadFailureHook() { __pfnDliFailureHook2 = &DelayLoadFailureHook; }

FARPROC WINAPI DelayLoadFailureHook(unsigned notify, PDelayLoadInfo info) {
  if (g_delay_load_hook_disabled.load(std::memory_order_relaxed)) return nullptr;
  // For other notifications, a nullptr from this hook leaves the helper to its default handling.
  if (notify != dliFailLoadLib && notify != dliFailGetProc) return nullptr;
  // Delay loads that failed for lack of commit charge end as out of memory with size 0.
  if (info && info->dwLastError == ERROR_COMMITMENT_LIMIT) EndProcessOutOfMemory(0);
  CrashForDelayLoadFailure(info ? info->szDll : nullptr);
}

void RegisterRawLogAbortHook() {
  // Takes effect only when no hook is registered yet.
  absl::raw_logging_internal::RegisterAbortHook(&RawLogAbortHook);
}

}  // namespace ostrel
