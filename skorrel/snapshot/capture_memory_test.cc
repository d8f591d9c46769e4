/*
 * Tests for the candidate ranges CaptureMemory picks and for the rules CaptureMemoryDelegateWin
 * uses to decide what it keeps. RecordingDelegate serves memory from a map, splits readable ranges
 * at one unreadable page, and counts reads and readability queries, so the tests can check which
 * words are looked at and when the scan stops. The Windows delegate is tested with a reader of
 * this test's own process.
 */
#include "skorrel/snapshot/capture_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "base/win/scoped_handle.h"
#include "skorrel/snapshot/capture_memory_delegate_win.h"
#include "skorrel/snapshot/memory_snapshot_generic.h"
#include "skorrel/snapshot/process_reader_win.h"
#include "testing/log_capture_for_testing.h"

namespace skorrel {
namespace {

// Everything is readable except what `holes` says; records what it is offered.
class RecordingDelegate : public CaptureMemory::Delegate {
 public:
  explicit RecordingDelegate(bool is_64_bit) : is_64_bit_(is_64_bit) {}

  bool Is64Bit() const override { return is_64_bit_; }
  // A read succeeds only when one stored block holds all of it, and the requested size is recorded
  // either way.
  bool ReadMemory(uint64_t at, uint64_t num_bytes, void* into) const override {
    read_sizes.push_back(num_bytes);
    for (const auto& [base, bytes] : memory_) {
      if (at >= base && at - base + num_bytes <= bytes.size()) {
        std::memcpy(into, bytes.data() + (at - base), num_bytes);
        return true;
      }
    }
    return false;
  }
  std::vector<AddressRange> GetReadableRanges(const AddressRange& range) const override {
    ++readable_queries;
    // One unreadable page splits a range in two.
    if (hole_ && range.base < hole_ + 4096 && hole_ < range.base + range.size) {
      std::vector<AddressRange> runs;
      if (range.base < hole_) runs.push_back({range.base, hole_ - range.base});
      if (range.base + range.size > hole_ + 4096) runs.push_back({hole_ + 4096, range.base + range.size - hole_ - 4096});
      return runs;
    }
    return {range};
  }
  void AddNewMemorySnapshot(const AddressRange& range) override { added.push_back(range); }
  // Here the budget is a count of ranges: after keep_at_most of them it is spent.
  bool BudgetSpent() const override { return added.size() >= keep_at_most; }

  std::map<uint64_t, std::vector<uint8_t>> memory_;
  uint64_t hole_ = 0;
  size_t keep_at_most = SIZE_MAX;
  std::vector<AddressRange> added;
  mutable std::vector<uint64_t> read_sizes;
  mutable size_t readable_queries = 0;

 private:
  bool is_64_bit_;
};

// A memory snapshot that only has to name its range.
class RangeSnapshot : public MemorySnapshot {
 public:
  RangeSnapshot(uint64_t address, size_t size) : address_(address), size_(size) {}
  uint64_t Address() const override { return address_; }
  size_t Size() const override { return size_; }
  // The scan uses only Address and Size, so reading and merging are never needed.
  bool Read(Delegate*) const override { return false; }
  std::unique_ptr<const MemorySnapshot> MergeWithOtherSnapshot(const MemorySnapshot*) const override {
    return nullptr;
  }

