/*
 * Windows delegate for the memory-capture scan. Reads and readability come from the process
 * reader. Each offered run that is not wholly inside the thread's stack becomes a
 * MemorySnapshotGeneric appended to the caller's vector, and its cost is charged against a budget
 * shared through a pointer.
 */
#include "skorrel/snapshot/capture_memory_delegate_win.h"

#include <algorithm>

namespace skorrel {

namespace {
constexpr uint64_t kMinimumCharge = 64;
}  // namespace

CaptureMemoryDelegateWin::CaptureMemoryDelegateWin(const ProcessReaderWin* process_reader,
                                                   const AddressRange& stack_range,
                                                   std::vector<std::unique_ptr<MemorySnapshotGeneric>>* snapshots,
                                                   uint32_t* budget_remaining)
    : process_reader_(process_reader),
      stack_range_(stack_range),
      snapshots_(snapshots),
      budget_remaining_(budget_remaining) {}

bool CaptureMemoryDelegateWin::Is64Bit() const { return process_reader_->Is64Bit(); }

bool CaptureMemoryDelegateWin::ReadMemory(uint64_t at, uint64_t num_bytes, void* into) const {
  return process_reader_->Memory()->Read(at, static_cast<size_t>(num_bytes), into);
}

std::vector<AddressRange> CaptureMemoryDelegateWin::GetReadableRanges(const AddressRange& range) const {
  return process_reader_->GetProcessInfo().GetReadableRanges(range);
}

bool CaptureMemoryDelegateWin::BudgetSpent() const { return !budget_remaining_ || *budget_remaining_ == 0; }

void CaptureMemoryDelegateWin::AddNewMemorySnapshot(const AddressRange& range) {
  if (range.size == 0) return;
  // Subtracting the base first keeps the comparisons from overflowing. A run ending exactly at the
  // stack's end still counts as inside: 512 bytes at base + 0xFE00 in a 0x10000-byte stack.
  const bool inside_stack = range.base >= stack_range_.base &&
                            range.base - stack_range_.base <= stack_range_.size &&
                            range.size <= stack_range_.size - (range.base - stack_range_.base);
  // An empty stack range excludes nothing.
  if (stack_range_.size != 0 && inside_stack) return;
  // A null budget pointer keeps nothing, just as an empty budget does.
  if (!budget_remaining_ || *budget_remaining_ == 0) return;
  auto snapshot = std::make_unique<MemorySnapshotGeneric>();
  snapshot->Initialize(process_reader_->Memory(), range.base, range.size);
  // The charge below is less than the remaining uint32 budget whenever it is subtracted, so the
  // cast keeps its value.
  snapshots_->push_back(std::move(snapshot));
  // A run costs at least kMinimumCharge, so that runs cut to a few bytes by unreadable pages
  // cannot make the number of ranges kept grow past budget / kMinimumCharge.
  const uint64_t charge = std::max<uint64_t>(range.size, kMinimumCharge);
  *budget_remaining_ = charge >= *budget_remaining_ ? 0 : *budget_remaining_ - static_cast<uint32_t>(charge);
}

}  // namespace skorrel
