/*
 * Builds the exception part of a snapshot of a live Windows process. It reads the client's
 * EXCEPTION_POINTERS through the process reader, then the exception record and the context record,
 * in the target's own 32- or 64-bit layout. A raised kTriggeredExceptionCode with two parameters
 * is instead reported for the thread it names, using that thread's saved context. Once the context
 * is set, Initialize may capture memory that its registers point to into extra_memory_.
 * ExtraMemory hands those captures out as pointers that this object keeps owning.
 */
#include "skorrel/snapshot/exception_snapshot_win.h"

#include <algorithm>

#include "base/logging.h"
#include "skorrel/snapshot/capture_memory_delegate_win.h"
#include "skorrel/snapshot/cpu_context_win.h"
#include "skorrel/snapshot/system_functions.h"
#include "skorrel/snapshot/thread_snapshot_win.h"

namespace skorrel {

namespace {

constexpr uint32_t kExceptionNoncontinuable = 1;

// A linear search over the reader's threads. It returns null when the id is absent, and otherwise
// a pointer into the reader's own list.
const ProcessReaderWin::Thread* FindThread(ProcessReaderWin* process_reader, uint64_t thread_id) {
  const auto& threads = process_reader->Threads();
  const auto it = std::find_if(threads.begin(), threads.end(),
                               [thread_id](const ProcessReaderWin::Thread& thread) { return thread.id == thread_id; });
  return it == threads.end() ? nullptr : &*it;
}

// The context record a client's exception points to, in the target's own layout.
template <class Traits>
struct ContextRecordOf;
template <>
struct ContextRecordOf<internal::Traits64> {
  using Type = internal::Context64;
};
template <>
struct ContextRecordOf<internal::Traits32> {
  using Type = internal::ContextX86;
};

}  // namespace

bool ExceptionSnapshotWin::Initialize(ProcessReaderWin* process_reader, uint64_t thread_id,
                                      WinVMAddress exception_pointers, uint32_t* budget_remaining) {
  if (!FindThread(process_reader, thread_id)) {
    LOG(ERROR) << "thread ID " << thread_id << " not found in process";
    return false;
  }
  // The record layouts follow the target's bitness, which the reader reports.
  const bool read = process_reader->Is64Bit()
                        ? InitializeFromRecord<internal::Traits64>(process_reader, thread_id, exception_pointers)
                        : InitializeFromRecord<internal::Traits32>(process_reader, thread_id, exception_pointers);
  if (!read) return false;

  // The thread is looked up again by thread_id_, because a triggered exception may have switched
  // to the blamed thread; an unknown thread yields an empty stack range.
  const ProcessReaderWin::Thread* thread = FindThread(process_reader, thread_id_);
  const AddressRange stack_range =
      thread ? AddressRange{thread->stack_region_address, thread->stack_region_size} : AddressRange{};
  // A null budget skips the capture of pointed-to memory entirely.
  if (budget_remaining) {
    CaptureMemoryDelegateWin delegate(process_reader, stack_range, &extra_memory_, budget_remaining);
    CaptureMemory::PointedToByContext(context_, &delegate);
  }
  return true;
}

template <class Traits>
bool ExceptionSnapshotWin::InitializeFromRecord(ProcessReaderWin* process_reader, uint64_t thread_id,
                                                WinVMAddress exception_pointers) {
  const ProcessMemory* memory = process_reader->Memory();
  internal::ExceptionPointers<Traits> pointers;
  if (!memory->Read(exception_pointers, sizeof(pointers), &pointers)) {
    LOG(ERROR) << "EXCEPTION_POINTERS read failed";
    return false;
  }
  if (!pointers.ExceptionRecord) {
    LOG(ERROR) << "null ExceptionRecord";
    return false;
  }
  internal::ExceptionRecord<Traits> record;
  if (!memory->Read(pointers.ExceptionRecord, sizeof(record), &record)) {
    LOG(ERROR) << "ExceptionRecord";
    return false;
  }

  // Only the two-parameter form counts as triggered; any other count is reported as an ordinary
  // exception carrying this code.
  if (record.ExceptionCode == kTriggeredExceptionCode && record.NumberParameters == 2) {
    // The client suspended its other threads before raising this, on top of the handler's own
    // suspension.
    process_reader->DecrementThreadSuspendCounts(thread_id);
    // The suspend counts are already adjusted here, so a zero id falls through to ordinary
    // handling of the record with that change kept.
    const uint64_t blamed_thread_id = record.ExceptionInformation[0];
    if (blamed_thread_id != 0) {
      const ProcessReaderWin::Thread* blamed = FindThread(process_reader, blamed_thread_id);
      if (!blamed) {
        VLOG(1) << "thread " << blamed_thread_id << " not found";
        return false;
      }
      if (!InitializeCpuContextFromThread(blamed->context, &context_, &context_union_.x86, &context_union_.x86_64)) {
        // The thread exists, so the exception is still reported, without its registers.
        LOG(ERROR) << "thread " << blamed_thread_id << " has no context; exception recorded with empty registers";
        InitializeEmptyCpuContext(process_reader->Is64Bit(), &context_, &context_union_.x86, &context_union_.x86_64);
      }
      thread_id_ = blamed_thread_id;
      // The reported code is the second parameter cut to 32 bits, and the address is the blamed
      // thread's instruction pointer; codes_ stays empty on this path.
      exception_code_ = static_cast<uint32_t>(record.ExceptionInformation[1]);
      exception_flags_ = kExceptionNoncontinuable;
      exception_address_ = context_.InstructionPointer();
      return true;
    }
  }

  thread_id_ = thread_id;
  exception_code_ = record.ExceptionCode;
  exception_flags_ = record.ExceptionFlags;
  exception_address_ = record.ExceptionAddress;
  // NumberParameters comes from the target, so it is clamped to the fixed array size before
  // copying.
  const size_t count = std::min<size_t>(record.NumberParameters, internal::kExceptionMaximumParameters);
  codes_.assign(record.ExceptionInformation, record.ExceptionInformation + count);
  if (record.ExceptionRecord) VLOG(1) << "dropping chained ExceptionRecord";

  typename ContextRecordOf<Traits>::Type context_record;
  if (!memory->Read(pointers.ContextRecord, sizeof(context_record), &context_record)) {
    LOG(ERROR) << "ContextRecord";
    return false;
  }
  if constexpr (std::is_same_v<Traits, internal::Traits64>) {
    InitializeX64Context(context_record, &context_union_.x86_64);
    // The record holds no extended state, only whether there was one.
    if (internal::CetUserStateEnabled() &&
        (context_record.ContextFlags & kContextAmd64XState) == kContextAmd64XState) {
      context_union_.x86_64.xstate.enabled_features |= kXStateCetUserState;
      context_union_.x86_64.xstate.cetmsr = 0;
      context_union_.x86_64.xstate.ssp = 0;
    }
    context_.architecture = kCpuArchitectureX86_64;
    // context_ points into this object's own context_union_, so the returned CpuContext is valid
    // only while this snapshot lives.
    context_.x86_64 = &context_union_.x86_64;
  } else {
    InitializeX86Context(context_record, &context_union_.x86);
    context_.architecture = kCpuArchitectureX86;
    context_.x86 = &context_union_.x86;
  }
  return true;
}

// The pointers stay owned by extra_memory_ and are valid only as long as this snapshot.
std::vector<const MemorySnapshot*> ExceptionSnapshotWin::ExtraMemory() const {
  std::vector<const MemorySnapshot*> result;
  result.reserve(extra_memory_.size());
  for (const auto& memory : extra_memory_) result.push_back(memory.get());
  return result;
}

}  // namespace skorrel
