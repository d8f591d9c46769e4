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

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_INTERCEPTORS_H_
