/*
 * Decodes the guarded allocator's state for a crash report: parsing its address, checking layout
 * consistency, unpacking stack traces, and mapping a crash address to a slot, metadata entry and
 * error type. Slots start one guard page past pages_base_addr and repeat every kSlotStride bytes,
 * the first kGuardPageSize bytes of each stride being the slot's page and the rest guard;
 * IsValidAllocatorState checks that layout for the lookups.
 */
#include "components/varn_asan/crash_handler/allocator_state.h"

#include <algorithm>
#include <cstdio>

#include "base/logging.h"

namespace varn_asan {

namespace {

constexpr size_t kMaxVarintBytes = 10;

// snprintf returns the untruncated length, so the copy is capped at 159 characters; errors give an
// empty string.
std::string Format(const char* format, auto... values) {
  char buffer[160];
  const int length = std::snprintf(buffer, sizeof(buffer), format, values...);
  return length <= 0 ? std::string() : std::string(buffer, std::min<size_t>(length, sizeof(buffer) - 1));
}

}  // namespace

std::optional<uint64_t> ParseStateAddress(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  if (text.empty()) return std::nullopt;
  // Leading zeros do not make the number any larger; only the digits after them must fit.
  while (text.size() > 1 && text[0] == '0') text.remove_prefix(1);
  // After stripping, at most 16 hex digits remain, so the shifts below never drop bits; "0000" is
  // cut to "0" and parses as zero.
  if (text.size() > 16) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value << 4 | static_cast<uint64_t>(digit);
  }
  return value;
}

bool IsValidAllocatorState(const AllocatorState& state) {
  if (state.page_size != kGuardPageSize) return false;
  if (state.total_requested_slots < 1 || state.total_requested_slots > kMaxRequestedSlots) return false;
  if (state.total_reserved_slots < state.total_requested_slots || state.total_reserved_slots > kMaxReservedSlots) {
    return false;
  }
  if (state.num_metadata < 1 || state.num_metadata > std::min(state.total_requested_slots, kMaxMetadata)) {
    return false;
  }
  if (state.pages_base_addr % kGuardPageSize != 0 || state.pages_end_addr % kGuardPageSize != 0) return false;
  if (state.pages_base_addr >= state.pages_end_addr) return false;
  if (state.first_page_addr != state.pages_base_addr + kGuardPageSize) return false;
  // The reserved range must hold exactly every reserved slot's stride plus the leading guard page,
  // matching first_page_addr one page past the base.
  if (state.pages_end_addr - state.pages_base_addr != state.total_reserved_slots * kSlotStride + kGuardPageSize) {
    return false;
  }
  return state.metadata_addr != 0 && state.slot_to_metadata_addr != 0;
}

std::optional<std::vector<uint64_t>> UnpackStackTrace(std::span<const uint8_t> packed) {
  std::vector<uint64_t> frames;
  uint64_t frame = 0;
  size_t position = 0;
  // Each frame is a zigzag varint delta from the previous one, starting at 0; decoding stops after
  // kMaxStackFrames frames and ignores the remaining bytes, and empty input gives an empty trace.
  while (position < packed.size() && frames.size() < kMaxStackFrames) {
    uint64_t value = 0;
    bool complete = false;
    for (size_t i = 0; i < kMaxVarintBytes && position < packed.size(); ++i) {
      const uint8_t byte = packed[position++];
      value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
      if (!(byte & 0x80)) {
        complete = true;
        break;
      }
    }
    if (!complete) {
      // Ten bytes with the continuation bit still set are no varint either.
      return std::nullopt;
    }
    // Zigzag decoding: even values are non-negative and odd ones negative, so 4 gives +2 and 3
    // gives -2; unsigned wraparound makes a negative delta subtract.
    const uint64_t delta = (value >> 1) ^ (0 - (value & 1));
    frame += delta;
    frames.push_back(frame);
  }
  return frames;
}

