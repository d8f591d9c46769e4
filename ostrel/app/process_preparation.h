#ifndef OSTREL_APP_PROCESS_PREPARATION_H_
#define OSTREL_APP_PROCESS_PREPARATION_H_

#include <windows.h>
#include <delayimp.h>

#include <cstddef>
#include <cstdint>

namespace ostrel {

// The exception code of an out-of-memory end, with three parameters: the requested size and the
// total and available page-file sizes (both ~0 when unknown).
inline constexpr DWORD kOutOfMemoryExceptionCode = 0xE0000008;

// Raises the out-of-memory exception; it cannot be continued.
[[noreturn]] void EndProcessOutOfMemory(size_t size);

// Makes allocation failures (operator new and the C allocation functions alike) first give back
// the emergency reservation and retry, then end the process as out of memory.
void InstallOutOfMemoryHandling();

// Sets aside `size` bytes of address space that an allocation failure hands back once, so
// the failure path itself still has room. False when the reservation cannot be made.
bool ReserveEmergencyAddressSpace(size_t size);
// Gives the reservation back; false when none is held.
bool ReleaseEmergencyAddressSpace();

// In the browser process delay-load failures are left to the main library's own handling.
void DisableDelayLoadFailureHook();
// Installs the hook for delay-loaded imports that cannot be resolved.
void InstallDelayLoadFailureHook();
FARPROC WINAPI DelayLoadFailureHook(unsigned notify, PDelayLoadInfo info);

// Makes fatal raw log messages go through the process's own fatal logging.
void RegisterRawLogAbortHook();

}  // namespace ostrel

#endif  // OSTREL_APP_PROCESS_PREPARATION_H_
