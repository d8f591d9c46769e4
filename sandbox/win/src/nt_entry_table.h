/*
 * Declares one pointer type per ntdll function the sandbox calls, the NtEntryTable holding them,
 * and the global instance with its filler. The table is a flat block of 8-byte words: a filled
 * marker followed by 31 function pointers, whose order is the layout a child reads. The
 * static_asserts pin the total at 256 bytes and memcpy at the last slot, so adding, removing or
 * moving a slot breaks the build instead of the layout shared with a child. FillNtEntryTable must
 * run before any slot is read, since the global starts zeroed.
 */
#ifndef SANDBOX_WIN_SRC_NT_ENTRY_TABLE_H_
#define SANDBOX_WIN_SRC_NT_ENTRY_TABLE_H_

// The system library functions sandbox code may call inside a child, looked up once per process.
// A broker copies its own table into a child at the same address before the child runs, so code
// that runs before the child's runtime is ready needs no lookup of its own.

#include <windows.h>
#include <winternl.h>

#include <cstddef>
#include <cstdint>

namespace sandbox {

using NtAllocateVirtualMemoryFunction = NTSTATUS(NTAPI*)(HANDLE, PVOID*, ULONG_PTR, PSIZE_T, ULONG, ULONG);
using NtCreateFileFunction = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK,
                                              PLARGE_INTEGER, ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
using NtCreateSectionFunction = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PLARGE_INTEGER, ULONG,
                                                 ULONG, HANDLE);
using NtCloseFunction = NTSTATUS(NTAPI*)(HANDLE);
using NtDuplicateObjectFunction = NTSTATUS(NTAPI*)(HANDLE, HANDLE, HANDLE, PHANDLE, ACCESS_MASK, ULONG, ULONG);
using NtFreeVirtualMemoryFunction = NTSTATUS(NTAPI*)(HANDLE, PVOID*, PSIZE_T, ULONG);
using NtMapViewOfSectionFunction = NTSTATUS(NTAPI*)(HANDLE, HANDLE, PVOID*, ULONG_PTR, SIZE_T, PLARGE_INTEGER,
                                                    PSIZE_T, DWORD, ULONG, ULONG);
using NtOpenThreadFunction = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, CLIENT_ID*);
using NtOpenProcessTokenExFunction = NTSTATUS(NTAPI*)(HANDLE, ACCESS_MASK, ULONG, PHANDLE);
using NtProtectVirtualMemoryFunction = NTSTATUS(NTAPI*)(HANDLE, PVOID*, PSIZE_T, ULONG, PULONG);
using NtQueryAttributesFileFunction = NTSTATUS(NTAPI*)(POBJECT_ATTRIBUTES, PVOID);
using NtQueryFullAttributesFileFunction = NTSTATUS(NTAPI*)(POBJECT_ATTRIBUTES, PVOID);
using NtQueryInformationProcessFunction = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
using NtQueryObjectFunction = NTSTATUS(NTAPI*)(HANDLE, OBJECT_INFORMATION_CLASS, PVOID, ULONG, PULONG);
using NtQuerySectionFunction = NTSTATUS(NTAPI*)(HANDLE, ULONG, PVOID, SIZE_T, PSIZE_T);
using NtQueryVirtualMemoryFunction = NTSTATUS(NTAPI*)(HANDLE, PVOID, ULONG, PVOID, SIZE_T, PSIZE_T);
using NtSetInformationFileFunction = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);
using NtSignalAndWaitForSingleObjectFunction = NTSTATUS(NTAPI*)(HANDLE, HANDLE, BOOLEAN, PLARGE_INTEGER);
using NtUnmapViewOfSectionFunction = NTSTATUS(NTAPI*)(HANDLE, PVOID);
using NtWaitForSingleObjectFunction = NTSTATUS(NTAPI*)(HANDLE, BOOLEAN, PLARGE_INTEGER);
using RtlAllocateHeapFunction = PVOID(NTAPI*)(PVOID, ULONG, SIZE_T);
using RtlAnsiStringToUnicodeStringFunction = NTSTATUS(NTAPI*)(PUNICODE_STRING, PCANSI_STRING, BOOLEAN);
using RtlCompareUnicodeStringFunction = LONG(NTAPI*)(PCUNICODE_STRING, PCUNICODE_STRING, BOOLEAN);
using RtlCreateHeapFunction = PVOID(NTAPI*)(ULONG, PVOID, SIZE_T, SIZE_T, PVOID, PVOID);
using RtlDestroyHeapFunction = PVOID(NTAPI*)(PVOID);
using RtlFreeHeapFunction = BOOLEAN(NTAPI*)(PVOID, ULONG, PVOID);
using RtlNtStatusToDosErrorFunction = ULONG(NTAPI*)(NTSTATUS);
using StrnicmpFunction = int(__cdecl*)(const char*, const char*, size_t);
using StrlenFunction = size_t(__cdecl*)(const char*);
using WcslenFunction = size_t(__cdecl*)(const wchar_t*);
using MemcpyFunction = void*(__cdecl*)(void*, const void*, size_t);

