/*
 * Resolves a fixed set of ntdll and kernel32 entry points by name and serves one shared table of
 * them, and reads another process's memory for TargetReader. GetSystemFunctions fills the table on
 * its first call through LookUpAll, and every later call returns that same object.
 * CetUserStateEnabled is built on the table, and ReadProcessMemoryReader sorts ReadProcessMemory's
 * outcome into complete, partial and failed reads.
 */
#include "skorrel/snapshot/system_functions.h"

#include "base/win/get_proc_address.h"

namespace skorrel::internal {
namespace {

// Converts the address to the pointer type of the member being filled, so each call takes its
// signature from the struct declaration.
template <class Function>
void Lookup(HMODULE module, const char* name, Function* function) {
  *function = base::win::GetProcAddressAs<Function>(module, name);
}

SystemFunctions LookUpAll() {
  // Value-initialized, so every pointer starts null before its lookup runs.
  SystemFunctions functions = {};
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  Lookup(ntdll, "NtSuspendProcess", &functions.NtSuspendProcess);
  Lookup(ntdll, "NtResumeProcess", &functions.NtResumeProcess);
  Lookup(ntdll, "NtQueryInformationProcess", &functions.NtQueryInformationProcess);
  Lookup(ntdll, "NtQuerySystemInformation", &functions.NtQuerySystemInformation);
  Lookup(ntdll, "NtQueryObject", &functions.NtQueryObject);
  Lookup(ntdll, "NtOpenThread", &functions.NtOpenThread);
  Lookup(ntdll, "NtQueryInformationThread", &functions.NtQueryInformationThread);
  Lookup(ntdll, "RtlGetUnloadEventTraceEx", &functions.RtlGetUnloadEventTraceEx);
  Lookup(ntdll, "NtPowerInformation", &functions.NtPowerInformation);
  const HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
  Lookup(kernel32, "IsWow64Process", &functions.IsWow64Process);
  Lookup(kernel32, "GetThreadDescription", &functions.GetThreadDescription);
  Lookup(kernel32, "GetEnabledXStateFeatures", &functions.GetEnabledXStateFeatures);
  Lookup(kernel32, "InitializeContext2", &functions.InitializeContext2);
  Lookup(kernel32, "SetXStateFeaturesMask", &functions.SetXStateFeaturesMask);
  Lookup(kernel32, "GetThreadContext", &functions.GetThreadContext);
  Lookup(kernel32, "Wow64GetThreadContext", &functions.Wow64GetThreadContext);
  Lookup(kernel32, "LocateXStateFeature", &functions.LocateXStateFeature);
  return functions;
}

}  // namespace

const SystemFunctions& GetSystemFunctions() {
  // A function-local static is initialized exactly once, even with concurrent first callers, so
  // the lookups run on first use and not at load time.
  static const SystemFunctions functions = LookUpAll();
  return functions;
}

bool CetUserStateEnabled() {
  const SystemFunctions& functions = GetSystemFunctions();
  // The pointer is tested before the call; the result is whether bit 11 (mask 0x800) is among the
  // enabled extended-state features.
  return functions.GetEnabledXStateFeatures && (functions.GetEnabledXStateFeatures() & kXStateMaskCetUser) != 0;
}

// bytes_read receives ReadProcessMemory's copied count on every outcome, including failure.
RawRead ReadProcessMemoryReader::ReadRaw(WinVMAddress address, size_t size, void* buffer, size_t* bytes_read) const {
  SIZE_T copied = 0;
  const BOOL ok = ::ReadProcessMemory(process_, reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), buffer,
                                      size, &copied);
  *bytes_read = copied;
  if (ok) return RawRead::kComplete;
  // GetLastError is read straight after the failed call, before anything can overwrite it;
  // ERROR_PARTIAL_COPY means only part of the range was readable, and bytes_read then tells the
  // caller how much.
  return ::GetLastError() == ERROR_PARTIAL_COPY ? RawRead::kPartialCopy : RawRead::kFailed;
}

}  // namespace skorrel::internal
