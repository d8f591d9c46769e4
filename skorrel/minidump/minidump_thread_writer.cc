/*
 * Turns thread snapshots into thread records whose stack and context descriptors are filled at
 * layout by other writers. The memory list writer fills the stacks, and the context writers, kept
 * here as children, fill the contexts. InitializeFromSnapshot must run once, while the writer is
 * mutable.
 */
#include "skorrel/minidump/minidump_thread_writer.h"

#include <limits>

#include "base/logging.h"
#include "skorrel/minidump/minidump_counted_list.h"

namespace skorrel {

void MinidumpThreadListWriter::InitializeFromSnapshot(const std::vector<const ThreadSnapshot*>& threads,
                                                      const MinidumpThreadIDMap& id_map,
                                                      MinidumpMemoryListWriter* memory_list) {
  CHECK_EQ(state(), kStateMutable);
  CHECK(threads_.empty());
  // Sized once: the contexts and stacks keep pointers into these records.
  threads_.assign(threads.size(), MinidumpThread{});
  for (size_t i = 0; i < threads.size(); ++i) {
    const ThreadSnapshot* thread = threads[i];
    MinidumpThread& record = threads_[i];
    // at() throws std::out_of_range for a thread id the map lacks.
    record.ThreadId = id_map.at(thread->ThreadID());
    record.SuspendCount = static_cast<uint32_t>(thread->SuspendCount());
    record.PriorityClass = 0;
    record.Priority = static_cast<uint32_t>(thread->Priority());
    record.Teb = thread->ThreadSpecificDataAddress();
    const MemorySnapshot* stack = thread->Stack();
    // An absent or empty stack is skipped, which leaves the record's Stack descriptor zeroed.
    if (stack && stack->Size() != 0) memory_list->AddStackMemory(stack)->RegisterMemoryDescriptor(&record.Stack);
    // A context the factory cannot build leaves ThreadContext zeroed. Only built contexts become
    // children, so contexts_ can be shorter than threads_.
    std::unique_ptr<MinidumpContextWriter> context = MinidumpContextWriter::CreateFromSnapshot(thread->Context());
    if (context) {
      context->RegisterLocationDescriptor(&record.ThreadContext);
      contexts_.push_back(std::move(context));
    }
  }
  // This is a separate loop so that every stack reaches the memory list before any extra memory
  // does.
  for (const ThreadSnapshot* thread : threads) memory_list->AddNonStackMemories(thread->ExtraMemory());
}

bool MinidumpThreadListWriter::Freeze() {
  if (!MinidumpStreamWriter::Freeze()) return false;
  if (threads_.size() > std::numeric_limits<uint32_t>::max()) {
    LOG(ERROR) << "thread_count " << threads_.size() << " out of range";
    return false;
  }
  return true;
}

size_t MinidumpThreadListWriter::SizeOfObject() {
  return internal::SizeOfCountedRecords<MinidumpThread>(threads_.size());
}

std::vector<MinidumpWritable*> MinidumpThreadListWriter::Children() { return internal::ChildrenOf(contexts_); }

bool MinidumpThreadListWriter::WriteObject(FileWriterInterface* file_writer) {
  return internal::WriteCountedRecords(file_writer, threads_);
}

}  // namespace skorrel
