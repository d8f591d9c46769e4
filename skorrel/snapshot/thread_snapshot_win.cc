/*
 * Turns one thread record from the Windows process reader into a ThreadSnapshot. Initialize
 * captures the stack and TEB ranges when they are fully readable and converts the register
 * context, native or WOW64, through InitializeCpuContextFromThread, falling back to a zeroed
 * context. It then adds the shadow stack page when an SSP is known and, given a budget, walks the
 * registers and stack for referenced memory. context_ points into context_union_ of the same
 * object, and ExtraMemory reports the TEB before every gathered region.
 */
#include "skorrel/snapshot/thread_snapshot_win.h"

#include <cstring>

#include "base/logging.h"
#include "skorrel/snapshot/capture_memory_delegate_win.h"
#include "skorrel/snapshot/cpu_context_win.h"
#include "skorrel/snapshot/system_functions.h"

namespace skorrel {

namespace {

// Used as a mask to find the page that holds the shadow stack pointer.
constexpr uint64_t kPageSize = 4096;

// The CET user state that the system saved behind a 64-bit context, into `x86_64`.
void ReadCetUserState(const CONTEXT* native, CpuContextX86_64* x86_64) {
  const internal::SystemFunctions& functions = internal::GetSystemFunctions();
  // Each early return leaves the xstate fields exactly as InitializeX64Context set them.
  if (!internal::CetUserStateEnabled() || !functions.LocateXStateFeature) return;
  DWORD length = 0;
  const auto* cet = static_cast<const internal::CetUserState*>(
      functions.LocateXStateFeature(const_cast<CONTEXT*>(native), internal::kXStateFeatureCetUser, &length));
  if (!cet || length < sizeof(internal::CetUserState)) return;
  // A zero in either register leaves the CET fields unset.
  if (cet->Ia32CetUMsr == 0 || cet->Ia32Pl3SspMsr == 0) return;
  // Every bit of the extended-state flag must be present, not just some of them, before the saved
  // feature area is trusted.
  if ((native->ContextFlags & kContextAmd64XState) != kContextAmd64XState) return;
  // Sets the feature bit so readers know that cetmsr and ssp hold values.
  x86_64->xstate.enabled_features |= kXStateCetUserState;
  x86_64->xstate.cetmsr = cet->Ia32CetUMsr;
  x86_64->xstate.ssp = cet->Ia32Pl3SspMsr;
}

}  // namespace

bool InitializeCpuContextFromThread(const ThreadContextBuffer& buffer, CpuContext* context, CpuContextX86* x86,
                                    CpuContextX86_64* x86_64) {
  // Returns false with nothing written, so the caller chooses the fallback.
  if (!buffer.has_context()) return false;
  if (buffer.is_wow64()) {
    internal::ContextX86 raw;
    // The 32-bit layout is copied out of the buffer before conversion.
    std::memcpy(&raw, buffer.wow64(), sizeof(raw));
    InitializeX86Context(raw, x86);
    context->architecture = kCpuArchitectureX86;
    context->x86 = x86;
    return true;
  }
  const CONTEXT* native = buffer.native();
  internal::Context64 raw;
  // Guarantees that the copy covers the whole CONTEXT and nothing beyond it.
  static_assert(sizeof(raw) == sizeof(CONTEXT));
  std::memcpy(&raw, native, sizeof(raw));
  InitializeX64Context(raw, x86_64);
  // Runs after the conversion, so the CET fields it fills are not overwritten.
  ReadCetUserState(native, x86_64);
  context->architecture = kCpuArchitectureX86_64;
  // context points at storage the caller owns, which must live as long as context does.
  context->x86_64 = x86_64;
  return true;
}

// Zeroes only the member of the chosen architecture and points context at it.
void InitializeEmptyCpuContext(bool is_64_bit, CpuContext* context, CpuContextX86* x86, CpuContextX86_64* x86_64) {
  if (is_64_bit) {
    *x86_64 = CpuContextX86_64{};
    context->architecture = kCpuArchitectureX86_64;
    context->x86_64 = x86_64;
  } else {
    *x86 = CpuContextX86{};
    context->architecture = kCpuArchitectureX86;
    context->x86 = x86;
  }
}

bool ThreadSnapshotWin::Initialize(const ProcessReaderWin* process_reader, const ProcessReaderWin::Thread& thread,
                                   uint32_t* budget_remaining) {
  thread_ = thread;
  const ProcessInfo& process_info = process_reader->GetProcessInfo();
  const ProcessMemory* memory = process_reader->Memory();

  const AddressRange stack_range{thread.stack_region_address, thread.stack_region_size};
  // A zero size or a partly unreadable range leaves an empty stack snapshot at the base, so
  // Stack() is never null here.
  const bool stack_readable = stack_range.size != 0 && process_info.LoggingRangeIsFullyReadable(stack_range);
  stack_.Initialize(memory, stack_range.base, stack_readable ? stack_range.size : 0);

  const AddressRange teb_range{thread.teb_address, thread.teb_size};
  const bool teb_readable = teb_range.size != 0 && process_info.LoggingRangeIsFullyReadable(teb_range);
  // Same rule as the stack: an unreadable TEB is recorded with size 0.
  teb_.Initialize(memory, teb_range.base, teb_readable ? teb_range.size : 0);

  const bool has_context =
      InitializeCpuContextFromThread(thread.context, &context_, &context_union_.x86, &context_union_.x86_64);
  if (!has_context) {
    LOG(ERROR) << "thread " << thread.id << " has no context; recorded with empty registers";
    InitializeEmptyCpuContext(process_reader->Is64Bit(), &context_, &context_union_.x86, &context_union_.x86_64);
  }

  if (context_.Is64Bit() && context_.x86_64->xstate.ssp != 0) {
    // Rounds the SSP down to its page, e.g. 0x7ffe1234 becomes 0x7ffe1000.
    const AddressRange shadow_stack_page{context_.x86_64->xstate.ssp & ~(kPageSize - 1), kPageSize};
    if (process_info.LoggingRangeIsFullyReadable(shadow_stack_page)) {
      auto page = std::make_unique<MemorySnapshotGeneric>();
      page->Initialize(memory, shadow_stack_page.base, shadow_stack_page.size);
      pointed_to_memory_.push_back(std::move(page));
    }
  }

  // Without a budget the delegate keeps nothing, so the walk would be wasted.
  if (budget_remaining) {
    CaptureMemoryDelegateWin delegate(process_reader, stack_range, &pointed_to_memory_, budget_remaining);
    // The zeroed registers of a fallback context point nowhere, so only a real context is walked.
    if (has_context) CaptureMemory::PointedToByContext(context_, &delegate);
    // An empty stack snapshot yields nothing to walk.
    CaptureMemory::PointedToByMemoryRange(stack_, &delegate);
  }
  return true;
}

std::vector<const MemorySnapshot*> ThreadSnapshotWin::ExtraMemory() const {
  std::vector<const MemorySnapshot*> result;
  result.reserve(1 + pointed_to_memory_.size());
  // The TEB always comes first, even when its size is 0.
  result.push_back(&teb_);
  for (const auto& memory : pointed_to_memory_) result.push_back(memory.get());
  return result;
}

}  // namespace skorrel
