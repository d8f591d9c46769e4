/*
 * Checks the state-decoding helpers against hand-built states and packed traces, then runs
 * AnalyzeGuardPageCrash and AnalyzeLightweightCrash over a FakeProcess whose memory is a map of
 * byte ranges. Each analysis test builds a fixture holding a valid published state, damages one
 * field or record per case, publishes the result at fixed addresses and analyses a crafted
 * CrashFacts through the process's MemoryReader. Pack is the encoder matching UnpackStackTrace, so
 * traces can be written into the metadata pools and compared frame for frame after decoding.
 */
#include "components/varn_asan/crash_handler/allocator_state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "components/varn_asan/crash_handler/crash_analyzer.h"

namespace varn_asan {
namespace {

// Fixed addresses are far enough apart that the state, metadata array and slot map written by the
// fixtures never share a range.
constexpr uint64_t kBase = 0x10000000;
constexpr uint64_t kStateAddress = 0x5000;
constexpr uint64_t kMetadataAddress = 0x100000;
constexpr uint64_t kSlotMapAddress = 0x200000;

// Lays out a region with a leading guard page followed by `slots` pairs of object page and guard
// page. With slots = 4, the end is kBase + 4 * 8192 + 4096 = 0x10009000, and the first object page
// is at kBase + 4096.
AllocatorState ValidState(uint64_t slots = 4) {
  AllocatorState state = {};
  state.pages_base_addr = kBase;
  state.pages_end_addr = kBase + slots * kSlotStride + kGuardPageSize;
  state.first_page_addr = kBase + kGuardPageSize;
  state.num_metadata = slots;
  state.total_requested_slots = slots;
  state.total_reserved_slots = slots;
  state.page_size = kGuardPageSize;
  state.metadata_addr = kMetadataAddress;
  state.slot_to_metadata_addr = kSlotMapAddress;
  return state;
}

// The object page of `slot`: slot 1 is 0x10000000 + 0x1000 + 0x2000 = 0x10003000, and slot 3 is
// 0x10007000.
uint64_t SlotPage(uint64_t slot) { return kBase + kGuardPageSize + slot * kSlotStride; }

// Encodes each frame as the zigzag of its difference from the previous frame, written as a
// little-endian base-128 varint whose high bit marks a following byte.
std::vector<uint8_t> Pack(const std::vector<uint64_t>& frames) {
  std::vector<uint8_t> bytes;
  uint64_t previous = 0;
  for (const uint64_t frame : frames) {
    // Unsigned subtraction wraps modulo 2^64, so a frame below the previous one becomes a negative
    // signed delta.
    const int64_t delta = static_cast<int64_t>(frame - previous);
    // Zigzag maps 0, -1, 1, -2 to 0, 1, 2, 3. For example, 0x7ff600000f00 after 0x7ff600001000 has
    // delta -0x100, which encodes as 0x1FF and then as the bytes 0xFF, 0x03.
    uint64_t value = (static_cast<uint64_t>(delta) << 1) ^ static_cast<uint64_t>(delta >> 63);
    previous = frame;
    // The do-while emits at least one byte, so a zero value still takes one byte.
    do {
      bytes.push_back(static_cast<uint8_t>((value & 0x7F) | (value >> 7 ? 0x80 : 0)));
      value >>= 7;
    } while (value);
  }
  return bytes;
}

TEST(AllocatorState, StateAddressIsHexWithAnOptionalPrefixAndNothingElse) {
  const struct {
    const char* text;
    std::optional<uint64_t> address;
  } kCases[] = {
      {"1a2B", 0x1a2b},       {"0x7ff612340000", 0x7ff612340000}, {"0XFFFFFFFFFFFFFFFF", ~0ull},
      {"", std::nullopt},     {"0x", std::nullopt},               {"-1", std::nullopt},
      {"+1", std::nullopt},   {" 12", std::nullopt},              {"12 ", std::nullopt},
      {"0x0x1", std::nullopt}, {"10000000000000000", std::nullopt}, {"g1", std::nullopt},
      {"0x00000000000000000001a", 0x1a}, {"000", 0},
  };
  // The cases show that leading zeros beyond sixteen digits are accepted as long as the value
  // fits, while seventeen significant digits (2^64) are refused.
  for (const auto& c : kCases) EXPECT_EQ(ParseStateAddress(c.text), c.address) << c.text;
}

TEST(AllocatorState, OnlyStatesThatDescribeAWalkableRegionAreValid) {
  EXPECT_TRUE(IsValidAllocatorState(ValidState()));
  // Every limit is inclusive: 8192 requested slots, 16384 reserved slots and 2048 metadata records
  // together still pass.
  AllocatorState largest = ValidState(8192);
  largest.num_metadata = 2048;
  largest.total_reserved_slots = 16384;
  largest.pages_end_addr = largest.pages_base_addr + 16384 * kSlotStride + kGuardPageSize;
  EXPECT_TRUE(IsValidAllocatorState(largest));
  const struct {
    const char* what;
    void (*damage)(AllocatorState*);
  } kCases[] = {
      {"page size", [](AllocatorState* s) { s->page_size = 8192; }},
      {"no requested slots", [](AllocatorState* s) { s->total_requested_slots = 0; }},
      {"requested past the limit", [](AllocatorState* s) { s->total_requested_slots = 8193; }},
      {"reserved below requested", [](AllocatorState* s) { s->total_reserved_slots = 3; }},
      {"reserved past the limit",
       [](AllocatorState* s) {
         // The end moves with the count, so only the reserved-slot limit is broken and the region
         // size still matches.
         s->total_reserved_slots = 16385;
         s->pages_end_addr = s->pages_base_addr + 16385 * kSlotStride + kGuardPageSize;
       }},
      {"huge slot count that wraps the size",
       [](AllocatorState* s) {
         // 2^62 slots times 8192 bytes wraps to zero, so the end is base plus one guard page and a
         // size check done in the same arithmetic would agree. Only the count bound can reject
         // this state.
         s->total_reserved_slots = 1ull << 62;
         s->pages_end_addr = s->pages_base_addr + (1ull << 62) * kSlotStride + kGuardPageSize;
       }},
      {"no metadata", [](AllocatorState* s) { s->num_metadata = 0; }},
      {"more metadata than slots", [](AllocatorState* s) { s->num_metadata = 5; }},
      {"unaligned base", [](AllocatorState* s) { s->pages_base_addr += 8; }},
      {"unaligned end", [](AllocatorState* s) { s->pages_end_addr += 8; }},
      {"end before base", [](AllocatorState* s) { std::swap(s->pages_base_addr, s->pages_end_addr); }},
      {"first page elsewhere", [](AllocatorState* s) { s->first_page_addr += kGuardPageSize; }},
      {"region size", [](AllocatorState* s) { s->pages_end_addr += kSlotStride; }},
      {"null metadata", [](AllocatorState* s) { s->metadata_addr = 0; }},
      {"null slot map", [](AllocatorState* s) { s->slot_to_metadata_addr = 0; }},
  };
  for (const auto& c : kCases) {
    AllocatorState state = ValidState();
    c.damage(&state);
    EXPECT_FALSE(IsValidAllocatorState(state)) << c.what;
  }
  // With 4096 slots, 2049 records would pass the "no more metadata than slots" rule, so only the
  // 2048 metadata limit rejects this state.
  AllocatorState many_metadata = ValidState(4096);
  many_metadata.num_metadata = 2049;
  EXPECT_FALSE(IsValidAllocatorState(many_metadata));
}

TEST(AllocatorState, TracesUnpackFromZigzagDeltasAndRefuseATruncatedVarint) {
  // The frames go down, wrap to the maximum and drop back to zero, so negative and wrapping deltas
  // are both covered.
  const std::vector<uint64_t> frames = {0x7ff600001000, 0x7ff600000f00, 0x10, ~0ull, 0};
  EXPECT_EQ(UnpackStackTrace(Pack(frames)), frames);
  // Empty input decodes to an empty trace, not to nothing.
  EXPECT_EQ(UnpackStackTrace({}), std::vector<uint64_t>());

  std::vector<uint8_t> truncated = Pack(frames);
  // Setting the continuation bit on the final byte makes the input end inside a varint.
  truncated.back() |= 0x80;
  EXPECT_EQ(UnpackStackTrace(truncated), std::nullopt);
  // Eleven continuation bytes: no varint is that long.
  EXPECT_EQ(UnpackStackTrace(std::vector<uint8_t>(11, 0x80)), std::nullopt);

  // At most 400 frames; bytes after them are not looked at.
  std::vector<uint8_t> long_trace(400, 0x02);  // +1 each
  // Each 0x02 is zigzag 1, so frame n is n and the 400th frame is 400. The dangling 0x80 would
  // fail the unpack if it were read, so success shows decoding stops at the frame limit.
  long_trace.push_back(0x80);
  const auto unpacked = UnpackStackTrace(long_trace);
  ASSERT_TRUE(unpacked);
  ASSERT_EQ(unpacked->size(), 400u);
  EXPECT_EQ(unpacked->back(), 400u);
}

// The cases lie in the four-slot valid state. SlotPage(0) - 1 falls in the leading guard page. A
// guard page's lower half belongs to the slot before it (overflow) and its upper half to the slot
// after it (underflow). A freed flag without an allocation trace, or an allocation that was never
// freed, gives kUnknown.
TEST(AllocatorState, ErrorTypeFollowsTheRecordsThenTheAccessedPage) {
  const AllocatorState state = ValidState();
  const uint64_t last = SlotPage(3);
  const struct {
    const char* what;
    uint64_t address;
    bool allocated;
    bool freed;
    ErrorType type;
  } kCases[] = {
      {"freed object", SlotPage(1) + 8, true, true, ErrorType::kUseAfterFree},
      {"before the first slot's page", SlotPage(0) - 1, true, false, ErrorType::kBufferUnderflow},
      {"the last slot's final guard page", last + kGuardPageSize + 1, true, false, ErrorType::kBufferOverflow},
      {"lower half of a guard page", SlotPage(1) + kGuardPageSize + 10, true, false, ErrorType::kBufferOverflow},
      {"upper half of a guard page", SlotPage(2) - 10, true, false, ErrorType::kBufferUnderflow},
      {"inside a live object", SlotPage(1) + 8, true, false, ErrorType::kUnknown},
      {"no allocation trace", SlotPage(1) + 8, false, true, ErrorType::kUnknown},
  };
  for (const auto& c : kCases) EXPECT_EQ(GetErrorType(state, c.address, c.allocated, c.freed), c.type) << c.what;

  AllocatorState double_free = state;
  double_free.double_free_address = SlotPage(1);
  // With double_free_address set, kDoubleFree is returned for the reported address.
  EXPECT_EQ(GetErrorType(double_free, SlotPage(1), true, true), ErrorType::kDoubleFree);
  AllocatorState invalid_free = double_free;
  invalid_free.free_invalid_address = SlotPage(1) + 3;
  // invalid_free still carries the double-free address, so this shows free_invalid_address winning
  // over it, even with no traces collected.
  EXPECT_EQ(GetErrorType(invalid_free, SlotPage(1), false, false), ErrorType::kFreeInvalidAddress);
}

TEST(AllocatorState, NearestSlotSplitsGuardPagesInTheMiddle) {
  const AllocatorState state = ValidState();
  // kBase is inside the leading guard page, which belongs to slot 0.
  EXPECT_EQ(NearestSlotAddress(state, kBase), SlotPage(0));
  EXPECT_EQ(NearestSlotAddress(state, SlotPage(1) + 4095), SlotPage(1));
  // Offset 2047 in the guard page after slot 1 is still slot 1's, while offset 2048 is slot 2's:
  // the split is at the page's midpoint.
  EXPECT_EQ(NearestSlotAddress(state, SlotPage(1) + kGuardPageSize + 2047), SlotPage(1));
  EXPECT_EQ(NearestSlotAddress(state, SlotPage(1) + kGuardPageSize + 2048), SlotPage(2));
  EXPECT_EQ(NearestSlotAddress(state, state.pages_end_addr - 1), SlotPage(3));
  // Addresses past the region clamp to the last slot.
  EXPECT_EQ(NearestSlotAddress(state, ~0ull), SlotPage(3));
}

// ---------------------------------------------------------------------------------------------
// The analysis over a process made of byte ranges.

class FakeProcess {
 public:
  // Replaces whatever was stored at exactly `address`. Ranges are keyed by their start, and
  // re-putting at a different start adds a separate range.
  void Put(uint64_t address, const void* data, size_t size) {
    ranges_[address].assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  }
  template <class T>
  void Put(uint64_t address, const T& value) {
    Put(address, &value, sizeof(value));
  }
  // The lambda captures `this`, so the FakeProcess must outlive every reader it returns. Each
  // Analyze helper keeps both as locals in one scope.
  MemoryReader Reader() const {
    return [this](uint64_t address, size_t size, void* buffer) {
      for (const auto& [start, bytes] : ranges_) {
        // `address - start` is only formed once address >= start, and the size is compared against
        // the remaining bytes rather than added to the offset. This keeps the check from wrapping
        // even for an address near 2^64. A read must lie wholly inside one range, so a read
        // spanning two adjacent ranges fails.
        if (address >= start && address - start <= bytes.size() && size <= bytes.size() - (address - start)) {
          std::memcpy(buffer, bytes.data() + (address - start), size);
          return true;
        }
      }
      return false;
    };
  }

