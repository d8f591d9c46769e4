/*
 * Builds the stack stream added to each dump. Every thread of the snapshot is unwound from its CPU
 * context against the snapshot's memory and module ranges, and ProduceStreamData encodes the
 * result. The exception's thread goes first, is flagged as crashed and is unwound from the
 * exception's context, and its frames give the stream's crash signature. Frame module indexes are
 * positions in the snapshot's module list.
 */
#include "skorrel/minidump/stack_user_stream_data_source.h"

#include <string>

#include "skorrel/minidump/minidump_thread_id_map.h"
#include "skorrel/snapshot/stack_unwinder.h"

namespace skorrel {

namespace {

// Where a thread's stack is: the captured stack range, or, when that could not be captured, the
// bounds the thread's own information block gives.
bool StackRange(const ThreadSnapshot& thread, const ProcessMemory& memory, bool is_64_bit, uint64_t* low,
                uint64_t* high) {
  const MemorySnapshot* stack = thread.Stack();
  if (stack && stack->Size() != 0) {
    *low = stack->Address();
    *high = stack->Address() + stack->Size();
    return true;
  }
  const uint64_t teb = thread.ThreadSpecificDataAddress();
  // 32-bit targets and threads with no information block address give no range, and the caller
  // then unwinds with low and high both 0.
  if (!is_64_bit || teb == 0) return false;
  uint64_t bounds[2];  // StackBase, StackLimit
  // The two 8-byte words at offset 8 are StackBase then StackLimit. The stack grows down, so a
  // limit at or above the base is rejected.
  if (!memory.Read(teb + 8, sizeof(bounds), bounds) || bounds[1] >= bounds[0]) return false;
  *low = bounds[1];
  *high = bounds[0];
  return true;
}

}  // namespace

StackStream StackStreamFromSnapshot(const ProcessSnapshot& snapshot) {
  StackStream stream;
  const ProcessMemory* memory = snapshot.Memory();
  if (!memory) return stream;
  // All three vectors are filled in one loop, so index i in each describes the same module: the
  // unwinder gets ranges, the offset calculation gets bases and the signature gets names.
  std::vector<UnwindModule> modules;
  std::vector<uint64_t> module_addresses;
  std::vector<std::string> names;
  for (const ModuleSnapshot* module : snapshot.Modules()) {
    modules.push_back({module->Address(), module->Size()});
    module_addresses.push_back(module->Address());
    names.push_back(module->Name());
  }
  StackUnwinder unwinder(memory, std::move(modules));

  const std::vector<const ThreadSnapshot*> threads = snapshot.Threads();
  std::vector<uint64_t> ids;
  for (const ThreadSnapshot* thread : threads) ids.push_back(thread->ThreadID());
  // The map is built from every thread's id, so the at() lookup below finds each thread in the
  // loop.
  const MinidumpThreadIDMap id_map = BuildMinidumpThreadIDMap(ids);
  const ExceptionSnapshot* exception = snapshot.Exception();

  std::vector<const ThreadSnapshot*> order;
  for (const ThreadSnapshot* thread : threads) {
    // Inserting at the front puts the exception's thread first, while the others keep snapshot
    // order.
    if (exception && thread->ThreadID() == exception->ThreadID()) order.insert(order.begin(), thread);
    else order.push_back(thread);
  }
  for (const ThreadSnapshot* thread : order) {
    StackStreamThread entry;
    entry.thread_id = id_map.at(thread->ThreadID());
    const bool crashed = exception && thread->ThreadID() == exception->ThreadID();
    if (crashed) entry.flags |= kMinidumpStackThreadCrashed;
    // The crashed thread now waits in the client's own handler; where it faulted is the
    // exception's context.
    const CpuContext* context = crashed ? exception->Context() : thread->Context();
    uint64_t low = 0, high = 0;
    StackWalk walk;
    // A thread whose context is missing or is neither x86-64 nor x86 keeps the default-constructed
    // walk.
    if (context && context->architecture == kCpuArchitectureX86_64 && context->x86_64) {
      if (!StackRange(*thread, *memory, true, &low, &high)) low = high = 0;
      walk = unwinder.Walk64(*context->x86_64, low, high);
    } else if (context && context->architecture == kCpuArchitectureX86 && context->x86) {
      if (!StackRange(*thread, *memory, false, &low, &high)) low = high = 0;
      walk = unwinder.Walk32(*context->x86, low, high);
    }
    if (walk.truncated) entry.flags |= kMinidumpStackThreadTruncated;
    for (const StackFrame& frame : walk.frames) {
      MinidumpStackFrame out = {};
      out.module_index = kMinidumpStackNoModule;
      // A negative index means the frame is in no known module, and module_offset stays 0.
      // Otherwise the offset is relative to the module base: an instruction pointer of
      // 0x7FF612345678 in a module at 0x7FF612340000 gives 0x5678.
      if (frame.module_index >= 0) {
        out.module_index = static_cast<uint32_t>(frame.module_index);
        out.module_offset = frame.instruction_pointer - module_addresses[static_cast<size_t>(frame.module_index)];
      }
      out.trust = static_cast<uint32_t>(frame.trust);
      out.instruction_pointer = frame.instruction_pointer;
      out.stack_pointer = frame.stack_pointer;
      entry.frames.push_back(out);
    }
    // Only the crashed thread's frames feed the signature, which also writes how many frames it
    // used.
    if (crashed) stream.crash_signature = CrashSignature(entry.frames, names, &stream.signature_frame_count);
    stream.threads.push_back(std::move(entry));
  }
  return stream;
}

bool StackUserStreamDataSource::ProduceStreamData(const ProcessSnapshot* snapshot, uint32_t* stream_type,
                                                  std::vector<uint8_t>* data) {
  // Without readable memory no stream is produced at all, rather than an empty one.
  if (!snapshot || !snapshot->Memory()) return false;
  *stream_type = kMinidumpStreamTypeStack;
  *data = EncodeStackStream(StackStreamFromSnapshot(*snapshot));
  return true;
}

}  // namespace skorrel
