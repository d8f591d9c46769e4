#ifndef BASE_METRICS_PERSISTENT_MEMORY_ALLOCATOR_H_
#define BASE_METRICS_PERSISTENT_MEMORY_ALLOCATOR_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base::metrics {

// A segment is append-only memory, usually a mapped file, that another process may read while
// this one writes it and after this one has gone. Everything inside it is addressed by
// references: 32-bit byte offsets from the segment's start, 0 meaning none. Every shared field
// changes only through atomic operations, so writers need no lock and a reader of a crashed
// writer's file still finds whole blocks.

inline constexpr uint32_t kSegmentCookie = 0x408305DC;
inline constexpr uint32_t kSegmentVersion = 3;
inline constexpr uint32_t kOldestReadableSegmentVersion = 2;
inline constexpr uint32_t kBlockCookieAllocated = 0xC8799269;
// Space left unused at the end of a page, so that no block crosses a page boundary.
inline constexpr uint32_t kBlockCookieWasted = 0x4B594F52;
inline constexpr uint32_t kQueueCookie = 1;
inline constexpr uint32_t kSegmentMinimumSize = 64;
inline constexpr uint32_t kSegmentMaximumSize = 0x40000000;
inline constexpr uint32_t kLargestAllocation = 0x3FFFFFF0;
inline constexpr uint32_t kAllocationAlignment = 8;

// Header of every block, and of the list head inside the segment header.
struct BlockHeader {
  uint32_t size;     // whole block with this header, multiple of 8
  uint32_t cookie;   // kBlockCookieAllocated, kBlockCookieWasted, or kQueueCookie for the head
  uint32_t type_id;  // 0 when the block was abandoned
  uint32_t next;     // next block of the iterable list; kQueueReference at the end; 0 unlinked
};
static_assert(sizeof(BlockHeader) == 16);
static_assert(offsetof(BlockHeader, size) == 0);
static_assert(offsetof(BlockHeader, cookie) == 4);
static_assert(offsetof(BlockHeader, type_id) == 8);
static_assert(offsetof(BlockHeader, next) == 12);

// The first bytes of every segment.
struct SharedMetadata {
  uint32_t cookie;
  uint32_t size;
  uint32_t page_size;
  uint32_t version;
  uint64_t id;
  uint32_t name;  // reference of a block holding the allocator's name and a NUL
  uint32_t unused;
  uint8_t memory_state;  // 1 once initialised
  uint8_t unused2[3];
  uint32_t flags;    // kFlagCorrupt, kFlagFull; only ever or-ed
  uint32_t freeptr;  // first free byte
  uint32_t tailptr;  // last block of the iterable list
  BlockHeader queue;
};
static_assert(sizeof(SharedMetadata) == 64);
static_assert(offsetof(SharedMetadata, cookie) == 0);
static_assert(offsetof(SharedMetadata, size) == 4);
static_assert(offsetof(SharedMetadata, page_size) == 8);
static_assert(offsetof(SharedMetadata, version) == 12);
static_assert(offsetof(SharedMetadata, id) == 16);
static_assert(offsetof(SharedMetadata, name) == 24);
static_assert(offsetof(SharedMetadata, memory_state) == 32);
static_assert(offsetof(SharedMetadata, flags) == 36);
static_assert(offsetof(SharedMetadata, freeptr) == 40);
static_assert(offsetof(SharedMetadata, tailptr) == 44);
static_assert(offsetof(SharedMetadata, queue) == 48);

inline constexpr uint32_t kQueueReference = offsetof(SharedMetadata, queue);

class PersistentMemoryAllocator {
 public:
  using Reference = uint32_t;
  static constexpr uint32_t kFlagCorrupt = 1;
  static constexpr uint32_t kFlagFull = 2;

  // Works over `size` bytes at `base`, which must be 8-aligned and 64 bytes to 1 GiB long (a
  // broken contract otherwise). A zero-filled segment is initialised unless `read_only`; any
  // other content is checked and, when it does not hold up, treated as corrupt: nothing is
  // allocated or read from it. A read-only allocator never writes to the segment.
  PersistentMemoryAllocator(void* base, size_t size, size_t page_size, uint64_t id, std::string_view name,
                            bool read_only);
  PersistentMemoryAllocator(const PersistentMemoryAllocator&) = delete;
  PersistentMemoryAllocator& operator=(const PersistentMemoryAllocator&) = delete;

  // A new zeroed block with room for `size` bytes of type `type_id`, or 0 when the request is
  // bad, the segment is full or it is corrupt.
  Reference Allocate(size_t size, uint32_t type_id);

  // Appends the block to the iterable list, once; safe against concurrent appends.
  void MakeIterable(Reference ref);

  // The data of a checked block of at least `size` bytes with `type_id` (any type when 0), or
  // null. The pointer stays inside the segment for `size` bytes.
  void* GetBlockData(Reference ref, uint32_t type_id, size_t size) const;
  // Usable bytes of a checked block, 0 when the reference does not hold up.
  size_t GetAllocSize(Reference ref) const;
  // Type of a checked block, 0 when the reference does not hold up.
  uint32_t GetType(Reference ref) const;
  // Changes the block's type from `from` to `to` atomically; false when it was not `from`.
  bool ChangeType(Reference ref, uint32_t to, uint32_t from);

  // The block whose reference is stored at `*slot` (inside the segment), allocated and stored
  // by the first caller. A caller that loses the race abandons its own block and uses the
  // winner's. `type_id` and `size` describe the block; 0 when allocation fails.
  Reference GetOrCreateLazily(uint32_t* slot, size_t size, uint32_t type_id);

  bool IsCorrupt() const;
  bool IsFull() const;
  bool read_only() const { return read_only_; }
  size_t size() const { return mem_size_; }
  size_t used() const;
  uint64_t Id() const;
  // The name stored in the segment, empty when there is none or it does not hold up.
  std::string Name() const;

  // Walks the iterable list. The list is checked as it is read: a block that does not hold
  // up, or a list longer than the segment can hold (a loop), ends the walk and marks the
  // segment corrupt.
  class Iterator {
   public:
    explicit Iterator(const PersistentMemoryAllocator* allocator) : allocator_(allocator) {}
    // The next block, with its type and usable size; 0 at the end.
    Reference GetNext(uint32_t* type_id, size_t* usable_size = nullptr);
    // The next block of `type_id`.
    Reference GetNextOfType(uint32_t type_id);

   private:
    const PersistentMemoryAllocator* allocator_;
    Reference last_ = kQueueReference;
    uint32_t count_ = 0;
  };

 private:
  SharedMetadata* shared() const { return reinterpret_cast<SharedMetadata*>(mem_base_); }
  // The header of a block that passes the checks, or null.
  BlockHeader* GetBlock(Reference ref, uint32_t type_id, size_t size, bool queue_ok, bool free_ok) const;
  void SetCorrupt() const;
  void SetFlag(uint32_t flag) const;
  void InitializeSegment(uint64_t id, std::string_view name);

  uint8_t* const mem_base_;
  size_t mem_size_;
  size_t mem_page_;
  const bool read_only_;
  // Kept here too, for read-only segments, where the flag cannot be written.
  mutable std::atomic<bool> corrupt_{false};
  mutable std::atomic<bool> corruption_logged_{false};
};

}  // namespace base::metrics

#endif  // BASE_METRICS_PERSISTENT_MEMORY_ALLOCATOR_H_
