#ifndef SANDBOX_WIN_SRC_INTERCEPTION_H_
#define SANDBOX_WIN_SRC_INTERCEPTION_H_

// Rewriting a suspended child's system-call stubs so that chosen calls land in interceptors of
// this same executable. Broker and child run the same image at the same address, and the system
// library sits at the same address in both, so the broker writes its own addresses.

#include <windows.h>
#include <winternl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sandbox/win/src/sandbox_types.h"

namespace sandbox {

enum class HookKind : uint32_t { kSyscallStub = 1, kExport = 2, kUnload = 3 };

enum HookId : uint32_t {
  kMapViewOfSectionId = 0,
  kUnmapViewOfSectionId = 1,
  kSetInformationThreadId = 2,
  kOpenThreadTokenId = 3,
  kOpenThreadTokenExId = 4,
  kOpenThreadId = 5,
  kOpenProcessId = 6,
  kOpenProcessTokenId = 7,
  kOpenProcessTokenExId = 8,
  kCreateFileId = 9,
  kOpenFileId = 10,
  kQueryAttributesFileId = 11,
  kQueryFullAttributesFileId = 12,
  kSetInformationFileId = 13,
  kCreateThreadId = 14,
  kGdiDllInitializeId = 15,
  kGetStockObjectId = 16,
  kRegisterClassWId = 17,
  kCreateSectionId = 18,
  kMaxHookId = 20,
};

// Where each interceptor finds the function it replaced; written by the broker into the child.
extern void* g_hook_trampolines[kMaxHookId];
static_assert(sizeof(g_hook_trampolines) == 160);

constexpr size_t kStubSize = 32;
constexpr size_t kThunkSlotSize = 64;
constexpr size_t kThunkHeaderSize = 32;
constexpr size_t kPatchSize = 16;

// Whether `stub` is a system-call stub of a form that can be copied and patched; anything else
// (a stub another tool already patched, an unknown one) is left alone.
bool IsAcceptedSyscallStub(const uint8_t (&stub)[kStubSize]);
// The 16 bytes that replace a stub's start: load `target` and jump to it.
void MakeJumpPatch(uint64_t target, uint8_t (&patch)[kPatchSize]);

// Copies the stub of `function` (an export of `module`, looked up in this process) into
// `thunk_slot` in `child` and points the child's stub at `interceptor`. An NT status.
NTSTATUS SetupSyscallPatch(HANDLE child, HMODULE module, const char* function, const void* interceptor,
                           void* thunk_slot, size_t space);

struct HookPlanEntry {
  HookKind kind;
  std::wstring module;
  std::string function;
  const void* interceptor;
  HookId id;
};

// The interceptions of one child, installed while it is suspended.
class HookPlan {
 public:
  explicit HookPlan(HANDLE child_process) : child_(child_process) {}

  bool Add(const std::wstring& module, const std::string& function, HookKind kind, const void* interceptor,
           HookId id);
  // A module the child must refuse to map.
  bool AddUnload(const std::wstring& module);
  // The hooks every child gets: threads, processes and tokens, and thread creation when the
  // child has no connection to the session's server.
  bool AddBasicHooks(bool csrss_connected);
  SandboxResult Install();

  const std::vector<HookPlanEntry>& entries() const { return entries_; }
  // Resolves system-call stubs in `module` instead of the system library (a test DLL whose
  // exports are laid out as stubs of every form).
  void set_stub_module_for_testing(HMODULE module) { stub_module_ = module; }

 private:
  HANDLE child_;
  HMODULE stub_module_ = nullptr;
  std::vector<HookPlanEntry> entries_;
};

// Writes `size` bytes at `address` of this process to the same address of `child`.
SandboxResult WriteToChild(HANDLE child, const void* address, size_t size);

// Writes `value` into `child` at the address `global` has in this process: no process 8, a failed
// write 57, a short one 58.
template <typename T>
SandboxResult WriteValueToChild(HANDLE child, const volatile T* global, T value) {
  if (!child) return SBOX_ERROR_UNEXPECTED_CALL;
  SIZE_T written = 0;
  if (!::WriteProcessMemory(child, const_cast<T*>(global), &value, sizeof(value), &written)) {
    return SBOX_ERROR_CANNOT_WRITE_CHILD;
  }
  return written == sizeof(value) ? SBOX_ALL_OK : SBOX_ERROR_SHORT_WRITE_CHILD;
}

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_INTERCEPTION_H_
