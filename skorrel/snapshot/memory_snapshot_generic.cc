/*
 * Reads a range of a target's memory through a ProcessMemory in bounded pieces, and merges two
 * such ranges into one covering snapshot. Initialize must run before Read, and a merged snapshot
 * points at the same ProcessMemory as its sources.
 */
#include "skorrel/snapshot/memory_snapshot_generic.h"

#include <algorithm>
#include <vector>

#include "base/logging.h"

namespace skorrel {

void MemorySnapshotGeneric::Initialize(const ProcessMemory* process_memory, uint64_t address, uint64_t size) {
  CHECK(process_memory);
  process_memory_ = process_memory;
  address_ = address;
  size_ = static_cast<size_t>(size);
}

bool MemorySnapshotGeneric::Read(Delegate* delegate) const {
  // An empty range still reaches the delegate, as one call with no data, so the delegate's answer
  // decides the read.
  if (size_ == 0) return delegate->MemorySnapshotDelegateRead(nullptr, 0);
  // The size is the target's claim; the buffer is not.
  std::vector<uint8_t> buffer(std::min(size_, kMemorySnapshotPieceSize));
  // With size_ of 600 KiB the buffer is 256 KiB and the pieces are 256, 256, then 88 KiB. A
  // failure stops the loop at once, after the earlier pieces were delivered.
  for (size_t offset = 0; offset < size_;) {
    const size_t piece = std::min(buffer.size(), size_ - offset);
    if (!process_memory_->Read(address_ + offset, piece, buffer.data())) return false;
    if (!delegate->MemorySnapshotDelegateRead(buffer.data(), piece)) return false;
    offset += piece;
  }
  return true;
}

std::unique_ptr<const MemorySnapshot> MemorySnapshotGeneric::MergeWithOtherSnapshot(
    const MemorySnapshot* other) const {
  const auto* generic = dynamic_cast<const MemorySnapshotGeneric*>(other);
  // Only a generic snapshot over the very same ProcessMemory object can merge. Any other kind of
  // snapshot also takes this path and logs the same message.
  if (!generic || generic->process_memory_ != process_memory_) {
    LOG(ERROR) << "different process_memory_ for snapshots";
    return nullptr;
  }
  const std::optional<AddressRange> merged = DetermineMergedRange(*this, *other);
  if (!merged) return nullptr;
  auto result = std::make_unique<MemorySnapshotGeneric>();
  result->Initialize(process_memory_, merged->base, merged->size);
  return result;
}

}  // namespace skorrel