 private:
  std::map<uint64_t, std::vector<uint8_t>> ranges_;
};

// The second parameter is the faulting address, which CrashAddress takes when the status is
// kAccessViolation and there are at least two parameters.
CrashFacts AccessViolationAt(uint64_t address) {
  CrashFacts facts;
  facts.has_exception = true;
  facts.context = ContextKind::kX86_64;
  facts.exception_status = 0xC0000005;
  facts.parameters = {0, address};
  return facts;
}

// A process with the valid four-slot state: slot 1 holds a freed object with both traces.
struct GuardPageFixture {
  // Only slot 1 maps to metadata 0. Its 64-byte object starts at page offset 4032, so it ends
  // exactly at the page end (4032 + 64 = 4096), and the probe at offset 4040 lands 8 bytes inside
  // it.
  GuardPageFixture() {
    state = ValidState();
    metadata.resize(4);
    slot_map = {kFreeSlotIndex, 0, kFreeSlotIndex, kFreeSlotIndex};
    SlotMetadata& slot = metadata[0];
    slot.alloc_ptr = SlotPage(1) + 4032;
    slot.alloc_size = 64;
    const std::vector<uint8_t> alloc_trace = Pack(alloc_frames);
    const std::vector<uint8_t> dealloc_trace = Pack(dealloc_frames);
    // The two traces sit back to back in the pool, with the allocation trace first. This matches
    // the analyzer reading the deallocation trace at offset alloc.trace_len.
    std::memcpy(slot.stack_trace_pool, alloc_trace.data(), alloc_trace.size());
    std::memcpy(slot.stack_trace_pool + alloc_trace.size(), dealloc_trace.data(), dealloc_trace.size());
    slot.alloc = {11, static_cast<uint16_t>(alloc_trace.size()), 1, 0};
    slot.dealloc = {22, static_cast<uint16_t>(dealloc_trace.size()), 1, 0};
  }
  void Publish(FakeProcess* process) const {
    process->Put(kStateAddress, state);
    // Writes the metadata and slot map at the addresses in the fixture's unmodified ValidState, so
    // damaging state.metadata_addr or slot_to_metadata_addr points the analysis at memory with
    // nothing there.
    process->Put(kMetadataAddress, metadata.data(), metadata.size() * sizeof(SlotMetadata));
    process->Put(kSlotMapAddress, slot_map.data(), slot_map.size() * sizeof(uint16_t));
  }
  // Builds a fresh process on every call, so damage applied after construction is what gets
  // published.
  AnalysisOutcome Analyze(const CrashFacts& facts) const {
    FakeProcess process;
    Publish(&process);
    const MemoryReader reader = process.Reader();
    return AnalyzeGuardPageCrash(kStateAddress, facts, &reader, Allocator::kBlock);
  }

