/*
 * Serves a live target's memory through ReadProcessMemory. Initialize sets up the reader and also
 * initializes a ProcessInfo of its own. ReadAvailableMemory uses that ProcessInfo's memory map to
 * read only the leading readable part of a request.
 */
#include "skorrel/snapshot/process_memory_win.h"

#include <algorithm>
#include <limits>

#include "absl/strings/str_format.h"
#include "base/logging.h"

namespace skorrel {
bool ProcessMemoryWin::Initialize(HANDLE process) {
  reader_ = internal::ReadProcessMemoryReader(process);
  if (!process_info_.Initialize(process)) {
    LOG(ERROR) << "Failed to initialize ProcessInfo.";
    return false;
  }
  return true;
}

ssize_t ProcessMemoryWin::ReadUpToImpl(WinVMAddress address, size_t size, void* buffer) const {
  // The size must fit in ssize_t so the returned count can never look negative.
  CHECK_LE(size, static_cast<size_t>(std::numeric_limits<ssize_t>::max()));
  // A zero-size request returns 0 without reaching the system.
  if (size == 0) return 0;
  return static_cast<ssize_t>(internal::ReadUpTo(reader_, address, size, buffer));
}

size_t ProcessMemoryWin::ReadAvailableMemory(WinVMAddress address, size_t size, void* buffer) const {
  const std::vector<AddressRange> runs = process_info_.GetReadableRanges({address, size});
  if (runs.empty()) {
    LOG(ERROR) << absl::StrFormat("range at 0x%llx, size 0x%zx completely inaccessible", address, size);
    return 0;
  }
  // For example, with 0x1000 + 0x3000 requested and the first page unreadable, the first run
  // starts at 0x2000 and the result is 0.
  if (runs.front().base != address) {
    LOG(ERROR) << absl::StrFormat("start of range at 0x%llx, size 0x%zx inaccessible", address, size);
    return 0;
  }
  const size_t run_size = static_cast<size_t>(runs.front().size);
  // The result can be shorter than `size`. For example, if only [0x1000, 0x2000) of a 0x3000-byte
  // request is readable, 0x1000 bytes are read and returned.
  return Read(address, run_size, buffer) ? run_size : 0;
}

}  // namespace skorrel
