/*
 * Writes captured memory in two layers: a list stream of descriptors and, as separate late-phase
 * children, the raw bytes of each range. Stack ranges are kept as added and placed first. Other
 * ranges are filtered, sorted and merged only when Freeze runs CoalesceOwnedMemory. After that,
 * the descriptors are sized and each writer registers the descriptors whose address and location
 * it fills. Bytes are streamed from the snapshot through PieceWriter, and unreadable tails are
 * padded so the layout computed from sizes stays valid.
 */
#include "skorrel/minidump/minidump_memory_writer.h"

#include <algorithm>
#include <limits>
#include <string>

#include "base/logging.h"
#include "skorrel/minidump/minidump_counted_list.h"

namespace skorrel {

namespace {

constexpr uint8_t kUnreadableFill = 0xFE;

// For a at 0x1000 with size 0x100 and b at 0x1100, 0x1100 <= 0x1100 holds, so the two ranges touch
// and can be merged.
bool Overlaps(const MemorySnapshot& a, const MemorySnapshot& b) {
  // Abutting counts as touching.
  return a.Address() <= b.Address() + b.Size() && b.Address() <= a.Address() + a.Size();
}

// Hands each piece to the file and counts what it wrote; a piece of the wrong size or a failed
// write stops the read.
class PieceWriter final : public MemorySnapshot::Delegate {
 public:
  PieceWriter(FileWriterInterface* file_writer, size_t size) : file_writer_(file_writer), size_(size) {}

  bool MemorySnapshotDelegateRead(void* data, size_t size) override {
    // Compared as remaining room so the check cannot overflow; written_ never exceeds size_.
    if (size > size_ - written_) {
      LOG(ERROR) << "memory snapshot delivered more than its " << size_ << " bytes";
      return false;
    }
    if (size != 0 && !file_writer_->Write(data, size)) {
      write_failed_ = true;
      return false;
    }
    written_ += size;
    return true;
  }

  size_t written() const { return written_; }
  bool write_failed() const { return write_failed_; }

 private:
  FileWriterInterface* file_writer_;
  size_t size_;
  size_t written_ = 0;
  bool write_failed_ = false;
};

}  // namespace

namespace internal {

bool WriteMemorySnapshot(FileWriterInterface* file_writer, const MemorySnapshot& memory, bool* read_whole) {
  PieceWriter writer(file_writer, memory.Size());
  *read_whole = memory.Read(&writer) && writer.written() == memory.Size();
  // Checked first because a failed write also makes Read return false, and that must not be
  // treated as unreadable memory.
  if (writer.write_failed()) return false;
  if (*read_whole) return true;
  // What cannot be read keeps its place, so that every other offset stays right.
  static constexpr size_t kFillPiece = 64 * 1024;
  // At most 64 KiB is allocated: with 200 KiB left, the loop writes pieces of 64, 64, 64 and 8
  // KiB.
  const std::string fill(std::min(memory.Size() - writer.written(), kFillPiece), static_cast<char>(kUnreadableFill));
  for (size_t left = memory.Size() - writer.written(); left != 0;) {
    const size_t piece = std::min(left, fill.size());
    if (!file_writer->Write(fill.data(), piece)) return false;
    left -= piece;
  }
  return true;
}

}  // namespace internal

void SnapshotMinidumpMemoryWriter::RegisterMemoryDescriptor(MinidumpMemoryDescriptor* descriptor) {
  descriptors_.push_back(descriptor);
  // More than one descriptor may be registered, such as the list's own and a thread record's; each
  // gets the same address and location.
  RegisterLocationDescriptor(&descriptor->Memory);
}

bool SnapshotMinidumpMemoryWriter::WillWriteAtOffsetImpl(FileOffset offset) {
  // The address is copied in just before writing, when every registration is known.
  for (MinidumpMemoryDescriptor* descriptor : descriptors_) descriptor->StartOfMemoryRange = memory_->Address();
  return MinidumpWritable::WillWriteAtOffsetImpl(offset);
}

bool SnapshotMinidumpMemoryWriter::WriteObject(FileWriterInterface* file_writer) {
  bool read_whole = true;
  // A partly unreadable range still succeeds, padded; only a failed file write fails.
  return internal::WriteMemorySnapshot(file_writer, *memory_, &read_whole);
}

MinidumpMemoryListWriter::MinidumpMemoryListWriter() = default;
MinidumpMemoryListWriter::~MinidumpMemoryListWriter() = default;

SnapshotMinidumpMemoryWriter* MinidumpMemoryListWriter::AddStackMemory(const MemorySnapshot* stack) {
  CHECK_EQ(state(), kStateMutable);
  stack_writers_.push_back(std::make_unique<SnapshotMinidumpMemoryWriter>(stack));
  return stack_writers_.back().get();
}

void MinidumpMemoryListWriter::AddNonStackMemory(const MemorySnapshot* memory) {
  CHECK_EQ(state(), kStateMutable);
  non_stack_memory_.push_back(memory);
}

void MinidumpMemoryListWriter::AddNonStackMemories(const std::vector<const MemorySnapshot*>& memories) {
  for (const MemorySnapshot* memory : memories) AddNonStackMemory(memory);
}

void MinidumpMemoryListWriter::CoalesceOwnedMemory() {
  std::vector<const MemorySnapshot*> kept;
  for (const MemorySnapshot* memory : non_stack_memory_) {
    const bool touches_a_stack = std::any_of(stack_writers_.begin(), stack_writers_.end(), [memory](const auto& stack) {
      return Overlaps(*stack->memory(), *memory);
    });
    // Empty ranges are dropped, as is any range that touches a stack, even by abutting.
    if (!touches_a_stack && memory->Size() != 0) kept.push_back(memory);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const MemorySnapshot* a, const MemorySnapshot* b) { return a->Address() < b->Address(); });

