#include "skorrel/snapshot/memory_snapshot_generic.h"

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
  if (size_ == 0) return delegate->MemorySnapshotDelegateRead(nullptr, 0);
  std::vector<uint8_t> buffer(size_);
  if (!process_memory_->Read(address_, size_, buffer.data())) return false;
  return delegate->MemorySnapshotDelegateRead(buffer.data(), buffer.size());
}

std::unique_ptr<const MemorySnapshot> MemorySnapshotGeneric::MergeWithOtherSnapshot(
    const MemorySnapshot* other) const {
  const auto* generic = dynamic_cast<const MemorySnapshotGeneric*>(other);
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