 private:
  uint64_t address_;
  size_t size_;
};

TEST(CaptureMemory, OnlyValuesThatMayBePointersGiveRanges) {
  struct Case {
    bool is_64_bit;
    uint64_t value;
    bool captured;
  };
  // A candidate is at least 0x10000 and below the top 64 KiB of the target's space, and a captured
  // value v yields {v - 128, 512}; for example, 0x10000 gives {0xFF80, 512}.
  const Case cases[] = {
      {true, 0, false},
      {true, 0xFFFF, false},
      {true, 0x10000, true},
      {true, 0x7FF612340000, true},
      {true, 0xFFFFFFFFFFFEFFFF, true},
      {true, 0xFFFFFFFFFFFF0000, false},
      {true, 0xFFFFFFFFFFFFFFFF, false},
      {false, 0xFFFEFFFF, true},
      {false, 0xFFFF0000, false},
      // A 64-bit process may hold such a value in a 32-bit register.
      {true, 0xFFFF0000, true},
  };
  for (const Case& c : cases) {
    RecordingDelegate delegate(c.is_64_bit);
    CaptureMemory::MaybeCaptureMemoryAround(&delegate, c.value);
    if (c.captured) {
      ASSERT_EQ(delegate.added.size(), 1u) << std::hex << c.value;
      EXPECT_EQ(delegate.added[0], (AddressRange{c.value - 128, 512})) << std::hex << c.value;
    } else {
      EXPECT_TRUE(delegate.added.empty()) << std::hex << c.value;
    }
  }
}

TEST(CaptureMemory, AnUnreadablePageSplitsTheWindow) {
  RecordingDelegate delegate(true);
  delegate.hole_ = 0x20000;
  // The window for 0x21010 runs from 0x20F90 to 0x21190, and the hole covers 0x20000 to 0x21000,
  // so 0x190 = 400 = 512 - 128 + 16 bytes from 0x21000 are kept.
  CaptureMemory::MaybeCaptureMemoryAround(&delegate, 0x20000 + 4096 + 16);
  EXPECT_EQ(delegate.added, (std::vector<AddressRange>{{0x20000 + 4096, 512 - 128 + 16}}));
}

TEST(CaptureMemory, RegistersScannedAreTheGeneralOnesAndTheInstructionPointerButNotTheStackPointer) {
  CpuContextX86_64 x64 = {};
  x64.rip = 0x100000;
  x64.rax = 0x200000;
  x64.r15 = 0x300000;
  x64.rsp = 0x400000;
  CpuContext context;
  context.architecture = kCpuArchitectureX86_64;
  context.x86_64 = &x64;
  RecordingDelegate delegate(true);
  // rsp 0x400000 must not appear, and the ranges come in register order: rip, then rax, then r15.
  CaptureMemory::PointedToByContext(context, &delegate);
  EXPECT_EQ(delegate.added,
            (std::vector<AddressRange>{{0x100000 - 128, 512}, {0x200000 - 128, 512}, {0x300000 - 128, 512}}));

  CpuContextX86 x86 = {};
  x86.eip = 0x110000;
  x86.ebp = 0x120000;
  x86.esp = 0x130000;
  context.architecture = kCpuArchitectureX86;
  context.x86 = &x86;
  RecordingDelegate delegate32(false);
  // esp is skipped in the same way for the 32-bit context.
  CaptureMemory::PointedToByContext(context, &delegate32);
  EXPECT_EQ(delegate32.added, (std::vector<AddressRange>{{0x110000 - 128, 512}, {0x120000 - 128, 512}}));
}

TEST(CaptureMemory, MemoryRangeWordsArePointerSizedAndAligned) {
  RecordingDelegate delegate(false);
  const uint32_t words[] = {0x50000, 5, 0x60000, 0xFFFFFFFF};
  delegate.memory_[0x1000].assign(reinterpret_cast<const uint8_t*>(words),
                                  reinterpret_cast<const uint8_t*>(words) + sizeof(words));
  // Words are 4 bytes in a 32-bit target. 5 is below 0x10000 and 0xFFFFFFFF is in the top 64 KiB,
  // so only 0x50000 and 0x60000 give ranges.
  CaptureMemory::PointedToByMemoryRange(RangeSnapshot(0x1000, sizeof(words)), &delegate);
  EXPECT_EQ(delegate.added, (std::vector<AddressRange>{{0x50000 - 128, 512}, {0x60000 - 128, 512}}));

  testing_support::LogCaptureForTesting log;
  RecordingDelegate unaligned(true);
  // With 8-byte pointers, address 0x1004 and size 12 are both misaligned, so each call is refused
  // with a log and nothing is read.
  CaptureMemory::PointedToByMemoryRange(RangeSnapshot(0x1004, 16), &unaligned);
  CaptureMemory::PointedToByMemoryRange(RangeSnapshot(0x1000, 12), &unaligned);
  EXPECT_TRUE(unaligned.added.empty());
  EXPECT_EQ(log.Count("unaligned range"), 2u);
  // Nothing is stored at 0x9000, so the first read fails and the scan stops after one log.
  CaptureMemory::PointedToByMemoryRange(RangeSnapshot(0x9000, 16), &unaligned);
  EXPECT_EQ(log.Count("ReadMemory"), 1u);
}

TEST(CaptureMemory, LongRangesAreScannedInPiecesUntilTheBudgetIsSpent) {
  // A range two pieces and one word long, with a pointer at the end of each piece.
  constexpr size_t kWords = kMemorySnapshotPieceSize / 8 * 2 + 1;
  std::vector<uint64_t> words(kWords, 0);
  words[kMemorySnapshotPieceSize / 8 - 1] = 0x500000;
  words[kMemorySnapshotPieceSize / 8 * 2 - 1] = 0x600000;
  words[kWords - 1] = 0x700000;
  RecordingDelegate delegate(true);
  delegate.memory_[0x1000000].assign(reinterpret_cast<const uint8_t*>(words.data()),
                                     reinterpret_cast<const uint8_t*>(words.data() + kWords));
  const RangeSnapshot range(0x1000000, kWords * 8);
  CaptureMemory::PointedToByMemoryRange(range, &delegate);
  EXPECT_EQ(delegate.added,
            (std::vector<AddressRange>{{0x500000 - 128, 512}, {0x600000 - 128, 512}, {0x700000 - 128, 512}}));
  // Reads go one piece at a time, and the last one reads only the 8 bytes that remain.
  EXPECT_EQ(delegate.read_sizes, (std::vector<uint64_t>{kMemorySnapshotPieceSize, kMemorySnapshotPieceSize, 8}));

  // Once the delegate keeps nothing more, no further word is looked at and no piece read.
  RecordingDelegate spending(true);
  spending.memory_ = delegate.memory_;
  // The budget is spent by the first range, at the end of the first piece, so the second piece is
  // never read. The zero words never reach a readability query.
  spending.keep_at_most = 1;
  CaptureMemory::PointedToByMemoryRange(range, &spending);
  EXPECT_EQ(spending.added, (std::vector<AddressRange>{{0x500000 - 128, 512}}));
  EXPECT_EQ(spending.readable_queries, 1u);
  EXPECT_EQ(spending.read_sizes.size(), 1u);

  CpuContextX86_64 x64 = {};
  x64.rip = 0x100000;
  x64.rax = 0x200000;
  CpuContext context;
  context.architecture = kCpuArchitectureX86_64;
  context.x86_64 = &x64;
  // The register scan checks the budget first too, so neither rip nor rax leads to a query.
  CaptureMemory::PointedToByContext(context, &spending);
  EXPECT_EQ(spending.readable_queries, 1u);
}

// The delegate's rules need a live reader; this process's own is enough.
class CaptureMemoryDelegateWinTest : public testing::Test {
 protected:
  void SetUp() override {
    process_.Set(::OpenProcess(PROCESS_ALL_ACCESS, FALSE, ::GetCurrentProcessId()));
    ASSERT_TRUE(process_.is_valid());
    ASSERT_TRUE(reader_.Initialize(process_.get(), ProcessSuspensionState::kRunning));
  }

