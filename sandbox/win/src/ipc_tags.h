#ifndef SANDBOX_WIN_SRC_IPC_TAGS_H_
#define SANDBOX_WIN_SRC_IPC_TAGS_H_

#include <cstddef>
#include <cstdint>

namespace sandbox {

// Identifies a call a child makes to its broker, and the rule program that governs it.
enum class IpcTag : uint32_t {
  kUnused = 0,
  kPing1 = 1,
  kPing2 = 2,
  kNtCreateFile = 3,
  kNtOpenFile = 4,
  kNtQueryAttributesFile = 5,
  kNtQueryFullAttributesFile = 6,
  kNtSetInfoRename = 7,
  kNtOpenThread = 8,
  kNtOpenProcessTokenEx = 9,
  kGdiDllInitialize = 10,
  kGetStockObject = 11,
  kRegisterClassW = 12,
  kCreateThread = 13,
  kNtCreateSection = 14,
};

// One past the largest tag.
constexpr size_t kMaxIpcTag = 15;

// The report name of `tag`; "Unknown" outside the range.
const char* IpcTagName(IpcTag tag);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_IPC_TAGS_H_
