#ifndef SANDBOX_WIN_SRC_EXPORT_HOOKS_H_
#define SANDBOX_WIN_SRC_EXPORT_HOOKS_H_

// Hooks in the export tables of modules other than the system library, and modules a child
// refuses to map. The broker cannot patch what is not mapped yet, so it hands the child a
// description; the child's NtMapViewOfSection interceptor applies it to each module as it maps.

#include <windows.h>
#include <winternl.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sandbox/win/src/interception.h"

namespace sandbox {

// Written by the broker into the child: the address of the description in the child, or null.
extern void* g_module_hook_blob;

// The description of `entries` (export hooks and unloads, already grouped so each module's
// entries are together), in the child's private layout. Empty when the entries break a rule
// (an unload module that also has hooks).
std::vector<uint8_t> BuildModuleHookBlob(std::span<const HookPlanEntry* const> entries);

// The module record of `blob` named `name` (compared case-insensitively); its function records
// follow. Null when there is none. Plain function over the blob's bytes.
struct ModuleHookRecord {
  const uint8_t* record = nullptr;
  const uint8_t* functions = nullptr;
  uint64_t function_count = 0;
  bool unload = false;
};
ModuleHookRecord FindModuleHooks(const uint8_t* blob, const wchar_t* name, size_t name_length);

struct FunctionHookRecord {
  HookKind kind;
  HookId id;
  const void* interceptor;
  const char* function;
};
// The function record at `*cursor`, advancing it.
FunctionHookRecord NextFunctionHook(const uint8_t** cursor);

NTSTATUS NTAPI TargetNtMapViewOfSection(HANDLE section, HANDLE process, PVOID* base, ULONG_PTR zero_bits,
                                        SIZE_T commit_size, PLARGE_INTEGER offset, PSIZE_T view_size, DWORD inherit,
                                        ULONG allocation_type, ULONG protection);
NTSTATUS NTAPI TargetNtUnmapViewOfSection(HANDLE process, PVOID base);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_EXPORT_HOOKS_H_
