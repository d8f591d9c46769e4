#ifndef COMPONENTS_VARN_ASAN_CRASH_HANDLER_ALLOCATOR_STATE_H_
#define COMPONENTS_VARN_ASAN_CRASH_HANDLER_ALLOCATOR_STATE_H_

// The state that the client's sampling guard-page allocators and its lightweight
// use-after-free detector publish, as the crash handler reads it out of a crashed process, and
// the plain decoding of it. Nothing here calls the system: every input is bytes copied out of
// the other process, and every count, index and length in them is checked before use.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varn_asan {

#pragma pack(push, 1)

// One guard-page allocator instance.
struct AllocatorState {
  uint64_t pages_base_addr;
  uint64_t pages_end_addr;
  uint64_t first_page_addr;
  uint64_t num_metadata;
  uint64_t total_requested_slots;
  uint64_t total_reserved_slots;
  uint64_t page_size;
  uint64_t metadata_addr;
  uint64_t slot_to_metadata_addr;
  uint64_t double_free_address;
  uint64_t free_invalid_address;
};
static_assert(sizeof(AllocatorState) == 88);
static_assert(offsetof(AllocatorState, num_metadata) == 24);
static_assert(offsetof(AllocatorState, page_size) == 48);
static_assert(offsetof(AllocatorState, metadata_addr) == 56);
static_assert(offsetof(AllocatorState, free_invalid_address) == 80);

// Who allocated or freed, and how much of the trace pool is theirs.
struct AllocationRecordLayout {
  uint32_t thread_id;
  uint16_t trace_len;
  uint8_t trace_collected;
  uint8_t padding;
};
static_assert(sizeof(AllocationRecordLayout) == 8);

constexpr size_t kStackTracePoolSize = 400;

struct SlotMetadata {
  uint64_t alloc_size;
  uint64_t alloc_ptr;
  uint8_t stack_trace_pool[kStackTracePoolSize];
  uint8_t unused[4];
  AllocationRecordLayout alloc;
  AllocationRecordLayout dealloc;
  uint8_t unused_tail[4];
};
static_assert(sizeof(SlotMetadata) == 440);
static_assert(offsetof(SlotMetadata, stack_trace_pool) == 16);
static_assert(offsetof(SlotMetadata, alloc) == 420);
static_assert(offsetof(SlotMetadata, dealloc) == 428);

struct LightweightDetectorState {
  uint8_t mode;
  uint8_t padding[7];
  uint64_t num_metadata;
  uint64_t metadata_addr;
};
static_assert(sizeof(LightweightDetectorState) == 24);
static_assert(offsetof(LightweightDetectorState, num_metadata) == 8);
static_assert(offsetof(LightweightDetectorState, metadata_addr) == 16);

constexpr size_t kLightweightStackTracePoolSize = 92;

struct LightweightSlotMetadata {
  uint64_t alloc_size;
  uint64_t alloc_ptr;
  uint8_t stack_trace_pool[kLightweightStackTracePoolSize];
  AllocationRecordLayout dealloc;
  uint32_t id;
};
static_assert(sizeof(LightweightSlotMetadata) == 120);
static_assert(offsetof(LightweightSlotMetadata, dealloc) == 108);
static_assert(offsetof(LightweightSlotMetadata, id) == 116);

#pragma pack(pop)

constexpr uint64_t kGuardPageSize = 4096;
constexpr uint64_t kSlotStride = 2 * kGuardPageSize;  // a page and its guard page
constexpr uint64_t kMaxRequestedSlots = 8192;
constexpr uint64_t kMaxReservedSlots = 16384;
constexpr uint64_t kMaxMetadata = 2048;
// In the slot map: the slot has no metadata.
constexpr uint16_t kFreeSlotIndex = 2048;
constexpr uint64_t kMaxLightweightMetadata = 32768;
constexpr size_t kMaxStackFrames = 400;

// The published state's address: hexadecimal, with an optional "0x" or "0X", nothing else.
std::optional<uint64_t> ParseStateAddress(std::string_view text);

// Whether the state's numbers describe a region this code can walk: every later size and index
// is bounded by what this accepts.
bool IsValidAllocatorState(const AllocatorState& state);

// The frames of a packed trace: zigzag varint deltas. Nothing when the bytes end inside a varint
// before the frame limit.
std::optional<std::vector<uint64_t>> UnpackStackTrace(std::span<const uint8_t> packed);

enum class LookupOutcome {
  kFound = 0,
  kNoMetadata = 1,
  kBadSlotIndex = 2,
  kBadMetadataIndex = 3,
  kOutdatedMetadata = 4,
};

struct MetadataLookup {
  LookupOutcome outcome;
  size_t metadata_index = 0;
  std::string message;
};

// The slot nearest to `address` in a valid state, by its page's address.
uint64_t NearestSlotAddress(const AllocatorState& state, uint64_t address);

// Which metadata describes the slot nearest to `crash_address`. `state` must be valid and
// `slot_to_metadata` hold its total_reserved_slots entries, `metadata` its num_metadata records.
MetadataLookup LookupMetadata(const AllocatorState& state, uint64_t crash_address,
                              std::span<const uint16_t> slot_to_metadata, std::span<const SlotMetadata> metadata);

enum class ErrorType : uint32_t {
  kUseAfterFree = 0,
  kBufferUnderflow = 1,
  kBufferOverflow = 2,
  kDoubleFree = 3,
  kUnknown = 4,
  kFreeInvalidAddress = 5,
};

ErrorType GetErrorType(const AllocatorState& state, uint64_t crash_address, bool allocation_trace_collected,
                       bool deallocation_trace_collected);

}  // namespace varn_asan

#endif  // COMPONENTS_VARN_ASAN_CRASH_HANDLER_ALLOCATOR_STATE_H_
