/*
 * Tests the read loops of ProcessMemory, the bounds of ProcessMemoryRange and the merging rules of
 * MemorySnapshotGeneric. The tests run on StepMemory, a fake that serves a byte vector at a base
 * address, caps each answer at a step size and records every request it gets. Log captures check
 * which error messages each failure writes.
 */
#include "skorrel/snapshot/process_memory_range.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "skorrel/snapshot/memory_snapshot_generic.h"
#include "testing/log_capture_for_testing.h"

namespace skorrel {
namespace {

using testing_support::LogCaptureForTesting;

// Memory of `size` bytes at `base` that gives at most `step` bytes per read, and counts reads.
class StepMemory final : public ProcessMemory {
 public:
  StepMemory(WinVMAddress base, std::vector<uint8_t> bytes, size_t step)
      : base_(base), bytes_(std::move(bytes)), step_(step) {}
  mutable std::vector<std::pair<WinVMAddress, size_t>> reads;

 private:
  ssize_t ReadUpToImpl(WinVMAddress address, size_t size, void* buffer) const override {
    reads.emplace_back(address, size);
    // A read starting exactly at the end of the bytes is allowed and gives 0 bytes. A read before
    // the base or past the end gives -1.
    if (address < base_ || address - base_ > bytes_.size()) return -1;
    // The answer is the smallest of the request, the step and the bytes left after `address`.
    const size_t n = std::min({size, step_, static_cast<size_t>(bytes_.size() - (address - base_))});
    std::memcpy(buffer, bytes_.data() + (address - base_), n);
    return static_cast<ssize_t>(n);
  }
  WinVMAddress base_;
  std::vector<uint8_t> bytes_;
  size_t step_;
};

using LogFile = LogCaptureForTesting;

std::vector<uint8_t> Text(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

TEST(ProcessMemoryTest, ReadGathersShortStepsAndFailsOnNoProgress) {
  std::vector<uint8_t> bytes(10000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13);
  StepMemory memory(0x1000, bytes, 3000);
  std::vector<uint8_t> out(9000);
  // 9000 bytes from offset 500, served in steps of 3000, take exactly three reads.
  ASSERT_TRUE(memory.Read(0x1000 + 500, out.size(), out.data()));
  EXPECT_TRUE(std::equal(out.begin(), out.end(), bytes.begin() + 500));
  EXPECT_EQ(memory.reads.size(), 3u);

  LogFile log;
  // The last 200 bytes of a 300-byte request lie past the end, where a read gives 0 bytes.
  EXPECT_FALSE(memory.Read(0x1000 + 9900, 300, out.data()));
  EXPECT_TRUE(log.Contains("short read"));
  // 0x10 lies below the base, so ReadUpTo gives -1 and Read fails at once.
  EXPECT_FALSE(memory.Read(0x10, 4, out.data()));
  memory.reads.clear();
  // A zero-size Read returns before calling ReadUpTo, so no request is recorded.
  EXPECT_TRUE(memory.Read(0x10, 0, out.data()));
  EXPECT_TRUE(memory.reads.empty());
}

TEST(ProcessMemoryTest, CStrings) {
  // A string that crosses the 4096-byte pieces, then one with no NUL before the memory ends.
  std::string long_string(5000, 'a');
  long_string += '\0';
  const std::string contents = std::string("short\0", 6) + long_string + "tail without nul";
  // The step is larger than any piece, so each read gives the whole 4096-byte piece or whatever
  // remains.
  StepMemory memory(0x40000, Text(contents), 100000);
  std::string result;
  ASSERT_TRUE(memory.ReadCString(0x40000, &result));
  EXPECT_EQ(result, "short");
  ASSERT_TRUE(memory.ReadCString(0x40000 + 6, &result));
  EXPECT_EQ(result, std::string(5000, 'a'));
  // A limit of 6 covers "short" and its NUL at offset 5.
  ASSERT_TRUE(memory.ReadCStringSizeLimited(0x40000, 6, &result));
  EXPECT_EQ(result, "short");

  LogFile log;
  // With a limit of 5, the NUL at offset 5 is never reached.
  EXPECT_FALSE(memory.ReadCStringSizeLimited(0x40000, 5, &result));
  EXPECT_TRUE(log.Contains("unterminated string"));
  // The 5000 'a's need 5001 bytes with their NUL, so a limit of 4999 fails.
  EXPECT_FALSE(memory.ReadCStringSizeLimited(0x40000 + 6, 4999, &result));
  // This starts at the 16-byte tail. The first read gives all 16 bytes with no NUL, and the next
  // read starts at the end of memory, gives 0 bytes and fails as a short read.
  EXPECT_FALSE(memory.ReadCString(0x40000 + 6 + 5001, &result));
  EXPECT_TRUE(log.Contains("short read"));
}

TEST(ProcessMemoryRangeTest, ReadsOnlyInsideItsRange) {
  std::vector<uint8_t> bytes(0x100, 0x5c);
  StepMemory memory(0x1000, bytes, 0x1000);
  ProcessMemoryRange range;
  // A 32-bit range starts as [0, 2^32), so its size is 0x100000000.
  range.Initialize(&memory, false);
  EXPECT_EQ(range.Base(), 0u);
  EXPECT_EQ(range.Size(), 0x100000000u);
  ASSERT_TRUE(range.RestrictRange(0x1010, 0x20));
  EXPECT_TRUE(range.Is64Bit() == false);

  uint8_t out[0x40];
  LogFile log;
  struct Case {
    WinVMAddress address;
    size_t size;
    bool ok;
  };
  // The range is [0x1010, 0x1030). A zero-size read at 0x1030 succeeds without calling ReadUpTo.
  // 0x100f starts one byte early, 0x1020 + 0x11 ends one byte late, and the last case wraps past
  // 2^64.
  const Case cases[] = {
      {0x1010, 0x20, true}, {0x1020, 0x10, true}, {0x1030, 0, true}, {0x100f, 1, false},
      {0x1020, 0x11, false}, {0xFFFFFFFFFFFFFFF0, 0x20, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(range.Read(c.address, c.size, out), c.ok) << std::hex << c.address << "+" << c.size;
  }
  EXPECT_TRUE(log.Contains("read out of range"));
  // An empty range fits only at addresses up to the end. 0x1030 would fit, but 0x1031 does not.
  EXPECT_FALSE(range.Contains(0x1031, 0));

  ProcessMemoryRange narrower;
  narrower.Initialize(range);
  // The copy has [0x1010, 0x1030), so a range starting at 0x1000 lies outside it.
  EXPECT_FALSE(narrower.RestrictRange(0x1000, 0x20));
  EXPECT_TRUE(log.Contains("invalid range"));
  EXPECT_FALSE(narrower.RestrictRange(0x1020, 0x11));
  EXPECT_TRUE(narrower.RestrictRange(0x1020, 0x10));
  EXPECT_EQ(narrower.Base(), 0x1020u);
  EXPECT_EQ(narrower.Size(), 0x10u);
  // The copy it was made from keeps its own range.
  EXPECT_TRUE(range.Read(0x1010, 0x20, out));
}

TEST(ProcessMemoryRangeTest, WholeSpaceOfEachBitness) {
  // Only Contains, RestrictRange and Size are called here, so the 16 bytes are never read.
  StepMemory memory(0, std::vector<uint8_t>(16), 16);
  ProcessMemoryRange range32, range64;
  range32.Initialize(&memory, false);
  range64.Initialize(&memory, true);
  // 0xFFFFFFF0 + 0x10 is exactly 2^32, the end of the 32-bit space, so it fits; one more byte does
  // not.
  EXPECT_TRUE(range32.Contains(0xFFFFFFF0, 0x10));
  EXPECT_FALSE(range32.Contains(0xFFFFFFF0, 0x11));
  EXPECT_TRUE(range64.Contains(0xFFFFFFFFFFFFFFF0, 0x10));
  EXPECT_FALSE(range64.Contains(0xFFFFFFFFFFFFFFF0, 0x11));
  EXPECT_EQ(range64.Size(), 0xFFFFFFFFFFFFFFFFu);
  EXPECT_TRUE(range64.RestrictRange(0xFFFFFFFFFFFFF000, 0x1000));
  EXPECT_EQ(range64.Size(), 0x1000u);
}

class CopyingDelegate : public MemorySnapshot::Delegate {
 public:
  bool MemorySnapshotDelegateRead(void* data, size_t size) override {
    bytes.insert(bytes.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    return true;
  }
  std::vector<uint8_t> bytes;
};

// Initialize must not read. The first request appears only when Read is called.
TEST(MemorySnapshotGeneric, ReadsLazilyAndMergesOnlyTouchingRangesOfOneMemory) {
  StepMemory memory(0x1000, Text("0123456789abcdef"), 16);
  StepMemory other_memory(0x1000, Text("0123456789abcdef"), 16);
  MemorySnapshotGeneric snapshot;
  snapshot.Initialize(&memory, 0x1004, 4);
  EXPECT_TRUE(memory.reads.empty());
  CopyingDelegate delegate;
  ASSERT_TRUE(snapshot.Read(&delegate));
  EXPECT_EQ(delegate.bytes, Text("4567"));
  MemorySnapshotGeneric unreadable;
  // 0x9000 lies past the 16 bytes, so the read gives -1 and Read fails.
  unreadable.Initialize(&memory, 0x9000, 4);
  EXPECT_FALSE(unreadable.Read(&delegate));

  struct Case {
    const char* name;
    const StepMemory* memory;
    uint64_t address;
    uint64_t size;
    bool merges;
    AddressRange merged;
    const char* log;
  };
  // A merged range spans both snapshots. For example, 0x1000 + 4 and 0x1004 + 4 give 0x1000 + 8,
  // and 0x1006 + 6 with 0x1004 + 4 gives 0x1004 + 8. "apart" leaves byte 0x1008 uncovered.
  const Case cases[] = {
      {"abutting after", &memory, 0x1008, 4, true, {0x1004, 8}, nullptr},
      {"abutting before", &memory, 0x1000, 4, true, {0x1000, 8}, nullptr},
      {"overlapping", &memory, 0x1006, 6, true, {0x1004, 8}, nullptr},
      {"inside", &memory, 0x1005, 1, true, {0x1004, 4}, nullptr},
      {"apart", &memory, 0x1009, 4, false, {}, "ranges not overlapping or abutting"},
      {"empty", &memory, 0x1008, 0, false, {}, "invalid empty range at 0x1008"},
      {"wrapping", &memory, 0xFFFFFFFFFFFFFFF0ull, 0x20, false, {}, "invalid range at 0xfffffffffffffff0"},
      {"another process's memory", &other_memory, 0x1008, 4, false, {}, "different process_memory_ for snapshots"},
  };
  for (const Case& c : cases) {
    // The capture is fresh for each case, so each rejected merge must log its one message exactly
    // once.
    LogCaptureForTesting log;
    MemorySnapshotGeneric other;
    other.Initialize(c.memory, c.address, c.size);
    const std::unique_ptr<const MemorySnapshot> merged = snapshot.MergeWithOtherSnapshot(&other);
    ASSERT_EQ(merged != nullptr, c.merges) << c.name;
    if (merged) {
      EXPECT_EQ((AddressRange{merged->Address(), merged->Size()}), c.merged) << c.name;
      delegate.bytes.clear();
      ASSERT_TRUE(merged->Read(&delegate)) << c.name;
      // Reading the merged snapshot must deliver its whole merged size.
      EXPECT_EQ(delegate.bytes.size(), c.merged.size) << c.name;
    } else {
      EXPECT_EQ(log.Count(c.log), 1u) << c.name;
    }
  }
}

}  // namespace
}  // namespace skorrel
