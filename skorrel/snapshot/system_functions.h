#ifndef SKORREL_SNAPSHOT_SYSTEM_FUNCTIONS_H_
#define SKORREL_SNAPSHOT_SYSTEM_FUNCTIONS_H_

#include <windows.h>

#include <cstdint>

#include "skorrel/snapshot/target_decoders.h"

namespace skorrel::internal {

using NtStatus = LONG;

constexpr NtStatus kStatusInfoLengthMismatch = static_cast<NtStatus>(0xC0000004);
constexpr NtStatus kStatusBufferTooSmall = static_cast<NtStatus>(0xC0000023);
constexpr NtStatus kStatusProcessIsTerminating = static_cast<NtStatus>(0xC000010A);

inline bool NtSuccess(NtStatus status) { return status >= 0; }

// The ntdll and kernel32 functions the readers call, looked up by name once per process (the
// first call of SystemFunctions() does it, safely from any thread). A member is null when this
// system does not have the function; callers test before calling.
struct SystemFunctions {
  NtStatus(WINAPI* NtSuspendProcess)(HANDLE process);
  NtStatus(WINAPI* NtResumeProcess)(HANDLE process);
  NtStatus(WINAPI* NtQueryInformationProcess)(HANDLE process, ULONG information_class, void* information,
                                              ULONG length, ULONG* return_length);
  NtStatus(WINAPI* NtQuerySystemInformation)(ULONG information_class, void* information, ULONG length,
                                             ULONG* return_length);
  NtStatus(WINAPI* NtQueryObject)(HANDLE handle, ULONG information_class, void* information, ULONG length,
                                  ULONG* return_length);
  NtStatus(WINAPI* NtOpenThread)(HANDLE* thread, ACCESS_MASK access, void* object_attributes, void* client_id);
  NtStatus(WINAPI* NtQueryInformationThread)(HANDLE thread, ULONG information_class, void* information,
                                             ULONG length, ULONG* return_length);

  BOOL(WINAPI* IsWow64Process)(HANDLE process, BOOL* wow64);
  HRESULT(WINAPI* GetThreadDescription)(HANDLE thread, PWSTR* description);
  DWORD64(WINAPI* GetEnabledXStateFeatures)();
  BOOL(WINAPI* InitializeContext2)(void* buffer, DWORD context_flags, CONTEXT** context, DWORD* context_length,
                                   ULONG64 xstate_compaction_mask);
  BOOL(WINAPI* SetXStateFeaturesMask)(CONTEXT* context, DWORD64 feature_mask);
  BOOL(WINAPI* GetThreadContext)(HANDLE thread, CONTEXT* context);
  BOOL(WINAPI* Wow64GetThreadContext)(HANDLE thread, WOW64_CONTEXT* context);
  void*(WINAPI* LocateXStateFeature)(CONTEXT* context, DWORD feature_id, DWORD* length);
  void(NTAPI* RtlGetUnloadEventTraceEx)(ULONG** element_size, ULONG** element_count, void** event_trace);
  NtStatus(WINAPI* NtPowerInformation)(ULONG information_level, void* input, ULONG input_length, void* output,
                                       ULONG output_length);
};

const SystemFunctions& GetSystemFunctions();

// The extended-state feature of the CET user state (shadow stack pointer and its control MSR).
constexpr DWORD kXStateFeatureCetUser = 11;
constexpr DWORD64 kXStateMaskCetUser = 1ull << kXStateFeatureCetUser;

// Whether this system saves the CET user state with thread contexts.
bool CetUserStateEnabled();

// Target memory through ReadProcessMemory.
class ReadProcessMemoryReader final : public TargetReader {
 public:
  // `process` needs read access and must outlive this object.
  explicit ReadProcessMemoryReader(HANDLE process) : process_(process) {}
  RawRead ReadRaw(WinVMAddress address, size_t size, void* buffer, size_t* bytes_read) const override;

 private:
  HANDLE process_;
};

}  // namespace skorrel::internal

#endif  // SKORREL_SNAPSHOT_SYSTEM_FUNCTIONS_H_
