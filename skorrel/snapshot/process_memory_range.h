#ifndef SKORREL_SNAPSHOT_PROCESS_MEMORY_RANGE_H_
#define SKORREL_SNAPSHOT_PROCESS_MEMORY_RANGE_H_

#include <cstdint>

#include "skorrel/snapshot/process_memory.h"
#include "skorrel/snapshot/process_types.h"

namespace skorrel {

// An allowance of target reads and bytes shared by every range reader that carries it. A client
// decides how much its own records make the handler read (section counts, list lengths, sizes);
// with an allowance per capture, no set of records can make one capture read for long. Once it is
// spent every further read fails, which the readers already treat as unreadable memory.
class ReadBudget {
 public:
  ReadBudget(uint64_t reads, uint64_t bytes) : reads_left_(reads), bytes_left_(bytes) {}
  ReadBudget(const ReadBudget&) = delete;
  ReadBudget& operator=(const ReadBudget&) = delete;

  // Takes one read of `size` bytes from the allowance; false (logged the first time) when it
  // does not cover that.
  bool Spend(size_t size);

  bool spent() const { return spent_; }
  uint64_t reads_left() const { return reads_left_; }

 private:
  uint64_t reads_left_;
  uint64_t bytes_left_;
  bool spent_ = false;
};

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

  // Every read through this range, and through copies made from now on, spends from `budget`,
  // which must outlive them. Null: unbounded.
  void SetReadBudget(ReadBudget* budget) { budget_ = budget; }

 private:
  ssize_t ReadUpToImpl(WinVMAddress address, size_t size, void* buffer) const override;

  const ProcessMemory* memory_ = nullptr;
  ReadBudget* budget_ = nullptr;
  bool is_64_bit_ = false;
  WinVMAddress base_ = 0;
  // One past the last byte; 2^64 for the whole 64-bit space, hence the wide type.
  unsigned __int128 end_ = 0;
  bool initialized_ = false;
};

}  // namespace skorrel

#endif  // SKORREL_SNAPSHOT_PROCESS_MEMORY_RANGE_H_
