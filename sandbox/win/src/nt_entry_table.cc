/*
 * Resolves each ntdll function the table holds into g_nt_entry_points, once per process, stopping
 * the process if any is missing.
 */
#include "sandbox/win/src/nt_entry_table.h"

#include "base/logging.h"
#include "base/win/get_proc_address.h"

namespace sandbox {

// Zero-initialised, so filled reads 0 until FillNtEntryTable finishes; the alignment keeps every
// 8-byte slot on an 8-byte boundary.
alignas(8) NtEntryTable g_nt_entry_points = {};

void FillNtEntryTable() {
  // A filled table is left as it is, so repeated calls cost one check.
  if (g_nt_entry_points.filled) return;
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  CHECK(ntdll);
  // Slots are resolved into a local copy with filled set last, and the global is written in one
  // assignment only after every slot resolved.
  NtEntryTable table = {};
  // The pointer type comes from the slot, so each export is cast to its declared signature; a
  // missing export is fatal.
  auto resolve = [ntdll](auto& slot, const char* name) {
    slot = base::win::GetProcAddressAs<std::remove_reference_t<decltype(slot)>>(ntdll, name);
    CHECK(slot);
  };
  resolve(table.NtAllocateVirtualMemory, "NtAllocateVirtualMemory");
  resolve(table.NtCreateFile, "NtCreateFile");
  resolve(table.NtCreateSection, "NtCreateSection");
  resolve(table.NtClose, "NtClose");
  resolve(table.NtDuplicateObject, "NtDuplicateObject");
  resolve(table.NtFreeVirtualMemory, "NtFreeVirtualMemory");
  resolve(table.NtMapViewOfSection, "NtMapViewOfSection");
  resolve(table.NtOpenThread, "NtOpenThread");
  resolve(table.NtOpenProcessTokenEx, "NtOpenProcessTokenEx");
  resolve(table.NtProtectVirtualMemory, "NtProtectVirtualMemory");
  resolve(table.NtQueryAttributesFile, "NtQueryAttributesFile");
  resolve(table.NtQueryFullAttributesFile, "NtQueryFullAttributesFile");
  resolve(table.NtQueryInformationProcess, "NtQueryInformationProcess");
  resolve(table.NtQueryObject, "NtQueryObject");
  resolve(table.NtQuerySection, "NtQuerySection");
  resolve(table.NtQueryVirtualMemory, "NtQueryVirtualMemory");
  resolve(table.NtSetInformationFile, "NtSetInformationFile");
  resolve(table.NtSignalAndWaitForSingleObject, "NtSignalAndWaitForSingleObject");
  resolve(table.NtUnmapViewOfSection, "NtUnmapViewOfSection");
  resolve(table.NtWaitForSingleObject, "NtWaitForSingleObject");
  resolve(table.RtlAllocateHeap, "RtlAllocateHeap");
  resolve(table.RtlAnsiStringToUnicodeString, "RtlAnsiStringToUnicodeString");
  resolve(table.RtlCompareUnicodeString, "RtlCompareUnicodeString");
  resolve(table.RtlCreateHeap, "RtlCreateHeap");
  resolve(table.RtlDestroyHeap, "RtlDestroyHeap");
  resolve(table.RtlFreeHeap, "RtlFreeHeap");
  resolve(table.RtlNtStatusToDosError, "RtlNtStatusToDosError");
  // These C runtime functions are taken from ntdll's own exports, not from a runtime library.
  resolve(table._strnicmp, "_strnicmp");
  resolve(table.strlen, "strlen");
  resolve(table.wcslen, "wcslen");
  resolve(table.memcpy, "memcpy");
  table.filled = 1;
  g_nt_entry_points = table;
}

}  // namespace sandbox
