#ifndef SANDBOX_WIN_SRC_INTERCEPTORS_H_
#define SANDBOX_WIN_SRC_INTERCEPTORS_H_

// The child's replacements of the file system calls. Each lets the unhooked function try first;
// only when that is refused and the child's copy of the rules says the broker would allow it
// does the call travel to the broker. They run on any thread, possibly before the runtime is
// ready: the system is reached only through g_nt_entry_points and memory only through a private
// heap.

#include <windows.h>
#include <winternl.h>

#include <cstdint>

namespace sandbox {

// Test setting, written by a broker into a child: when 1 in a sandboxed child, the file
// interceptors skip their first, direct try and act as if the system had refused it. Under a
// system that does not enforce restricted tokens on files, this is the only way a test reaches
// the broker path. Zero everywhere else.
extern uint32_t g_shared_test_file_first_try_refused;

NTSTATUS NTAPI TargetNtCreateFile(PHANDLE file, ACCESS_MASK access, POBJECT_ATTRIBUTES object, PIO_STATUS_BLOCK io,
                                  PLARGE_INTEGER allocation, ULONG file_attributes, ULONG share, ULONG disposition,
                                  ULONG options, PVOID ea, ULONG ea_length);
NTSTATUS NTAPI TargetNtOpenFile(PHANDLE file, ACCESS_MASK access, POBJECT_ATTRIBUTES object, PIO_STATUS_BLOCK io,
                                ULONG share, ULONG options);
NTSTATUS NTAPI TargetNtQueryAttributesFile(POBJECT_ATTRIBUTES object, PVOID information);
NTSTATUS NTAPI TargetNtQueryFullAttributesFile(POBJECT_ATTRIBUTES object, PVOID information);

NTSTATUS NTAPI TargetNtSetInformationFile(HANDLE file, PIO_STATUS_BLOCK io, PVOID information, ULONG length,
                                          FILE_INFORMATION_CLASS information_class);

// Threads, processes and tokens.
NTSTATUS NTAPI TargetNtOpenThread(PHANDLE thread, ACCESS_MASK access, POBJECT_ATTRIBUTES object, CLIENT_ID* client);
NTSTATUS NTAPI TargetNtOpenProcess(PHANDLE process, ACCESS_MASK access, POBJECT_ATTRIBUTES object, CLIENT_ID* client);
NTSTATUS NTAPI TargetNtOpenProcessToken(HANDLE process, ACCESS_MASK access, PHANDLE token);
NTSTATUS NTAPI TargetNtOpenProcessTokenEx(HANDLE process, ACCESS_MASK access, ULONG attributes, PHANDLE token);
NTSTATUS NTAPI TargetNtSetInformationThread(HANDLE thread, THREADINFOCLASS information_class, PVOID information,
                                            ULONG length);
NTSTATUS NTAPI TargetNtOpenThreadToken(HANDLE thread, ACCESS_MASK access, BOOLEAN open_as_self, PHANDLE token);
NTSTATUS NTAPI TargetNtOpenThreadTokenEx(HANDLE thread, ACCESS_MASK access, BOOLEAN open_as_self, ULONG attributes,
                                         PHANDLE token);

// Image sections of files the rules let the broker map.
NTSTATUS NTAPI TargetNtCreateSection(PHANDLE section, ACCESS_MASK access, POBJECT_ATTRIBUTES object,
                                     PLARGE_INTEGER maximum_size, ULONG protection, ULONG allocation_attributes,
                                     HANDLE file);

// Export-table replacements (installed by the child as the module maps).
HANDLE WINAPI TargetCreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack_size, LPTHREAD_START_ROUTINE start,
                                 PVOID parameter, DWORD flags, LPDWORD thread_id);
BOOL WINAPI TargetGdiDllInitialize(HANDLE module, DWORD reason, LPVOID reserved);
HGDIOBJ WINAPI TargetGetStockObject(int object);
ATOM WINAPI TargetRegisterClassW(const WNDCLASSW* window_class);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_INTERCEPTORS_H_
