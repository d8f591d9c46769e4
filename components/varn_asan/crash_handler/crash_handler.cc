/*
 * Builds the dump's allocator crash stream. It turns the snapshot's exception into `CrashFacts`
 * and finds each analysis's state address among the module annotations. It then runs the
 * system-allocator guard-page analysis, the block-allocator one and the lightweight use-after-free
 * analysis in turn, stopping at the first that claims the crash. Each analysis's result is counted
 * in a histogram. A claimed outcome is logged, copied field by field into the `Crash` protobuf and
 * serialized as the stream's data.
 */
#include "components/varn_asan/crash_handler/crash_handler.h"

#include <optional>
#include <sstream>
#include <string>

#include "base/logging.h"
#include "base/metrics/histogram.h"
#include "components/varn_asan/crash_handler/crash.pb.h"
#include "skorrel/snapshot/cpu_context.h"
#include "skorrel/snapshot/exception_snapshot.h"
#include "skorrel/snapshot/module_snapshot.h"
#include "skorrel/snapshot/process_memory.h"

namespace varn_asan {

namespace {

// Compared with `!=` against annotation names, so they must match what clients publish byte for
// byte; the test client publishes "varn-asan-malloc".
constexpr char kMallocStateAnnotation[] = "varn-asan-malloc";
constexpr char kBlockAllocatorStateAnnotation[] = "varn-asan-partalloc";
constexpr char kLightweightStateAnnotation[] = "lightweight-uaf-detector";
constexpr char kMallocResultHistogram[] = "Security.VarnAsan.CrashAnalysisResult.Malloc";
constexpr char kBlockAllocatorResultHistogram[] = "Security.VarnAsan.CrashAnalysisResult.PartAlloc";
// Annotation type the state address must carry; the tests use 0x8001 as a type that is not a
// string.
constexpr uint16_t kStringAnnotationType = 1;

// The address published by the first annotation object of that name, in module order.
std::optional<uint64_t> StateAddress(const skorrel::ProcessSnapshot& snapshot, const char* name) {
  // The search ends at the first annotation with the name. A non-string one yields no address
  // instead of letting a later module's annotation be used. A string one's raw value bytes are
  // handed to `ParseStateAddress` as text.
  for (const skorrel::ModuleSnapshot* module : snapshot.Modules()) {
    for (const skorrel::AnnotationSnapshot& annotation : module->AnnotationObjects()) {
      if (annotation.name != name) continue;
      if (annotation.type != kStringAnnotationType) return std::nullopt;
      return ParseStateAddress(std::string(annotation.value.begin(), annotation.value.end()));
    }
  }
  return std::nullopt;
}

// Nothing is recorded when the analysis gave no result.
void RecordResult(const char* histogram, const AnalysisOutcome& outcome) {
  if (outcome.result) {
    // kMaxValue is already one past the largest result.
    base::metrics::RecordEnumeration(histogram, static_cast<int32_t>(*outcome.result),
                                     static_cast<int32_t>(AnalysisResult::kMaxValue));
  }
}

// Frames are copied in their recorded order; the thread id is set only when it was known.
void FillAllocation(const AllocationRecord& from, Crash::AllocationInfo* to) {
  for (const uint64_t frame : from.stack_trace) to->add_stack_trace(frame);
  if (from.thread_id) to->set_thread_id(*from.thread_id);
}

Crash ToMessage(const CrashRecord& record) {
  Crash crash;
  // The enum casts keep numeric values, so `ErrorType`, `Allocator` and the record modes must
  // share numbers with `Crash`'s enums. For example, `kModeGuardPage` 1 becomes the `Crash::Mode`
  // numbered 1, which the tests expect to be GUARD_PAGE_SAMPLING.
  if (record.error_type) crash.set_error_type(static_cast<Crash::ErrorType>(*record.error_type));
  if (record.allocation_address) crash.set_allocation_address(*record.allocation_address);
  if (record.allocation_size) crash.set_allocation_size(*record.allocation_size);
  if (record.allocation) FillAllocation(*record.allocation, crash.mutable_allocation());
  if (record.deallocation) FillAllocation(*record.deallocation, crash.mutable_deallocation());
  if (record.region_start) crash.set_region_start(*record.region_start);
  if (record.region_size) crash.set_region_size(*record.region_size);
  if (record.free_invalid_address) crash.set_free_invalid_address(*record.free_invalid_address);
  if (record.missing_metadata) crash.set_missing_metadata(*record.missing_metadata);
  if (record.internal_error) crash.set_internal_error(*record.internal_error);
  if (record.allocator) crash.set_allocator(static_cast<Crash::Allocator>(*record.allocator));
  if (record.mode) crash.set_mode(static_cast<Crash::Mode>(*record.mode));
  return crash;
}

const char* ErrorTypeName(const std::optional<ErrorType>& type) {
  // An unset type and a value outside the listed cases both give the same text.
  if (!type) return "unexpected error type";
  switch (*type) {
    case ErrorType::kUseAfterFree:
      return "heap-use-after-free";
    case ErrorType::kBufferUnderflow:
      return "heap-buffer-underflow";
    case ErrorType::kBufferOverflow:
      return "heap-buffer-overflow";
    case ErrorType::kDoubleFree:
      return "double-free";
    case ErrorType::kUnknown:
      return "unknown";
    case ErrorType::kFreeInvalidAddress:
      return "free-invalid-address";
  }
  return "unexpected error type";
}

const char* AllocatorName(const std::optional<Allocator>& allocator) {
  // Comparing an empty optional with a value is false, so an unset allocator falls through to the
  // last line.
  if (allocator == Allocator::kSystem) return "malloc";
  if (allocator == Allocator::kBlock) return "partalloc";
  return "unexpected allocator type";
}

void LogDetection(const CrashRecord& record) {
  // An unset flag counts as false, so such a record is logged with its address.
  if (record.missing_metadata.value_or(false)) {
    LOG(ERROR) << "Detected VARN-ASan crash with missing metadata.";
  } else {
    std::ostringstream address;
    // An unset address is printed as 0x0.
    address << std::hex << record.allocation_address.value_or(0);
    LOG(ERROR) << "Detected VARN-ASan crash for allocation at 0x" << address.str() << " ("
               << AllocatorName(record.allocator) << ") of type " << ErrorTypeName(record.error_type);
  }
  if (record.free_invalid_address) {
    std::ostringstream address;
    address << std::hex << *record.free_invalid_address;
    LOG(ERROR) << "Invalid address passed to free() is " << address.str();
  }
  if (record.internal_error) LOG(ERROR) << "Experienced internal error: " << *record.internal_error;
}

}  // namespace

CrashFacts CrashFactsFromSnapshot(const skorrel::ProcessSnapshot& snapshot) {
  CrashFacts facts;
  const skorrel::ExceptionSnapshot* exception = snapshot.Exception();
  // Without an exception the facts keep their defaults: `has_exception` false and context `kNone`.
  if (!exception) return facts;
  facts.has_exception = true;
  facts.exception_status = exception->Exception();
  facts.parameters = exception->Codes();
  const skorrel::CpuContext* context = exception->Context();
  // An exception without a CPU context keeps its status and parameters, but its context stays
  // `kNone`.
  if (!context) return facts;
  switch (context->architecture) {
    case skorrel::kCpuArchitectureX86_64: {
      facts.context = ContextKind::kX86_64;
      const skorrel::CpuContextX86_64& r = *context->x86_64;
      // The order must match the one documented on `CrashFacts::registers`, since the analysis
      // reads them by position.
      facts.registers = {r.rax, r.rbx, r.rcx, r.rdx, r.rdi, r.rsi, r.rbp, r.rsp, r.r8,
                         r.r9,  r.r10, r.r11, r.r12, r.r13, r.r14, r.r15, r.rip};
      break;
    }
    case skorrel::kCpuArchitectureARM64:
    case skorrel::kCpuArchitectureRISCV64:
      facts.context = ContextKind::kOther64Bit;
      break;
    case skorrel::kCpuArchitectureX86:
    case skorrel::kCpuArchitectureARM:
    case skorrel::kCpuArchitectureMIPSEL:
      facts.context = ContextKind::k32Bit;
      break;
    case skorrel::kCpuArchitectureUnknown:
      NOTREACHED();
  }
  return facts;
}

bool VarnAsanUserStreamDataSource::ProduceStreamData(const skorrel::ProcessSnapshot* snapshot,
                                                     uint32_t* stream_type, std::vector<uint8_t>* data) {
  // No snapshot: no stream and no histogram sample.
  if (!snapshot) return false;
  const CrashFacts facts = CrashFactsFromSnapshot(*snapshot);
  const skorrel::ProcessMemory* memory = snapshot->Memory();
  // The lambda captures the memory pointer. `read_memory` points at this local reader, so it is
  // valid only during this call, which covers all three analyses.
  const MemoryReader reader = [memory](uint64_t address, size_t size, void* buffer) {
    return memory->Read(address, size, buffer);
  };
  const MemoryReader* read_memory = memory ? &reader : nullptr;

  // Each later analysis runs only if the earlier ones did not claim the crash, and it overwrites
  // `outcome`. The record that is written is therefore the claiming analysis's record.
  AnalysisOutcome outcome =
      AnalyzeGuardPageCrash(StateAddress(*snapshot, kMallocStateAnnotation), facts, read_memory, Allocator::kSystem);
  RecordResult(kMallocResultHistogram, outcome);
  if (!outcome.claimed) {
    outcome = AnalyzeGuardPageCrash(StateAddress(*snapshot, kBlockAllocatorStateAnnotation), facts, read_memory,
                                    Allocator::kBlock);
    RecordResult(kBlockAllocatorResultHistogram, outcome);
  }
  if (!outcome.claimed) {
    outcome = AnalyzeLightweightCrash(StateAddress(*snapshot, kLightweightStateAnnotation), facts, read_memory);
    RecordResult(kBlockAllocatorResultHistogram, outcome);
  }
  // A stream is written only for a claimed crash whose record has `missing_metadata` set, whether
  // that value is true or false.
  if (!outcome.claimed || !outcome.record.missing_metadata) return false;

  LogDetection(outcome.record);
  std::string serialized;
  // The detection is already logged when serialization fails; in that case no stream type or data
  // is written.
  if (!ToMessage(outcome.record).SerializeToString(&serialized)) return false;
  *stream_type = kAllocatorCrashStreamType;
  data->assign(serialized.begin(), serialized.end());
  return true;
}

}  // namespace varn_asan
