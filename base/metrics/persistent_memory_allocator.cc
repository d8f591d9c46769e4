#include "base/metrics/persistent_memory_allocator.h"

#include <algorithm>
#include <cstring>

#include "base/logging.h"

namespace base::metrics {

namespace {

// The segment may be shared with another process, so every shared word is reached through an
// atomic reference, never a plain load or store.
template <typename T>
std::atomic_ref<T> Atomic(T& value) {
  return std::atomic_ref<T>(value);
}

// Below this, the rest of a page is not worth a block of its own and goes to the block before.
constexpr uint32_t kSmallestUsefulRemainder = sizeof(BlockHeader) + kAllocationAlignment;

bool AllZero(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  return std::all_of(bytes, bytes + size, [](uint8_t b) { return b == 0; });
}

}  // namespace

PersistentMemoryAllocator::PersistentMemoryAllocator(void* base, size_t size, size_t page_size, uint64_t id,
                                                     std::string_view name, bool read_only)
    : mem_base_(static_cast<uint8_t*>(base)),
      mem_size_(size),
      mem_page_(page_size ? page_size : size),
      read_only_(read_only) {
  CHECK(base && reinterpret_cast<uintptr_t>(base) % kAllocationAlignment == 0);
  CHECK(size >= kSegmentMinimumSize && size <= kSegmentMaximumSize && size % kAllocationAlignment == 0);
  CHECK(mem_page_ <= mem_size_ && mem_page_ % kAllocationAlignment == 0 && mem_size_ % mem_page_ == 0);
  InitializeSegment(id, name);
}

void PersistentMemoryAllocator::InitializeSegment(uint64_t id, std::string_view name) {
  SharedMetadata* header = shared();
  if (Atomic(header->cookie).load() != kSegmentCookie) {
    // Only a segment that nobody has touched may be set up: anything else is somebody's data.
    if (read_only_ || !AllZero(header, sizeof(SharedMetadata) + sizeof(BlockHeader))) {
      SetCorrupt();
      return;
    }
    header->size = static_cast<uint32_t>(mem_size_);
    header->page_size = static_cast<uint32_t>(mem_page_);
    header->version = kSegmentVersion;
    header->id = id;
    uint32_t expected = 0;
    Atomic(header->freeptr).compare_exchange_strong(expected, sizeof(SharedMetadata));
    header->queue.size = sizeof(BlockHeader);
    header->queue.cookie = kQueueCookie;
    Atomic(header->queue.next).store(kQueueReference);
    Atomic(header->tailptr).store(kQueueReference);
    // Published last: a reader that sees the cookie sees the rest.
    Atomic(header->cookie).store(kSegmentCookie);
    if (!name.empty()) {
      const Reference name_ref = Allocate(name.size() + 1, 0);
      if (name_ref) {
        std::memcpy(GetBlockData(name_ref, 0, name.size() + 1), name.data(), name.size());
        Atomic(header->name).store(name_ref);
      }
    }
    Atomic(header->memory_state).store(1);
    return;
  }

  const uint32_t version = Atomic(header->version).load();
  if (Atomic(header->size).load() == 0 || version < kOldestReadableSegmentVersion || version > kSegmentVersion ||
      Atomic(header->freeptr).load() == 0 || Atomic(header->tailptr).load() == 0 ||
      Atomic(header->queue.cookie).load() == 0 || Atomic(header->queue.next).load() == 0) {
    SetCorrupt();
    return;
  }
  // A segment written by a smaller writer is only as large as it says; never the other way.
  const uint32_t header_size = Atomic(header->size).load();
  const uint32_t header_page = Atomic(header->page_size).load();
  if (header_size < mem_size_) mem_size_ = header_size;
  if (header_page != 0 && header_page < mem_page_) mem_page_ = header_page;
  if (mem_size_ < kSegmentMinimumSize || mem_size_ % kAllocationAlignment != 0 || mem_page_ == 0 ||
      mem_page_ % kAllocationAlignment != 0 || mem_size_ % mem_page_ != 0) {
    SetCorrupt();
  }
}

void PersistentMemoryAllocator::SetFlag(uint32_t flag) const {
  if (!read_only_) Atomic(shared()->flags).fetch_or(flag);
}

void PersistentMemoryAllocator::SetCorrupt() const {
  if (!corruption_logged_.exchange(true)) LOG(ERROR) << "Corruption detected in shared-memory segment.";
  corrupt_.store(true);
  SetFlag(kFlagCorrupt);
}

bool PersistentMemoryAllocator::IsCorrupt() const {
  return corrupt_.load() || (Atomic(shared()->flags).load() & kFlagCorrupt) != 0;
}

bool PersistentMemoryAllocator::IsFull() const { return (Atomic(shared()->flags).load() & kFlagFull) != 0; }

size_t PersistentMemoryAllocator::used() const {
  return std::min<size_t>(Atomic(shared()->freeptr).load(), mem_size_);
}

uint64_t PersistentMemoryAllocator::Id() const { return Atomic(shared()->id).load(); }

std::string PersistentMemoryAllocator::Name() const {
  const Reference ref = Atomic(shared()->name).load();
  const size_t size = GetAllocSize(ref);
  const char* data = static_cast<const char*>(GetBlockData(ref, 0, 1));
  if (!data) return std::string();
  return std::string(data, strnlen(data, size));
}

PersistentMemoryAllocator::Reference PersistentMemoryAllocator::Allocate(size_t request, uint32_t type_id) {
  if (read_only_) return 0;
  if (request == 0 || request > kLargestAllocation) {
    LOG(ERROR) << "persistent allocation of " << request << " bytes refused";
    return 0;
  }
  const uint32_t block_size =
      static_cast<uint32_t>((request + sizeof(BlockHeader) + kAllocationAlignment - 1) & ~(kAllocationAlignment - 1));
  if (block_size <= sizeof(BlockHeader) || block_size > mem_page_) {
    LOG(ERROR) << "persistent allocation of " << request << " bytes is larger than a page";
    return 0;
  }

  SharedMetadata* header = shared();
  uint32_t freeptr = Atomic(header->freeptr).load(std::memory_order_acquire);
  while (true) {
    // Once full, always full: a later small request must not slip into the last bytes and
    // leave the histograms in the file depending on the order they were made in.
    if (IsCorrupt() || IsFull()) return 0;
    if (static_cast<uint64_t>(freeptr) + block_size > mem_size_) {
      SetFlag(kFlagFull);
      return 0;
    }
    if (freeptr < sizeof(SharedMetadata) || freeptr % kAllocationAlignment != 0 ||
        freeptr > mem_size_ - sizeof(BlockHeader)) {
      SetCorrupt();
      return 0;
    }

    uint32_t size = block_size;
    const uint32_t page_free = static_cast<uint32_t>(mem_page_ - freeptr % mem_page_);
    if (page_free < size) {
      // Too little room left in this page: claim the rest and mark it, then start the next.
      if (Atomic(header->freeptr).compare_exchange_strong(freeptr, freeptr + page_free)) {
        auto* waste = reinterpret_cast<BlockHeader*>(mem_base_ + freeptr);
        Atomic(waste->size).store(page_free);
        Atomic(waste->cookie).store(kBlockCookieWasted);
        freeptr += page_free;
      }
      continue;
    }
    if (page_free - size < kSmallestUsefulRemainder) size = page_free;

    if (!Atomic(header->freeptr).compare_exchange_strong(freeptr, freeptr + size)) continue;

    auto* block = reinterpret_cast<BlockHeader*>(mem_base_ + freeptr);
    if (!AllZero(block, sizeof(BlockHeader))) {
      SetCorrupt();
      return 0;
    }
    // Commit each page now, so that a full disk shows up here and not at some later write.
    for (size_t offset = 0; offset < size; offset += 4096) Atomic(mem_base_[freeptr + offset]).store(0);
    Atomic(block->size).store(size);
    Atomic(block->cookie).store(kBlockCookieAllocated);
    Atomic(block->type_id).store(type_id, std::memory_order_release);
    return freeptr;
  }
}

BlockHeader* PersistentMemoryAllocator::GetBlock(Reference ref, uint32_t type_id, size_t size, bool queue_ok,
                                                 bool free_ok) const {
  if (ref % kAllocationAlignment != 0) return nullptr;
  if (ref < sizeof(SharedMetadata) && !(queue_ok && ref == kQueueReference)) return nullptr;
  if (static_cast<uint64_t>(ref) + sizeof(BlockHeader) > mem_size_) return nullptr;
  if (size > kLargestAllocation) return nullptr;
  // The block must lie below freeptr, unless it is about to be handed out.
  if (!free_ok && ref >= Atomic(shared()->freeptr).load(std::memory_order_acquire)) return nullptr;
  auto* block = reinterpret_cast<BlockHeader*>(mem_base_ + ref);
  const uint32_t block_size = Atomic(block->size).load();
  if (block_size < size + sizeof(BlockHeader)) return nullptr;
  if (static_cast<uint64_t>(ref) + block_size > mem_size_) {
    SetCorrupt();
    return nullptr;
  }
  if (ref != kQueueReference && Atomic(block->cookie).load() != kBlockCookieAllocated) return nullptr;
  if (type_id != 0 && Atomic(block->type_id).load(std::memory_order_acquire) != type_id) return nullptr;
  return block;
}

void* PersistentMemoryAllocator::GetBlockData(Reference ref, uint32_t type_id, size_t size) const {
  BlockHeader* block = GetBlock(ref, type_id, size, false, false);
  return block ? reinterpret_cast<uint8_t*>(block) + sizeof(BlockHeader) : nullptr;
}

size_t PersistentMemoryAllocator::GetAllocSize(Reference ref) const {
  BlockHeader* block = GetBlock(ref, 0, 0, false, false);
  return block ? Atomic(block->size).load() - sizeof(BlockHeader) : 0;
}

uint32_t PersistentMemoryAllocator::GetType(Reference ref) const {
  BlockHeader* block = GetBlock(ref, 0, 0, false, false);
  return block ? Atomic(block->type_id).load(std::memory_order_acquire) : 0;
}

bool PersistentMemoryAllocator::ChangeType(Reference ref, uint32_t to, uint32_t from) {
  if (read_only_) return false;
  BlockHeader* block = GetBlock(ref, 0, 0, false, false);
  if (!block) return false;
  return Atomic(block->type_id).compare_exchange_strong(from, to, std::memory_order_acq_rel);
}

void PersistentMemoryAllocator::MakeIterable(Reference ref) {
  if (read_only_ || IsCorrupt()) return;
  BlockHeader* block = GetBlock(ref, 0, 0, false, false);
  if (!block) return;
  uint32_t unlinked = 0;
  // Already in the list (or being put there): nothing to do.
  if (!Atomic(block->next).compare_exchange_strong(unlinked, kQueueReference, std::memory_order_acq_rel)) return;

  SharedMetadata* header = shared();
  uint32_t tail = Atomic(header->tailptr).load(std::memory_order_acquire);
  while (true) {
    BlockHeader* tail_block = GetBlock(tail, 0, 0, true, false);
    if (!tail_block) {
      SetCorrupt();
      return;
    }
    uint32_t end = kQueueReference;
    if (Atomic(tail_block->next).compare_exchange_strong(end, ref, std::memory_order_acq_rel)) {
      // Ours is linked; move the tail on unless another appender has helped already.
      Atomic(header->tailptr).compare_exchange_strong(tail, ref, std::memory_order_acq_rel);
      return;
    }
    // The tail lags behind a concurrent append: help it along and try again from there.
    Atomic(header->tailptr).compare_exchange_strong(tail, end, std::memory_order_acq_rel);
  }
}

PersistentMemoryAllocator::Reference PersistentMemoryAllocator::GetOrCreateLazily(uint32_t* slot, size_t size,
                                                                                  uint32_t type_id) {
  const uint32_t existing = Atomic(*slot).load(std::memory_order_acquire);
  if (existing) return GetBlockData(existing, type_id, size) ? existing : 0;
  const Reference ours = Allocate(size, type_id);
  if (!ours) return 0;
  uint32_t expected = 0;
  if (Atomic(*slot).compare_exchange_strong(expected, ours, std::memory_order_acq_rel)) return ours;
  // Somebody else was first: ours is abandoned, theirs is used.
  ChangeType(ours, 0, type_id);
  return GetBlockData(expected, type_id, size) ? expected : 0;
}

PersistentMemoryAllocator::Reference PersistentMemoryAllocator::Iterator::GetNext(uint32_t* type_id,
                                                                                  size_t* usable_size) {
  if (allocator_->IsCorrupt()) return 0;
  BlockHeader* last = allocator_->GetBlock(last_, 0, 0, true, false);
  if (!last) return 0;
  const Reference next = Atomic(last->next).load(std::memory_order_acquire);
  if (next == kQueueReference || next == 0) return 0;
  BlockHeader* block = allocator_->GetBlock(next, 0, 0, false, false);
  // More blocks than the used part can hold means the list loops.
  const uint32_t limit =
      static_cast<uint32_t>(std::min<size_t>(allocator_->mem_size_, allocator_->used()) / (sizeof(BlockHeader) + 8));
  if (!block || ++count_ > limit) {
    allocator_->SetCorrupt();
    return 0;
  }
  last_ = next;
  if (type_id) *type_id = Atomic(block->type_id).load(std::memory_order_acquire);
  if (usable_size) *usable_size = Atomic(block->size).load() - sizeof(BlockHeader);
  return next;
}

PersistentMemoryAllocator::Reference PersistentMemoryAllocator::Iterator::GetNextOfType(uint32_t wanted) {
  uint32_t type = 0;
  for (Reference ref; (ref = GetNext(&type)) != 0;) {
    if (type == wanted) return ref;
  }
  return 0;
}

}  // namespace base::metrics
