#ifndef SKORREL_MINIDUMP_MINIDUMP_MEMORY_WRITER_H_
#define SKORREL_MINIDUMP_MINIDUMP_MEMORY_WRITER_H_

#include <memory>
#include <vector>

#include "skorrel/minidump/minidump_stream_writer.h"
#include "skorrel/snapshot/memory_snapshot.h"

namespace skorrel {

namespace internal {

// Writes `memory`'s bytes piece by piece as they are read, so that the writer holds no more than
// one piece whatever the range's size. From the first piece that cannot be read on, the rest of
// the range is written as 0xFE bytes, so that every later offset stays right; `*read_whole` then
// is false. False only when the file cannot be written.
bool WriteMemorySnapshot(FileWriterInterface* file_writer, const MemorySnapshot& memory, bool* read_whole);

}  // namespace internal

// The bytes of one captured range, read from the target only when they are written, after
// everything else in the file.
class SnapshotMinidumpMemoryWriter final : public MinidumpWritable {
 public:
  explicit SnapshotMinidumpMemoryWriter(const MemorySnapshot* memory) : memory_(memory) {}

  const MemorySnapshot* memory() const { return memory_; }

  // A descriptor that gets this range's address and its bytes' location.
  void RegisterMemoryDescriptor(MinidumpMemoryDescriptor* descriptor);

 protected:
  bool WillWriteAtOffsetImpl(FileOffset offset) override;
  size_t SizeOfObject() override { return memory_->Size(); }
  size_t Alignment() override { return 16; }
  Phase WritePhase() override { return kPhaseLate; }
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  const MemorySnapshot* memory_;
  std::vector<MinidumpMemoryDescriptor*> descriptors_;
};

// The memory list: every thread's stack (shared with its thread record), then every other range
// coalesced, in address order.
class MinidumpMemoryListWriter final : public internal::MinidumpStreamWriter {
 public:
  MinidumpMemoryListWriter();
  ~MinidumpMemoryListWriter() override;

  // A thread's stack: kept as it is, first, in the order added. The returned writer also fills
  // the thread record's descriptor.
  SnapshotMinidumpMemoryWriter* AddStackMemory(const MemorySnapshot* stack);
  // Any other range; ranges that touch a stack are dropped, the rest merged where they touch.
  void AddNonStackMemory(const MemorySnapshot* memory);
  void AddNonStackMemories(const std::vector<const MemorySnapshot*>& memories);

  uint32_t StreamType() const override { return kMinidumpStreamTypeMemoryList; }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override;
  std::vector<MinidumpWritable*> Children() override;
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  void CoalesceOwnedMemory();

  std::vector<std::unique_ptr<SnapshotMinidumpMemoryWriter>> stack_writers_;
  std::vector<const MemorySnapshot*> non_stack_memory_;
  // Snapshots made by merging ranges, kept alive for their writers.
  std::vector<std::unique_ptr<const MemorySnapshot>> merged_snapshots_;
  std::vector<std::unique_ptr<SnapshotMinidumpMemoryWriter>> non_stack_writers_;
  std::vector<MinidumpMemoryDescriptor> descriptors_;
};

}  // namespace skorrel

#endif  // SKORREL_MINIDUMP_MINIDUMP_MEMORY_WRITER_H_