  // The ranges of the snapshots kept so far, in the order they were added.
  std::vector<AddressRange> Added() const {
    std::vector<AddressRange> ranges;
    for (const auto& snapshot : snapshots_) ranges.push_back({snapshot->Address(), snapshot->Size()});
    return ranges;
  }

  base::win::ScopedHandle process_;
  ProcessReaderWin reader_;
  std::vector<std::unique_ptr<MemorySnapshotGeneric>> snapshots_;
};

TEST_F(CaptureMemoryDelegateWinTest, BudgetAndStackDecideWhatIsKept) {
  const AddressRange stack{0x100000, 0x10000};
  // No budget: nothing, however much is offered.
  CaptureMemoryDelegateWin without_budget(&reader_, stack, &snapshots_, nullptr);
  without_budget.AddNewMemorySnapshot({0x500000, 512});
  EXPECT_TRUE(Added().empty());

  uint32_t budget = 0;
  CaptureMemoryDelegateWin empty_budget(&reader_, stack, &snapshots_, &budget);
  empty_budget.AddNewMemorySnapshot({0x500000, 512});
  EXPECT_TRUE(Added().empty());

  budget = 700;
  CaptureMemoryDelegateWin delegate(&reader_, stack, &snapshots_, &budget);
  // The stack ends at 0x110000. The first two runs end at or before it and are skipped, and the
  // empty run is skipped. The run at 0x10FF00 passes the end by 256 bytes, so it is kept and 700 -
  // 512 = 188 remains.
  delegate.AddNewMemorySnapshot({0x100000, 512});            // inside the stack
  delegate.AddNewMemorySnapshot({0x100000 + 0xFE00, 512});   // its last 512 bytes, still inside
  delegate.AddNewMemorySnapshot({0x500000, 0});              // empty
  delegate.AddNewMemorySnapshot({0x100000 + 0xFF00, 512});   // runs past the stack's end
  EXPECT_EQ(budget, 188u);
  delegate.AddNewMemorySnapshot({0x600000, 512});  // more than is left: kept, budget spent
  EXPECT_EQ(budget, 0u);
  // With the budget at 0, this 16-byte run is dropped.
  delegate.AddNewMemorySnapshot({0x700000, 16});
  EXPECT_EQ(Added(), (std::vector<AddressRange>{{0x100000 + 0xFF00, 512}, {0x600000, 512}}));

  // A run cut short by an unreadable page still costs 64 bytes: the number of ranges kept is
  // bounded by the budget too.
  snapshots_.clear();
  budget = 100;
  CaptureMemoryDelegateWin small_runs(&reader_, stack, &snapshots_, &budget);
  // One byte is charged 64, leaving 100 - 64 = 36. The second charge of 64 is at least 36, so the
  // budget drops to 0 instead of wrapping.
  small_runs.AddNewMemorySnapshot({0x800000, 1});
  EXPECT_EQ(budget, 36u);
  small_runs.AddNewMemorySnapshot({0x900000, 1});
  EXPECT_EQ(budget, 0u);
  EXPECT_TRUE(small_runs.BudgetSpent());
  EXPECT_EQ(Added().size(), 2u);
}

}  // namespace
}  // namespace skorrel
