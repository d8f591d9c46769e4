/*
 * Turns crash facts and bytes read from the crashed process into a CrashRecord for either the
 * guard-page allocator or the lightweight detector. Each analyzer first filters on the exception,
 * the context and a readable state, and leaves `claimed` false while the crash is not tied to the
 * detector. Once the crash address or a tagged register ties it there, the analyzer sets
 * `claimed`, fills the record, and on each later failure returns with missing_metadata true, an
 * internal_error and a result naming the step. Every array is read through ReadArray.
 */
#include "components/varn_asan/crash_handler/crash_analyzer.h"

#include <span>

#include "base/logging.h"

namespace varn_asan {

namespace {

constexpr uint32_t kAccessViolation = 0xC0000005;
constexpr uint64_t kLightweightFaultAddress = ~uint64_t{0};
constexpr uint64_t kLightweightTagMask = 0xFFFF000000000000;
constexpr uint64_t kLightweightTag = 0xEFED000000000000;
// The published modes 1 and 2 are reported as 2 and 3, and any other mode is reported as 0.
constexpr uint32_t kLightweightModeBase = 1;

// Reads `count` records at `address`, refusing sizes or addresses that wrap.
template <class T>
bool ReadArray(const MemoryReader& read_memory, uint64_t address, uint64_t count, std::vector<T>* out) {
  const uint64_t size = count * sizeof(T);
  // Dividing the product back catches a wrapped size: 2^62 records of 440 bytes do not divide back
  // to 2^62. The address check refuses ~0 - 100 plus 1760 bytes, whose end would wrap.
  if (count != 0 && (size / sizeof(T) != count || address + size < address)) return false;
  out->resize(static_cast<size_t>(count));
  // A zero count yields an empty vector without calling the reader.
  return count == 0 || read_memory(address, static_cast<size_t>(size), out->data());
}

// The message of an allocation or deallocation record: its thread and, when collected and sane,
// its trace out of the shared pool.
std::optional<AllocationRecord> RecordFor(const AllocationRecordLayout& layout, std::span<const uint8_t> pool,
                                          size_t trace_offset, bool lengths_fit) {
  // Thread 0 with trace length 0 means nothing was recorded, so the record is left out.
  if (layout.thread_id == 0 && layout.trace_len == 0) return std::nullopt;
  AllocationRecord record;
  record.thread_id = layout.thread_id;
  // The trace is decoded only when it was collected, is non-empty, and both this trace and the
  // pair together fit the pool. A trace that fails to unpack leaves stack_trace empty but keeps
  // the thread.
  if (layout.trace_collected && layout.trace_len >= 1 && layout.trace_len <= pool.size() && lengths_fit &&
      trace_offset + layout.trace_len <= pool.size()) {
    std::optional<std::vector<uint64_t>> frames = UnpackStackTrace(pool.subspan(trace_offset, layout.trace_len));
    if (frames) record.stack_trace = std::move(*frames);
  }
  return record;
}

uint64_t CrashAddress(const AllocatorState& state, const CrashFacts& facts) {
  // The allocator's own double-free report wins, then an invalid-free report, and only then the
  // faulting address of an access violation. A return of 0 means no address.
  if (state.double_free_address) return state.double_free_address;
  if (state.free_invalid_address) return state.free_invalid_address;
  if (facts.exception_status == kAccessViolation && facts.parameters.size() >= 2) return facts.parameters[1];
  return 0;
}

}  // namespace

AnalysisOutcome AnalyzeGuardPageCrash(std::optional<uint64_t> state_address, const CrashFacts& facts,
                                      const MemoryReader* read_memory, Allocator allocator) {
  AnalysisOutcome outcome;
  if (!state_address || !facts.has_exception) return outcome;
  switch (facts.context) {
    case ContextKind::kNone:
      outcome.result = AnalysisResult::kExceptionWithoutContext;
      return outcome;
    case ContextKind::k32Bit:
      outcome.result = AnalysisResult::kProcess32Bit;
      return outcome;
    case ContextKind::kX86_64:
    case ContextKind::kOther64Bit:
      break;
  }
  if (!read_memory) {
    outcome.result = AnalysisResult::kNoProcessMemory;
    return outcome;
  }
  AllocatorState state;
  if (!(*read_memory)(*state_address, sizeof(state), &state)) {
    outcome.result = AnalysisResult::kStateUnreadable;
    return outcome;
  }
  if (!IsValidAllocatorState(state)) {
    outcome.result = AnalysisResult::kStateInvalid;
    return outcome;
  }
  const uint64_t crash_address = CrashAddress(state, facts);
  // The region is half-open: pages_end_addr itself is outside it.
  if (crash_address == 0 || crash_address < state.pages_base_addr || crash_address >= state.pages_end_addr) {
    return outcome;
  }

  outcome.claimed = true;
  CrashRecord& record = outcome.record;
  record.mode = kModeGuardPage;
  record.region_start = state.pages_base_addr;
  record.region_size = state.pages_end_addr - state.pages_base_addr;
  if (state.free_invalid_address) record.free_invalid_address = state.free_invalid_address;
  // Stays true until a slot's metadata is accepted, so every early return below reports missing
  // metadata.
  record.missing_metadata = true;
  record.allocator = allocator;

  // Both counts are bounded by the state's validation: at most 2048 records and 16384 entries.
  std::vector<SlotMetadata> metadata;
  if (!ReadArray(*read_memory, state.metadata_addr, state.num_metadata, &metadata)) {
    record.internal_error = "Failed to read metadata.";
    outcome.result = AnalysisResult::kMetadataUnreadable;
    return outcome;
  }
  std::vector<uint16_t> slot_to_metadata;
  if (!ReadArray(*read_memory, state.slot_to_metadata_addr, state.total_reserved_slots, &slot_to_metadata)) {
    record.internal_error = "Failed to read slot_to_metadata.";
    outcome.result = AnalysisResult::kSlotMapUnreadable;
    return outcome;
  }

  const MetadataLookup lookup = LookupMetadata(state, crash_address, slot_to_metadata, metadata);
  switch (lookup.outcome) {
    case LookupOutcome::kBadSlotIndex:
      record.internal_error = lookup.message;
      outcome.result = AnalysisResult::kBadSlotIndex;
      return outcome;
    case LookupOutcome::kBadMetadataIndex:
      record.internal_error = lookup.message;
      outcome.result = AnalysisResult::kBadMetadataIndex;
      return outcome;
    case LookupOutcome::kOutdatedMetadata:
      record.internal_error = lookup.message;
      outcome.result = AnalysisResult::kOutdatedMetadata;
      return outcome;
    case LookupOutcome::kNoMetadata:
      outcome.result = AnalysisResult::kAnalyzed;
      return outcome;
    case LookupOutcome::kFound:
      break;
  }

  const SlotMetadata& slot = metadata[lookup.metadata_index];
  record.error_type = GetErrorType(state, crash_address, slot.alloc.trace_collected, slot.dealloc.trace_collected);
  record.missing_metadata = false;
  record.allocation_address = slot.alloc_ptr;
  record.allocation_size = slot.alloc_size;
  const std::span<const uint8_t> pool(slot.stack_trace_pool);
  // For example, lengths of 300 and 200 sum to 500, which is over 400, so neither trace is
  // decoded.
  const bool lengths_fit = size_t{slot.alloc.trace_len} + slot.dealloc.trace_len <= kStackTracePoolSize;
  record.allocation = RecordFor(slot.alloc, pool, 0, lengths_fit);
  // The deallocation trace starts where the allocation trace ends.
  record.deallocation = RecordFor(slot.dealloc, pool, slot.alloc.trace_len, lengths_fit);
  outcome.result = AnalysisResult::kAnalyzed;
  return outcome;
}

AnalysisOutcome AnalyzeLightweightCrash(std::optional<uint64_t> state_address, const CrashFacts& facts,
                                        const MemoryReader* read_memory) {
  AnalysisOutcome outcome;
  if (!state_address || !facts.has_exception) return outcome;
  // Unlike the guard-page path, a non-64-bit context here sets no result.
  if (facts.context != ContextKind::kX86_64 && facts.context != ContextKind::kOther64Bit) return outcome;
  if (!read_memory) {
    outcome.result = AnalysisResult::kNoProcessMemory;
    return outcome;
  }
  LightweightDetectorState state;
  if (!(*read_memory)(*state_address, sizeof(state), &state)) return outcome;
  // No records leaves no index to compute.
  if (state.metadata_addr == 0 || state.num_metadata == 0 || state.num_metadata > kMaxLightweightMetadata) {
    return outcome;
  }
  const uint32_t mode = state.mode == 1 || state.mode == 2 ? state.mode + kLightweightModeBase : 0;

  CrashRecord& record = outcome.record;
  std::vector<LightweightSlotMetadata> metadata;
  // This read comes before the context and fault-address checks, so an unreadable array is claimed
  // whatever the fault was.
  if (!ReadArray(*read_memory, state.metadata_addr, state.num_metadata, &metadata)) {
    outcome.claimed = true;
    record.mode = mode;
    record.missing_metadata = true;
    record.internal_error = "Failed to read lightweight metadata.";
    outcome.result = AnalysisResult::kLightweightMetadataUnreadable;
    return outcome;
  }
  if (facts.context != ContextKind::kX86_64) {
    outcome.result = AnalysisResult::kLightweightUnsupportedContext;
    return outcome;
  }
  // Only a fault at the all-ones address can come from a tagged pointer.
  if (facts.exception_status != kAccessViolation || facts.parameters.size() < 2 ||
      facts.parameters[1] != kLightweightFaultAddress) {
    return outcome;
  }

  bool tagged = false;
  std::optional<uint32_t> candidate;
  for (const uint64_t value : facts.registers) {
    if ((value & kLightweightTagMask) != kLightweightTag) continue;
    tagged = true;
    const uint32_t id = static_cast<uint32_t>((value >> 16) & 0xFFFFFFFF);
    // The id is reduced modulo the record count: id 100 with 8 records gives index 4. Ids below
    // the count index directly, which gives the same result.
    const size_t index = id < metadata.size() ? id : id % metadata.size();
    // A record holding another id is skipped, but the register still counts as tagged.
    if (metadata[index].id != id) continue;
    if (!candidate) {
      candidate = id;
    } else if (*candidate != id) {
      outcome.claimed = true;
      record.mode = mode;
      record.missing_metadata = true;
      record.internal_error = "Found conflicting lightweight metadata IDs.";
      outcome.result = AnalysisResult::kLightweightConflictingIds;
      return outcome;
    }
  }
  // Without any tagged register, the fault is not the detector's and is left unclaimed.
  if (!tagged) return outcome;
  outcome.claimed = true;
  record.mode = mode;
  if (!candidate) {
    record.missing_metadata = true;
    record.internal_error = "The computed lightweight metadata index was invalid or outdated.";
    outcome.result = AnalysisResult::kLightweightIdInvalid;
    return outcome;
  }
  const LightweightSlotMetadata& slot = metadata[*candidate < metadata.size() ? *candidate
                                                                                : *candidate % metadata.size()];
  record.missing_metadata = false;
  record.allocator = Allocator::kBlock;
  record.error_type = ErrorType::kUseAfterFree;
  record.allocation_address = slot.alloc_ptr;
  record.allocation_size = slot.alloc_size;
  // Only the deallocation trace exists, at offset 0, so lengths_fit is true and only the pool
  // bounds limit it.
  record.deallocation = RecordFor(slot.dealloc, std::span<const uint8_t>(slot.stack_trace_pool), 0, true);
  outcome.result = AnalysisResult::kLightweightFound;
  return outcome;
}

}  // namespace varn_asan
