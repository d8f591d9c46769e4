#ifndef SKORREL_SNAPSHOT_PROCESS_MEMORY_RANGE_H_
#define SKORREL_SNAPSHOT_PROCESS_MEMORY_RANGE_H_

#include "skorrel/snapshot/process_memory.h"
#include "skorrel/snapshot/process_types.h"

namespace skorrel {

// A reader of one range of a target's memory, carrying the target's bitness. It starts as the
// whole address space of that bitness and can only be narrowed.
class ProcessMemoryRange final : public ProcessMemory {
 public:
  ProcessMemoryRange() = default;
  ProcessMemoryRange(const ProcessMemoryRange&) = default;
  ProcessMemoryRange& operator=(const ProcessMemoryRange&) = default;
  ~ProcessMemoryRange() = default;

  // The whole address space: [0, 2^64) or [0, 2^32). `memory` must outlive this object.
  void Initialize(const ProcessMemory* memory, bool is_64_bit);
  // A copy of `other`, range included.
  void Initialize(const ProcessMemoryRange& other);

  // Narrows the range; "invalid range" when [base, base + size) is not inside the current one.
  bool RestrictRange(WinVMAddress base, WinVMSize size);

  bool Is64Bit() const { return is_64_bit_; }
  WinVMAddress Base() const { return base_; }
  // The whole 64-bit space is 2^64 bytes, one more than a size can hold; it reports 2^64 - 1.
  WinVMSize Size() const;
  bool Contains(WinVMAddress base, WinVMSize size) const;

 private:
  ssize_t ReadUpToImpl(WinVMAddress address, size_t size, void* buffer) const override;

  const ProcessMemory* memory_ = nullptr;
  bool is_64_bit_ = false;
  WinVMAddress base_ = 0;
  // One past the last byte; 2^64 for the whole 64-bit space, hence the wide type.
  unsigned __int128 end_ = 0;
  bool initialized_ = false;
};

}  // namespace skorrel

#endif  // SKORREL_SNAPSHOT_PROCESS_MEMORY_RANGE_H_
