#ifndef SKORREL_SNAPSHOT_PROCESS_MEMORY_WIN_H_
#define SKORREL_SNAPSHOT_PROCESS_MEMORY_WIN_H_

#include <windows.h>

#include "skorrel/snapshot/process_info.h"
#include "skorrel/snapshot/process_memory.h"
#include "skorrel/snapshot/system_functions.h"

namespace skorrel {

// Reads a live target's memory with ReadProcessMemory. It keeps a ProcessInfo of its own for the
// memory map that ReadAvailableMemory needs.
class ProcessMemoryWin final : public ProcessMemory {
 public:
  ProcessMemoryWin() = default;
  ProcessMemoryWin(const ProcessMemoryWin&) = delete;
  ProcessMemoryWin& operator=(const ProcessMemoryWin&) = delete;
  ~ProcessMemoryWin() = default;

  // `process` must outlive this object.
  bool Initialize(HANDLE process);

  // The bytes of the first readable run of the request, when that run starts at `address`;
  // 0 otherwise.
  size_t ReadAvailableMemory(WinVMAddress address, size_t size, void* buffer) const;

  const ProcessInfo& process_info() const { return process_info_; }

 private:
  ssize_t ReadUpToImpl(WinVMAddress address, size_t size, void* buffer) const override;

  internal::ReadProcessMemoryReader reader_{nullptr};
  ProcessInfo process_info_;
};

}  // namespace skorrel

#endif  // SKORREL_SNAPSHOT_PROCESS_MEMORY_WIN_H_