  std::vector<const MemorySnapshot*> coalesced;
  for (const MemorySnapshot* memory : kept) {
    // Each range is compared with the last kept one, which may already be a merge, so a chain of
    // touching ranges collapses into one. When MergeWithOtherSnapshot returns null, the range is
    // kept on its own.
    if (!coalesced.empty() && Overlaps(*coalesced.back(), *memory)) {
      std::unique_ptr<const MemorySnapshot> merged = coalesced.back()->MergeWithOtherSnapshot(memory);
      if (merged) {
        coalesced.back() = merged.get();
        // Kept here because coalesced and the writers hold only raw pointers to it.
        merged_snapshots_.push_back(std::move(merged));
        continue;
      }
    }
    coalesced.push_back(memory);
  }
  for (const MemorySnapshot* memory : coalesced) {
    non_stack_writers_.push_back(std::make_unique<SnapshotMinidumpMemoryWriter>(memory));
  }
}

bool MinidumpMemoryListWriter::Freeze() {
  // Non-stack writers are created only here, so the count below and Children depend on this
  // running first.
  CoalesceOwnedMemory();
  if (!MinidumpStreamWriter::Freeze()) return false;
  const size_t count = stack_writers_.size() + non_stack_writers_.size();
  if (count > std::numeric_limits<uint32_t>::max()) {
    LOG(ERROR) << "memory_region_count " << count << " out of range";
    return false;
  }
  // Resized once before any address is handed out, so the registered pointers stay valid.
  descriptors_.resize(count);
  size_t index = 0;
  // Stack descriptors come first, in the same order Children lists the writers.
  for (const auto& writer : stack_writers_) writer->RegisterMemoryDescriptor(&descriptors_[index++]);
  for (const auto& writer : non_stack_writers_) writer->RegisterMemoryDescriptor(&descriptors_[index++]);
  return true;
}

size_t MinidumpMemoryListWriter::SizeOfObject() {
  return internal::SizeOfCountedRecords<MinidumpMemoryDescriptor>(descriptors_.size());
}

std::vector<MinidumpWritable*> MinidumpMemoryListWriter::Children() {
  std::vector<MinidumpWritable*> children = internal::ChildrenOf(stack_writers_);
  for (const auto& writer : non_stack_writers_) children.push_back(writer.get());
  return children;
}

bool MinidumpMemoryListWriter::WriteObject(FileWriterInterface* file_writer) {
  return internal::WriteCountedRecords(file_writer, descriptors_);
}

}  // namespace skorrel