// Field order is the layout: every entry is 8 bytes in a 64-bit build, and the asserts below fix
// the offsets.
struct NtEntryTable {
  // Nonzero once every pointer is set; a 64-bit word so that the first pointer starts at offset 8.
  uint64_t filled;
  NtAllocateVirtualMemoryFunction NtAllocateVirtualMemory;
  NtCreateFileFunction NtCreateFile;
  NtCreateSectionFunction NtCreateSection;
  NtCloseFunction NtClose;
  NtDuplicateObjectFunction NtDuplicateObject;
  NtFreeVirtualMemoryFunction NtFreeVirtualMemory;
  NtMapViewOfSectionFunction NtMapViewOfSection;
  NtOpenThreadFunction NtOpenThread;
  NtOpenProcessTokenExFunction NtOpenProcessTokenEx;
  NtProtectVirtualMemoryFunction NtProtectVirtualMemory;
  NtQueryAttributesFileFunction NtQueryAttributesFile;
  NtQueryFullAttributesFileFunction NtQueryFullAttributesFile;
  NtQueryInformationProcessFunction NtQueryInformationProcess;
  NtQueryObjectFunction NtQueryObject;
  NtQuerySectionFunction NtQuerySection;
  NtQueryVirtualMemoryFunction NtQueryVirtualMemory;
  NtSetInformationFileFunction NtSetInformationFile;
  NtSignalAndWaitForSingleObjectFunction NtSignalAndWaitForSingleObject;
  NtUnmapViewOfSectionFunction NtUnmapViewOfSection;
  NtWaitForSingleObjectFunction NtWaitForSingleObject;
  RtlAllocateHeapFunction RtlAllocateHeap;
  RtlAnsiStringToUnicodeStringFunction RtlAnsiStringToUnicodeString;
  RtlCompareUnicodeStringFunction RtlCompareUnicodeString;
  RtlCreateHeapFunction RtlCreateHeap;
  RtlDestroyHeapFunction RtlDestroyHeap;
  RtlFreeHeapFunction RtlFreeHeap;
  RtlNtStatusToDosErrorFunction RtlNtStatusToDosError;
  // The member names match the ntdll export names FillNtEntryTable looks up; these use __cdecl
  // rather than NTAPI.
  StrnicmpFunction _strnicmp;
  StrlenFunction strlen;
  WcslenFunction wcslen;
  MemcpyFunction memcpy;
};
// One marker word plus 31 pointers of 8 bytes each gives 256, so this holds only where pointers
// are 8 bytes.
static_assert(sizeof(NtEntryTable) == 32 * 8);
// The size a child expects, stated as its own bound although the line above already implies it.
static_assert(sizeof(NtEntryTable) <= 256);
// memcpy must be the last slot, at 248 = 31 × 8; appending after it or reordering so it moves
// fails here.
static_assert(offsetof(NtEntryTable, memcpy) == 31 * 8);

// The process's table, 256 bytes as a child expects.
extern NtEntryTable g_nt_entry_points;

// Fills g_nt_entry_points from the system library once; a missing function is fatal.
void FillNtEntryTable();

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_NT_ENTRY_TABLE_H_
