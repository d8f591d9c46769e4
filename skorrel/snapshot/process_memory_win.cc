#include "skorrel/snapshot/process_memory_win.h"

#include <algorithm>
#include <limits>

#include "absl/strings/str_format.h"
#include "base/logging.h"

namespace skorrel {
namespace {

constexpr size_t kPageSize = 4096;

}  // namespace

bool ProcessMemoryWin::Initialize(HANDLE process) {
  process_ = process;
  if (!process_info_.Initialize(process)) {
    LOG(ERROR) << "Failed to initialize ProcessInfo.";
    return false;
  }
  return true;
}

ssize_t ProcessMemoryWin::ReadUpToImpl(WinVMAddress address, size_t size, void* buffer) const {
  CHECK_LE(size, static_cast<size_t>(std::numeric_limits<ssize_t>::max()));
  if (size == 0) return 0;
  const void* source = reinterpret_cast<const void*>(static_cast<uintptr_t>(address));
  SIZE_T copied = 0;
  if (::ReadProcessMemory(process_, source, buffer, size, &copied)) return static_cast<ssize_t>(copied);
  if (::GetLastError() == ERROR_PARTIAL_COPY) {
    // The request runs into memory that cannot be read; the first page may still be readable.
    const size_t first_page = std::min(size, kPageSize - static_cast<size_t>(address % kPageSize));
    copied = 0;
    if (::ReadProcessMemory(process_, source, buffer, first_page, &copied)) return static_cast<ssize_t>(copied);
  }
  PLOG(ERROR) << "ReadMemory at 0x" << std::hex << address << std::dec << " of " << size << " bytes failed";
  return -1;
}

size_t ProcessMemoryWin::ReadAvailableMemory(WinVMAddress address, size_t size, void* buffer) const {
  const std::vector<AddressRange> runs = process_info_.GetReadableRanges({address, size});
  if (runs.empty()) {
    LOG(ERROR) << absl::StrFormat("range at 0x%llx, size 0x%zx completely inaccessible", address, size);
    return 0;
  }
  if (runs.front().base != address) {
    LOG(ERROR) << absl::StrFormat("start of range at 0x%llx, size 0x%zx inaccessible", address, size);
    return 0;
  }
  const size_t run_size = static_cast<size_t>(runs.front().size);
  return Read(address, run_size, buffer) ? run_size : 0;
}

}  // namespace skorrel
