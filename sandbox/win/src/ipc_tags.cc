/*
 * Maps each IPC tag to a fixed report name by indexing a table with the tag's numeric value.
 */
#include "sandbox/win/src/ipc_tags.h"

namespace sandbox {

const char* IpcTagName(IpcTag tag) {
  static constexpr const char* kNames[kMaxIpcTag] = {
      "Unused",       "Ping1",          "Ping2",           "NtCreateFile",     "NtOpenFile",
      "NtQueryAttributesFile", "NtQueryFullAttributesFile", "NtSetInfoRename", "NtOpenThread",
      "NtOpenProcessTokenEx",  "GdiDllInitialize", "GetStockObject", "RegisterClassW", "CreateThread",
      "NtCreateSection"};
  auto index = static_cast<size_t>(tag);
  // Any value of kMaxIpcTag or above returns "Unknown" instead of indexing past the 15-entry
  // table.
  return index < kMaxIpcTag ? kNames[index] : "Unknown";
}

}  // namespace sandbox