  const std::vector<uint64_t> alloc_frames = {0x140001000, 0x140000800, 0x7ffe0000};
  const std::vector<uint64_t> dealloc_frames = {0x140002000};
  AllocatorState state;
  std::vector<SlotMetadata> metadata;
  std::vector<uint16_t> slot_map;
};

TEST(GuardPageAnalysis, UseAfterFreeNamesTheAllocationAndBothStacks) {
  const GuardPageFixture fixture;
  const AnalysisOutcome outcome = fixture.Analyze(AccessViolationAt(SlotPage(1) + 4040));
  ASSERT_TRUE(outcome.claimed);
  EXPECT_EQ(outcome.result, AnalysisResult::kAnalyzed);
  const CrashRecord& record = outcome.record;
  EXPECT_EQ(record.error_type, ErrorType::kUseAfterFree);
  EXPECT_EQ(record.missing_metadata, false);
  EXPECT_EQ(record.allocation_address, SlotPage(1) + 4032);
  EXPECT_EQ(record.allocation_size, 64u);
  ASSERT_TRUE(record.allocation && record.deallocation);
  EXPECT_EQ(record.allocation->thread_id, 11u);
  EXPECT_EQ(record.allocation->stack_trace, fixture.alloc_frames);
  EXPECT_EQ(record.deallocation->thread_id, 22u);
  EXPECT_EQ(record.deallocation->stack_trace, fixture.dealloc_frames);
  EXPECT_EQ(record.region_start, kBase);
  // The four slot pairs plus the leading guard page: 4 * 8192 + 4096 = 36864 bytes.
  EXPECT_EQ(record.region_size, 4 * kSlotStride + kGuardPageSize);
  EXPECT_EQ(record.allocator, Allocator::kBlock);
  EXPECT_EQ(record.mode, kModeGuardPage);
  EXPECT_FALSE(record.internal_error);
  EXPECT_FALSE(record.free_invalid_address);
}

// Damaged states, metadata and traces: each ends as "not claimed" or as a record with the error
// it met, never as a read outside what was copied.
TEST(GuardPageAnalysis, CorruptedStatesGiveNoStreamOrTheirErrorNeverACrash) {
  // A case lists the expected claimed flag, result and internal_error. A null internal_error
  // leaves the message unchecked.
  const struct {
    const char* what;
    void (*damage)(GuardPageFixture*);
    bool claimed;
    std::optional<AnalysisResult> result;
    const char* internal_error;
  } kCases[] = {
      {"reserved slots past the limit", [](GuardPageFixture* f) { f->state.total_reserved_slots = 100000; }, false,
       AnalysisResult::kStateInvalid, nullptr},
      {"metadata count past the limit", [](GuardPageFixture* f) { f->state.num_metadata = 1u << 30; }, false,
       AnalysisResult::kStateInvalid, nullptr},
      {"metadata in unmapped memory", [](GuardPageFixture* f) { f->state.metadata_addr = 0xdead0000; }, true,
       AnalysisResult::kMetadataUnreadable, "Failed to read metadata."},
      {"metadata at the top of the address space",
       [](GuardPageFixture* f) { f->state.metadata_addr = ~0ull - 100; }, true, AnalysisResult::kMetadataUnreadable,
       "Failed to read metadata."},
      {"slot map in unmapped memory", [](GuardPageFixture* f) { f->state.slot_to_metadata_addr = 0xdead0000; },
       true, AnalysisResult::kSlotMapUnreadable, "Failed to read slot_to_metadata."},
      {"slot map names a metadata index past the count", [](GuardPageFixture* f) { f->slot_map[1] = 3000; }, true,
       AnalysisResult::kBadMetadataIndex, "Bad metadata index 3000 >= 4"},
      {"metadata of another slot", [](GuardPageFixture* f) { f->metadata[0].alloc_ptr = SlotPage(3); }, true,
       AnalysisResult::kOutdatedMetadata, nullptr},
      {"slot without metadata", [](GuardPageFixture* f) { f->slot_map[1] = kFreeSlotIndex; }, true,
       AnalysisResult::kAnalyzed, nullptr},
  };
  for (const auto& c : kCases) {
    GuardPageFixture fixture;
    c.damage(&fixture);
    const AnalysisOutcome outcome = fixture.Analyze(AccessViolationAt(SlotPage(1) + 4040));
    EXPECT_EQ(outcome.claimed, c.claimed) << c.what;
    EXPECT_EQ(outcome.result, c.result) << c.what;
    if (c.internal_error) {
      EXPECT_EQ(outcome.record.internal_error, std::string(c.internal_error)) << c.what;
    }
    // Every claimed case stops before metadata is accepted, so missing_metadata stays true.
    if (c.claimed) {
      EXPECT_EQ(outcome.record.missing_metadata, true) << c.what;
    }
  }
  // The slot map still sends slot 1 to metadata 0, but that record's alloc_ptr is SlotPage(3). The
  // message prints both addresses in hexadecimal without a prefix: 0x10007000 and SlotPage(1) +
  // 4040 = 0x10003fc8.
  GuardPageFixture outdated;
  outdated.metadata[0].alloc_ptr = SlotPage(3);
  const auto message = outdated.Analyze(AccessViolationAt(SlotPage(1) + 4040)).record.internal_error;
  ASSERT_TRUE(message);
  EXPECT_EQ(*message, "Outdated metadata index 0: slot for 10007000 does not match 10003fc8");
}

TEST(GuardPageAnalysis, AbsurdTraceLengthsKeepTheRecordButDropTheTraces) {
  const struct {
    const char* what;
    uint16_t alloc_len;
    uint16_t dealloc_len;
  } kCases[] = {
      {"lengths past the pool", 60000, 60000},
      {"lengths that together pass the pool", 300, 200},
      {"allocation trace past the pool", 401, 1},
  };
  for (const auto& c : kCases) {
    GuardPageFixture fixture;
    fixture.metadata[0].alloc.trace_len = c.alloc_len;
    fixture.metadata[0].dealloc.trace_len = c.dealloc_len;
    const AnalysisOutcome outcome = fixture.Analyze(AccessViolationAt(SlotPage(1) + 4040));
    ASSERT_TRUE(outcome.claimed) << c.what;
    EXPECT_EQ(outcome.result, AnalysisResult::kAnalyzed) << c.what;
    ASSERT_TRUE(outcome.record.allocation && outcome.record.deallocation) << c.what;
    EXPECT_EQ(outcome.record.allocation->thread_id, 11u) << c.what;
    EXPECT_TRUE(outcome.record.allocation->stack_trace.empty()) << c.what;
    EXPECT_TRUE(outcome.record.deallocation->stack_trace.empty()) << c.what;
  }
  // A trace that was not collected is not read, and a record with neither thread nor length is
  // left out.
  GuardPageFixture fixture;
  // Thread 0 with length 0 makes the deallocation record absent. Without a collected allocation
  // trace, the error type is kUnknown.
  fixture.metadata[0].dealloc = {};
  fixture.metadata[0].alloc.trace_collected = 0;
  const AnalysisOutcome outcome = fixture.Analyze(AccessViolationAt(SlotPage(1) + 4040));
  ASSERT_TRUE(outcome.record.allocation);
  EXPECT_TRUE(outcome.record.allocation->stack_trace.empty());
  EXPECT_FALSE(outcome.record.deallocation);
  EXPECT_EQ(outcome.record.error_type, ErrorType::kUnknown);
}

// Every case here leaves claimed false. The first three also leave no result, because the filters
// return before any result is set.
TEST(GuardPageAnalysis, WhatIsNotTheAllocatorsIsNotClaimed) {
  const GuardPageFixture fixture;
  FakeProcess process;
  fixture.Publish(&process);
  const MemoryReader reader = process.Reader();
  const auto analyze = [&](std::optional<uint64_t> address, const CrashFacts& facts, const MemoryReader* memory) {
    return AnalyzeGuardPageCrash(address, facts, memory, Allocator::kSystem);
  };
  const CrashFacts inside = AccessViolationAt(SlotPage(1) + 4040);

  AnalysisOutcome outcome = analyze(std::nullopt, inside, &reader);
  EXPECT_FALSE(outcome.claimed);
  EXPECT_FALSE(outcome.result);
  outcome = analyze(kStateAddress, CrashFacts(), &reader);  // no exception
  EXPECT_FALSE(outcome.claimed);
  EXPECT_FALSE(outcome.result);
  outcome = analyze(kStateAddress, AccessViolationAt(kBase - 1), &reader);
  EXPECT_FALSE(outcome.claimed);
  EXPECT_FALSE(outcome.result);
  // pages_end_addr is exclusive, so the first byte past the region is not claimed.
  outcome = analyze(kStateAddress, AccessViolationAt(fixture.state.pages_end_addr), &reader);
  EXPECT_FALSE(outcome.claimed);
  // Any status other than kAccessViolation, or fewer than two parameters, leaves CrashAddress at 0
  // when the state reports no bad free.
  CrashFacts not_an_access_violation = inside;
  not_an_access_violation.exception_status = 0xC0000374;
  EXPECT_FALSE(analyze(kStateAddress, not_an_access_violation, &reader).claimed);
  CrashFacts one_parameter = inside;
  one_parameter.parameters.resize(1);
  EXPECT_FALSE(analyze(kStateAddress, one_parameter, &reader).claimed);

  const struct {
    ContextKind context;
    bool memory;
    uint64_t state_address;
    AnalysisResult result;
  } kRefusals[] = {
      {ContextKind::kNone, true, kStateAddress, AnalysisResult::kExceptionWithoutContext},
      {ContextKind::k32Bit, true, kStateAddress, AnalysisResult::kProcess32Bit},
      {ContextKind::kX86_64, false, kStateAddress, AnalysisResult::kNoProcessMemory},
      {ContextKind::kX86_64, true, 0xdead0000, AnalysisResult::kStateUnreadable},
  };
  // These refusals set a result that says why analysis stopped, yet still leave the crash
  // unclaimed.
  for (const auto& c : kRefusals) {
    CrashFacts facts = inside;
    facts.context = c.context;
    outcome = analyze(c.state_address, facts, c.memory ? &reader : nullptr);
    EXPECT_FALSE(outcome.claimed) << static_cast<int>(c.result);
    EXPECT_EQ(outcome.result, c.result);
  }
}

// The allocator's own report of a double free is analysed whatever the exception was.
TEST(GuardPageAnalysis, DoubleFreeAndInvalidFreeComeFromTheState) {
  // The state's own reports take precedence over the exception, so the empty parameters and the
  // non-access-violation status do not matter.
  GuardPageFixture fixture;
  fixture.state.double_free_address = SlotPage(1) + 4032;
  CrashFacts facts = AccessViolationAt(0);
  facts.exception_status = 0xC0000409;
  facts.parameters = {};
  AnalysisOutcome outcome = fixture.Analyze(facts);
  ASSERT_TRUE(outcome.claimed);
  EXPECT_EQ(outcome.record.error_type, ErrorType::kDoubleFree);

  // Once the double-free address is cleared, the invalid-free report is used and is also copied
  // into the record.
  fixture.state.double_free_address = 0;
  fixture.state.free_invalid_address = SlotPage(1) + 4033;
  outcome = fixture.Analyze(facts);
  ASSERT_TRUE(outcome.claimed);
  EXPECT_EQ(outcome.record.error_type, ErrorType::kFreeInvalidAddress);
  EXPECT_EQ(outcome.record.free_invalid_address, SlotPage(1) + 4033);
}

// ---------------------------------------------------------------------------------------------
// The lightweight detector.

constexpr uint64_t kLightweightState = 0x7000;
constexpr uint64_t kLightweightMetadata = 0x300000;

// Puts the id in bits 16 to 47 under the tag in the top 16 bits. The low 16 bits are ignored by
// the analyzer.
uint64_t Tagged(uint32_t id) { return 0xEFED000000000000ull | uint64_t{id} << 16 | 0x1234; }

struct LightweightFixture {
  LightweightFixture() {
    state.mode = 1;
    state.num_metadata = 8;
    state.metadata_addr = kLightweightMetadata;
    records.resize(8);
    for (uint32_t i = 0; i < 8; ++i) records[i].id = 96 + i;  // id 96 + i lives at index (96 + i) % 8 = i
    // The record is reset and given id 100, which maps to index 100 % 8 = 4, the slot it occupies,
    // so a register tagged with 100 finds it.
    records[4] = {};
    records[4].id = 100;
    records[4].alloc_ptr = 0xabc000;
    records[4].alloc_size = 48;
    const std::vector<uint8_t> trace = Pack({0x140003000, 0x140003100});
    std::memcpy(records[4].stack_trace_pool, trace.data(), trace.size());
    // Lightweight records carry only a deallocation trace, at pool offset 0.
    records[4].dealloc = {33, static_cast<uint16_t>(trace.size()), 1, 0};
  }
  AnalysisOutcome Analyze(const CrashFacts& facts) const {
    FakeProcess process;
    process.Put(kLightweightState, state);
    process.Put(kLightweightMetadata, records.data(), records.size() * sizeof(LightweightSlotMetadata));
    const MemoryReader reader = process.Reader();
    return AnalyzeLightweightCrash(kLightweightState, facts, &reader);
  }
  LightweightDetectorState state = {};
  std::vector<LightweightSlotMetadata> records;
};

// The fault address ~0 is what the analyzer requires before it looks at registers. Each pair sets
// one register by its index.
CrashFacts LightweightFault(std::vector<std::pair<size_t, uint64_t>> registers) {
  CrashFacts facts = AccessViolationAt(~0ull);
  for (const auto& [index, value] : registers) facts.registers[index] = value;
  return facts;
}

TEST(LightweightAnalysis, TaggedRegisterNamesTheFreedAllocation) {
  const LightweightFixture fixture;
  // Two registers carrying the same id are not a conflict. The published mode 1 is reported as 2.
  const AnalysisOutcome outcome = fixture.Analyze(LightweightFault({{2, Tagged(100)}, {16, Tagged(100)}}));
  ASSERT_TRUE(outcome.claimed);
  EXPECT_EQ(outcome.result, AnalysisResult::kLightweightFound);
  EXPECT_EQ(outcome.record.mode, 2u);
  EXPECT_EQ(outcome.record.missing_metadata, false);
  EXPECT_EQ(outcome.record.allocator, Allocator::kBlock);
  EXPECT_EQ(outcome.record.error_type, ErrorType::kUseAfterFree);
  EXPECT_EQ(outcome.record.allocation_address, 0xabc000u);
  EXPECT_EQ(outcome.record.allocation_size, 48u);
  ASSERT_TRUE(outcome.record.deallocation);
  EXPECT_EQ(outcome.record.deallocation->thread_id, 33u);
  EXPECT_EQ(outcome.record.deallocation->stack_trace, (std::vector<uint64_t>{0x140003000, 0x140003100}));
}

TEST(LightweightAnalysis, DamagedOrForeignStatesGiveNoStreamOrTheirError) {
  const struct {
    const char* what;
    void (*damage)(LightweightFixture*);
    CrashFacts facts;
    bool claimed;
    std::optional<AnalysisResult> result;
  } kCases[] = {
      {"conflicting ids", [](LightweightFixture*) {}, LightweightFault({{0, Tagged(100)}, {1, Tagged(101)}}), true,
       AnalysisResult::kLightweightConflictingIds},
      {"id whose record holds another", [](LightweightFixture*) {}, LightweightFault({{0, Tagged(7)}}), true,
       AnalysisResult::kLightweightIdInvalid},
      {"no tagged register", [](LightweightFixture*) {}, LightweightFault({{0, 0x1234}}), false, std::nullopt},
      {"other fault address", [](LightweightFixture*) {}, AccessViolationAt(0x10), false, std::nullopt},
      {"records in unmapped memory", [](LightweightFixture* f) { f->state.metadata_addr = 0xdead0000; },
       LightweightFault({{0, Tagged(100)}}), true, AnalysisResult::kLightweightMetadataUnreadable},
      {"record count past the limit", [](LightweightFixture* f) { f->state.num_metadata = 32769; },
       LightweightFault({{0, Tagged(100)}}), false, std::nullopt},
      {"huge record count", [](LightweightFixture* f) { f->state.num_metadata = ~0ull; },
       LightweightFault({{0, Tagged(100)}}), false, std::nullopt},
      {"no records", [](LightweightFixture* f) { f->state.num_metadata = 0; }, LightweightFault({{0, Tagged(0)}}),
       false, std::nullopt},
      {"null records", [](LightweightFixture* f) { f->state.metadata_addr = 0; },
       LightweightFault({{0, Tagged(100)}}), false, std::nullopt},
  };
  for (const auto& c : kCases) {
    LightweightFixture fixture;
    c.damage(&fixture);
    const AnalysisOutcome outcome = fixture.Analyze(c.facts);
    EXPECT_EQ(outcome.claimed, c.claimed) << c.what;
    EXPECT_EQ(outcome.result, c.result) << c.what;
    if (c.claimed) {
      EXPECT_EQ(outcome.record.missing_metadata, true) << c.what;
      EXPECT_TRUE(outcome.record.internal_error) << c.what;
    }
  }
  // The records are read before the context is checked, so an unsupported 64-bit context reports
  // its result without claiming the crash.
  LightweightFixture fixture;
  CrashFacts other_64_bit = LightweightFault({{0, Tagged(100)}});
  other_64_bit.context = ContextKind::kOther64Bit;
  EXPECT_EQ(fixture.Analyze(other_64_bit).result, AnalysisResult::kLightweightUnsupportedContext);
  EXPECT_FALSE(fixture.Analyze(other_64_bit).claimed);
}

}  // namespace
}  // namespace varn_asan
