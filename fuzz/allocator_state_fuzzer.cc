// The client allocators' published state as the crash handler reads it out of a crashed process:
// an allocator state, its metadata records and slot map, or the lightweight detector's state and
// records, all from the fuzzer's memory (see fixture_memory.h; the state is read at the base).
// Before the memory: a flags byte (bit 0: the lightweight analysis, else the guard-page one;
// bits 1-2: the context kind; bit 3: the exception is an access violation; bit 4: no process
// memory), the faulting address (8 bytes), one register value (8 bytes) and its index (1 byte).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "components/varn_asan/crash_handler/allocator_state.h"
#include "components/varn_asan/crash_handler/crash_analyzer.h"
#include "fuzz/fixture_memory.h"

namespace {

constexpr uint64_t kBase = 0x10000000;
constexpr size_t kHeaderSize = 18;

void CheckRecord(const varn_asan::AnalysisOutcome& outcome) {
  const varn_asan::CrashRecord& record = outcome.record;
  for (const auto* info : {&record.allocation, &record.deallocation}) {
    if (*info && (*info)->stack_trace.size() > varn_asan::kMaxStackFrames) __builtin_trap();
  }
  // A record whose metadata was found names its allocation.
  if (outcome.claimed && record.missing_metadata == false &&
      (!record.allocation_address || !record.allocation_size || !record.error_type)) {
    __builtin_trap();
  }
  // Nothing is recorded for a crash that is not claimed.
  if (!outcome.claimed && (record.missing_metadata || record.internal_error)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeaderSize) return 0;
  const uint8_t flags = data[0];
  varn_asan::CrashFacts facts;
  facts.has_exception = true;
  facts.context = static_cast<varn_asan::ContextKind>((flags >> 1) & 3);
  facts.exception_status = (flags & 8) ? 0xC0000005 : 0xC0000409;
  uint64_t fault_address;
  std::memcpy(&fault_address, data + 1, 8);
  facts.parameters = {0, fault_address};
  std::memcpy(&facts.registers[data[17] % facts.registers.size()], data + 9, 8);

  const fuzz::FixtureMemory memory(data + kHeaderSize, size - kHeaderSize, kBase);
  const varn_asan::MemoryReader reader = [&memory](uint64_t address, size_t length, void* buffer) {
    return memory.Read(address, length, buffer);
  };
  const varn_asan::MemoryReader* read_memory = (flags & 16) ? nullptr : &reader;

  if (flags & 1) {
    CheckRecord(varn_asan::AnalyzeLightweightCrash(kBase, facts, read_memory));
  } else {
    const varn_asan::AnalysisOutcome outcome =
        varn_asan::AnalyzeGuardPageCrash(kBase, facts, read_memory, varn_asan::Allocator::kSystem);
    CheckRecord(outcome);
    varn_asan::AllocatorState state;
    // A state that does not pass the checks is never walked.
    if (outcome.claimed && (!memory.Read(kBase, sizeof(state), &state) || !varn_asan::IsValidAllocatorState(state))) {
      __builtin_trap();
    }
  }

  // The trace decoder on its own, over the raw bytes.
  const auto frames = varn_asan::UnpackStackTrace({data, size});
  if (frames && frames->size() > varn_asan::kMaxStackFrames) __builtin_trap();
  return 0;
}
