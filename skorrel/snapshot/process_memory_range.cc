/*
 * Narrows a ProcessMemory to one address range and forwards each read that lies inside the range
 * to it. When a ReadBudget is set, each forwarded read first spends from it, and the budget stays
 * spent after its first refusal.
 */
#include "skorrel/snapshot/process_memory_range.h"

#include <limits>

#include "base/logging.h"

namespace skorrel {

void ProcessMemoryRange::Initialize(const ProcessMemory* memory, bool is_64_bit) {
  CHECK(memory);
  memory_ = memory;
  is_64_bit_ = is_64_bit;
  base_ = 0;
  // The end is 2^32 or 2^64, held in 128 bits because 2^64 does not fit in a 64-bit value.
  end_ = static_cast<unsigned __int128>(1) << (is_64_bit ? 64 : 32);
  initialized_ = true;
}

void ProcessMemoryRange::Initialize(const ProcessMemoryRange& other) {
  CHECK(other.initialized_);
  *this = other;
}

WinVMSize ProcessMemoryRange::Size() const {
  // For example, the whole 64-bit space has size 2^64, which is clamped to 2^64 - 1.
  const unsigned __int128 size = end_ - base_;
  return size > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                      : static_cast<WinVMSize>(size);
}

bool ProcessMemoryRange::Contains(WinVMAddress base, WinVMSize size) const {
  // The sum is taken in 128 bits so it cannot wrap. For example, 0xFFFFFFFFFFFFFFF0 + 0x20 exceeds
  // 2^64 and is refused instead of wrapping to 0x10.
  return base >= base_ && static_cast<unsigned __int128>(base) + size <= end_;
}

bool ProcessMemoryRange::RestrictRange(WinVMAddress base, WinVMSize size) {
  CHECK(initialized_);
  if (!Contains(base, size)) {
    LOG(ERROR) << "invalid range";
    return false;
  }
  base_ = base;
  end_ = static_cast<unsigned __int128>(base) + size;
  return true;
}

ssize_t ProcessMemoryRange::ReadUpToImpl(WinVMAddress address, size_t size, void* buffer) const {
  CHECK(initialized_);
  if (!Contains(address, size)) {
    LOG(ERROR) << "read out of range";
    return -1;
  }
  // The range is checked before the budget, so a read outside the range spends nothing.
  if (budget_ && !budget_->Spend(size)) return -1;
  return memory_->ReadUpTo(address, size, buffer);
}

bool ReadBudget::Spend(size_t size) {
  // Once spent_ is set, every later read is refused, even one the remaining allowance would cover.
  if (!spent_ && reads_left_ != 0 && size <= bytes_left_) {
    --reads_left_;
    bytes_left_ -= size;
    return true;
  }
  if (!spent_) LOG(ERROR) << "read budget spent; further reads of client records are refused";
  spent_ = true;
  return false;
}

}  // namespace skorrel