uint64_t NearestSlotAddress(const AllocatorState& state, uint64_t address) {
  const uint64_t last_slot = state.pages_end_addr - kSlotStride;
  if (address < state.first_page_addr) return state.first_page_addr;
  if (address > last_slot) return last_slot;
  const uint64_t offset = (address - state.first_page_addr) % kSlotStride;
  if (offset >= kGuardPageSize) {
    // In a guard page: it belongs to the slot whose page is nearer.
    if (offset - kGuardPageSize >= kGuardPageSize / 2) {
      address += kGuardPageSize / 2;
    } else {
      address -= kGuardPageSize / 2;
    }
  }
  return state.first_page_addr + (address - state.first_page_addr) / kSlotStride * kSlotStride;
}

MetadataLookup LookupMetadata(const AllocatorState& state, uint64_t crash_address,
                              std::span<const uint16_t> slot_to_metadata, std::span<const SlotMetadata> metadata) {
  const uint64_t slot_address = NearestSlotAddress(state, crash_address);
  const uint64_t slot_index = (slot_address - state.first_page_addr) / kSlotStride;
  // Both the state's count and the span actually read must bound the index, since either may be
  // smaller.
  if (slot_index >= state.total_reserved_slots || slot_index >= slot_to_metadata.size()) {
    return {LookupOutcome::kBadSlotIndex, 0,
            Format("Bad slot index %u >= %zu", static_cast<unsigned>(slot_index),
                   static_cast<size_t>(state.total_reserved_slots))};
  }
  const uint16_t metadata_index = slot_to_metadata[slot_index];
  // The free-slot sentinel is tested before the range check so it is not reported as a bad index.
  if (metadata_index == kFreeSlotIndex) return {LookupOutcome::kNoMetadata, 0, {}};
  if (metadata_index >= state.num_metadata || metadata_index >= metadata.size()) {
    return {LookupOutcome::kBadMetadataIndex, 0,
            Format("Bad metadata index %u >= %zu", static_cast<unsigned>(metadata_index),
                   static_cast<size_t>(state.num_metadata))};
  }
  const uint64_t alloc_ptr = metadata[metadata_index].alloc_ptr;
  if (NearestSlotAddress(state, alloc_ptr) != slot_address) {
    return {LookupOutcome::kOutdatedMetadata, 0,
            Format("Outdated metadata index %u: slot for %zx does not match %zx", static_cast<unsigned>(metadata_index),
                   static_cast<size_t>(alloc_ptr), static_cast<size_t>(crash_address))};
  }
  return {LookupOutcome::kFound, metadata_index, {}};
}

ErrorType GetErrorType(const AllocatorState& state, uint64_t crash_address, bool allocation_trace_collected,
                       bool deallocation_trace_collected) {
  // Order matters: an invalid free wins outright, a missing allocation trace makes anything else
  // unknown, and a double free outranks a plain use after free.
  if (state.free_invalid_address) return ErrorType::kFreeInvalidAddress;
  if (!allocation_trace_collected) return ErrorType::kUnknown;
  if (state.double_free_address) return ErrorType::kDoubleFree;
  if (deallocation_trace_collected) return ErrorType::kUseAfterFree;
  if (crash_address < state.first_page_addr) return ErrorType::kBufferUnderflow;
  if (crash_address > state.pages_end_addr - 2 * state.page_size) return ErrorType::kBufferOverflow;
  const uint64_t offset = (crash_address - state.first_page_addr) % kSlotStride;
  // In a guard page, the upper half is nearer the next slot, so the access ran below it
  // (underflow); the lower half ran past the previous slot (overflow).
  if (offset >= kGuardPageSize) {
    return offset - kGuardPageSize >= kGuardPageSize / 2 ? ErrorType::kBufferUnderflow : ErrorType::kBufferOverflow;
  }
  VLOG(1) << "Hit impossible error condition, likely caused by a racy use-after-free";
  return ErrorType::kUnknown;
}

}  // namespace varn_asan
