#ifndef COMPONENTS_VARN_ASAN_CRASH_HANDLER_CRASH_ANALYZER_H_
#define COMPONENTS_VARN_ASAN_CRASH_HANDLER_CRASH_ANALYZER_H_

// Whether a crash was caused by one of the client's guard-page allocators or by its lightweight
// use-after-free detector, and what the handler records about it. Plain code over what the
// caller copies out of the crashed process: the memory is read through `MemoryReader`, nothing
// here calls the system.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "components/varn_asan/crash_handler/allocator_state.h"

namespace varn_asan {

enum class Allocator : uint32_t { kSystem = 0, kBlock = 1 };

// Recorded in "Security.VarnAsan.CrashAnalysisResult.*".
enum class AnalysisResult : int32_t {
  kAnalyzed = 1,
  kNoProcessMemory = 2,
  kStateUnreadable = 3,
  kStateInvalid = 4,
  kExceptionWithoutContext = 6,
  kProcess32Bit = 7,
  kBadSlotIndex = 8,
  kMetadataUnreadable = 9,
  kBadMetadataIndex = 10,
  kOutdatedMetadata = 11,
  kSlotMapUnreadable = 12,
  kLightweightFound = 13,
  kLightweightMetadataUnreadable = 14,
  kLightweightIdInvalid = 15,
  kLightweightUnsupportedContext = 16,
  kLightweightConflictingIds = 17,
  kMaxValue = 18,
};

struct AllocationRecord {
  std::optional<uint64_t> thread_id;
  std::vector<uint64_t> stack_trace;
};

// The stream's record; every field is written only when set.
struct CrashRecord {
  std::optional<ErrorType> error_type;
  std::optional<uint64_t> allocation_address;
  std::optional<uint64_t> allocation_size;
  std::optional<AllocationRecord> allocation;
  std::optional<AllocationRecord> deallocation;
  std::optional<uint64_t> region_start;
  std::optional<uint64_t> region_size;
  std::optional<uint64_t> free_invalid_address;
  std::optional<bool> missing_metadata;
  std::optional<std::string> internal_error;
  std::optional<Allocator> allocator;
  std::optional<uint32_t> mode;
};

// Record modes.
constexpr uint32_t kModeGuardPage = 1;

enum class ContextKind { kNone, k32Bit, kX86_64, kOther64Bit };

// What the analysis needs of the crash.
struct CrashFacts {
  bool has_exception = false;
  ContextKind context = ContextKind::kNone;
  uint32_t exception_status = 0;
  std::vector<uint64_t> parameters;
  // rax, rbx, rcx, rdx, rdi, rsi, rbp, rsp, r8 to r15, rip; for an x86-64 context only.
  std::array<uint64_t, 17> registers = {};
};

// Copies `size` bytes at `address` of the crashed process into `buffer`; false when any of them
// cannot be read.
using MemoryReader = std::function<bool(uint64_t address, size_t size, void* buffer)>;

struct AnalysisOutcome {
  // The crash is this allocator's: later analyses are not asked.
  bool claimed = false;
  std::optional<AnalysisResult> result;
  CrashRecord record;
};

// `read_memory` null: the process's memory is not available.
AnalysisOutcome AnalyzeGuardPageCrash(std::optional<uint64_t> state_address, const CrashFacts& facts,
                                      const MemoryReader* read_memory, Allocator allocator);
AnalysisOutcome AnalyzeLightweightCrash(std::optional<uint64_t> state_address, const CrashFacts& facts,
                                        const MemoryReader* read_memory);

}  // namespace varn_asan

#endif  // COMPONENTS_VARN_ASAN_CRASH_HANDLER_CRASH_ANALYZER_H_
