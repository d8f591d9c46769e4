/*
 * Exercises PersistentMemoryAllocator on zeroed heap buffers that stand for segment files,
 * checking both the raw SharedMetadata and BlockHeader fields it writes and its public answers.
 * Each test builds its own Segment and an allocator over it. Several tests copy a finished
 * segment, damage one field and open a fresh allocator on the copy, so the good segment stays
 * intact for the next case. ListedBlocks drains an Iterator to show which blocks MakeIterable
 * linked and in what order. The last test runs eight threads at once against one allocator.
 */
#include "base/metrics/persistent_memory_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace base::metrics {
namespace {

constexpr uint32_t kTestType = 0x1234;

// Zero-filled, 8-aligned memory standing in for a fresh file.
class Segment {
 public:
  // The buffer is held as uint64_t words so its start is 8-aligned; size must be a multiple of 8,
  // since size / 8 words are allocated and memset clears exactly size bytes.
  explicit Segment(size_t size) : words_(std::make_unique<uint64_t[]>(size / 8)), size_(size) {
    std::memset(words_.get(), 0, size);
  }
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(words_.get()); }
  SharedMetadata* header() { return reinterpret_cast<SharedMetadata*>(words_.get()); }
  // `ref` is a byte offset from the segment start, the same value Allocate returns, so the block
  // header lies right at that offset.
  BlockHeader* block(uint32_t ref) { return reinterpret_cast<BlockHeader*>(bytes() + ref); }
  size_t size() const { return size_; }

 private:
  std::unique_ptr<uint64_t[]> words_;
  size_t size_;
};

std::vector<uint32_t> ListedBlocks(const PersistentMemoryAllocator& allocator) {
  std::vector<uint32_t> refs;
  PersistentMemoryAllocator::Iterator iterator(&allocator);
  uint32_t type;
  // GetNext returns 0 both at the end of the list and on damage, so the loop stops either way; the
  // type it reports is ignored here.
  for (uint32_t ref; (ref = iterator.GetNext(&type)) != 0;) refs.push_back(ref);
  return refs;
}

TEST(PersistentMemoryAllocator, FreshSegmentGetsItsHeaderAndTheNameAsFirstBlock) {
  Segment segment(0x100000);
  // The page size equals the segment size, so the page limit never moves a block in this test.
  PersistentMemoryAllocator allocator(segment.bytes(), segment.size(), segment.size(), 7, "SkorrelMetrics", false);
  const SharedMetadata* header = segment.header();
  EXPECT_EQ(header->cookie, kSegmentCookie);
  EXPECT_EQ(header->size, 0x100000u);
  EXPECT_EQ(header->page_size, 0x100000u);
  EXPECT_EQ(header->version, 3u);
  EXPECT_EQ(header->id, 7u);
  EXPECT_EQ(header->memory_state, 1);
  // The list head is the 16-byte queue block at offset 48 inside the metadata; with nothing linked
  // it is both the tail and its own next, and allocation begins at 64 right after it.
  EXPECT_EQ(header->tailptr, 48u);
  EXPECT_EQ(header->queue.size, 16u);
  EXPECT_EQ(header->queue.cookie, 1u);
  EXPECT_EQ(header->queue.next, 48u);
  // The name block comes first: "SkorrelMetrics" and a NUL in a 32-byte block at 64.
  EXPECT_EQ(header->name, 64u);
  // 32 is a 16-byte block header plus the 15 name bytes rounded up to 16.
  EXPECT_EQ(segment.block(64)->size, 32u);
  EXPECT_EQ(segment.block(64)->cookie, kBlockCookieAllocated);
  EXPECT_EQ(segment.block(64)->type_id, 0u);
  // 64 + 32 = 96.
  EXPECT_EQ(header->freeptr, 96u);
  EXPECT_EQ(allocator.Name(), "SkorrelMetrics");
  EXPECT_FALSE(allocator.IsCorrupt());

  // Without a name, freeptr stays where initialisation put it.
  Segment unnamed(4096);
  // An empty name allocates no block, so the header's name reference stays 0.
  PersistentMemoryAllocator plain(unnamed.bytes(), unnamed.size(), unnamed.size(), 0, "", false);
  EXPECT_EQ(unnamed.header()->freeptr, 64u);
  EXPECT_EQ(unnamed.header()->name, 0u);
}

TEST(PersistentMemoryAllocator, RequestSizesAndFullSegment) {
  Segment segment(4096);
  PersistentMemoryAllocator allocator(segment.bytes(), segment.size(), segment.size(), 0, "", false);
  // A 1-byte request is rounded up to 8 data bytes, which the 16-byte header makes a 24-byte
  // block; GetAllocSize reports the rounded data size, not the request.
  const uint32_t one = allocator.Allocate(1, kTestType);
  ASSERT_EQ(one, 64u);
  EXPECT_EQ(segment.block(one)->size, 24u);
  EXPECT_EQ(allocator.GetAllocSize(one), 8u);
  EXPECT_EQ(allocator.GetType(one), kTestType);
  // Oversized, zero and larger-than-a-page requests all return the null reference 0 without
  // setting the full state checked just below.
  EXPECT_EQ(allocator.Allocate(0x3FFFFFF1, kTestType), 0u);
  EXPECT_EQ(allocator.Allocate(0, kTestType), 0u);
  EXPECT_EQ(allocator.Allocate(4096, kTestType), 0u);  // more than a page
  EXPECT_FALSE(allocator.IsFull());

  // Fill what is left, then one more.
  while (allocator.Allocate(1000, kTestType) != 0) {
  }
  // Unlike the refused sizes above, a request that fails for lack of room sets IsFull and
  // kFlagFull in the shared header.
  EXPECT_TRUE(allocator.IsFull());
  EXPECT_TRUE(segment.header()->flags & PersistentMemoryAllocator::kFlagFull);
  EXPECT_FALSE(allocator.IsCorrupt());
  // The room left is too small for another 1016-byte block, yet the total in use stays within the
  // segment.
  EXPECT_LE(allocator.used(), 4096u);
}

TEST(PersistentMemoryAllocator, BlocksNeverCrossAPage) {
  Segment segment(4096);
  // A 1024-byte page: no block may straddle a multiple of 1024.
  PersistentMemoryAllocator allocator(segment.bytes(), segment.size(), 1024, 0, "", false);
  // 64 + 5 * 184 = 984 leaves 40 bytes in the first page: too little for the next 184.
  for (int i = 0; i < 5; ++i) ASSERT_NE(allocator.Allocate(168, kTestType), 0u);
  EXPECT_EQ(segment.header()->freeptr, 984u);
  const uint32_t next = allocator.Allocate(168, kTestType);
  EXPECT_EQ(next, 1024u);
  // The 40-byte tail is not left blank: a header marked kBlockCookieWasted covers it, and the next
  // block starts at the page boundary.
  EXPECT_EQ(segment.block(984)->cookie, kBlockCookieWasted);
  EXPECT_EQ(segment.block(984)->size, 40u);
  // A remainder smaller than a header and a word goes to the block before it.
  Segment tight(2048);
  PersistentMemoryAllocator tight_allocator(tight.bytes(), tight.size(), 1024, 0, "", false);
  // 928 data bytes make a 944-byte block ending at 1008; the 16 bytes left are fewer than a
  // 16-byte header plus an 8-byte word, so they join this block, giving 960.
  const uint32_t big = tight_allocator.Allocate(1024 - 64 - 16 - 16, kTestType);
  ASSERT_EQ(big, 64u);
  EXPECT_EQ(tight.block(big)->size, 1024u - 64u);
}

TEST(PersistentMemoryAllocator, ExistingSegmentIsTakenOverAndDamagedOnesAreRefused) {
  Segment segment(4096);
  {
    // Scoped so the first allocator is gone before the second opens the same bytes, as another
    // process would find a file.
    PersistentMemoryAllocator first(segment.bytes(), segment.size(), segment.size(), 0, "N", false);
    first.MakeIterable(first.Allocate(8, kTestType));
  }
  // Opening an initialised segment keeps its stored name and list; the name passed here is
  // ignored.
  PersistentMemoryAllocator second(segment.bytes(), segment.size(), segment.size(), 0, "other", false);
  EXPECT_FALSE(second.IsCorrupt());
  EXPECT_EQ(second.Name(), "N");
  EXPECT_EQ(ListedBlocks(second).size(), 1u);

  struct Case {
    const char* what;
    void (*damage)(SharedMetadata*);
  };
  // Each case breaks one header field of a copy of the good segment, and every one must make the
  // allocator refuse to allocate, report corruption and set kFlagCorrupt in the shared flags.
  const Case cases[] = {
      {"foreign bytes", [](SharedMetadata* h) { h->cookie = 0x12345678; }},
      {"version 1", [](SharedMetadata* h) { h->version = 1; }},
      {"version 4", [](SharedMetadata* h) { h->version = 4; }},
      {"no freeptr", [](SharedMetadata* h) { h->freeptr = 0; }},
      {"no tailptr", [](SharedMetadata* h) { h->tailptr = 0; }},
      {"no list head", [](SharedMetadata* h) { h->queue.cookie = 0; }},
      {"size not a multiple of 8", [](SharedMetadata* h) { h->size = 4092; }},
      {"freeptr inside the header", [](SharedMetadata* h) { h->freeptr = 40; }},
      {"freeptr unaligned", [](SharedMetadata* h) { h->freeptr = 1003; }},
  };
  for (const Case& c : cases) {
    Segment damaged(4096);
    // Copying keeps the untouched segment as the template for the next case.
    std::memcpy(damaged.bytes(), segment.bytes(), 4096);
    c.damage(damaged.header());
    PersistentMemoryAllocator allocator(damaged.bytes(), damaged.size(), damaged.size(), 0, "N", false);
    EXPECT_EQ(allocator.Allocate(8, kTestType), 0u) << c.what;
    EXPECT_TRUE(allocator.IsCorrupt()) << c.what;
    EXPECT_TRUE(damaged.header()->flags & PersistentMemoryAllocator::kFlagCorrupt) << c.what;
  }

  // Read-only: damage is seen but nothing is written.
  Segment foreign(4096);
  std::memset(foreign.bytes(), 0x5A, 4096);
  // The last argument opens the segment read-only; the foreign bytes are reported as corrupt, yet
  // the check below confirms not one byte was written.
  PersistentMemoryAllocator reader(foreign.bytes(), foreign.size(), foreign.size(), 0, "", true);
  EXPECT_TRUE(reader.IsCorrupt());
  EXPECT_TRUE(std::all_of(foreign.bytes(), foreign.bytes() + 4096, [](uint8_t b) { return b == 0x5A; }));
}

TEST(PersistentMemoryAllocator, IterationFollowsTheListAndStopsAtDamage) {
  Segment segment(4096);
  PersistentMemoryAllocator allocator(segment.bytes(), segment.size(), segment.size(), 0, "", false);
  std::vector<uint32_t> refs;
  for (int i = 0; i < 4; ++i) refs.push_back(allocator.Allocate(8 + i, kTestType + i));
  allocator.Allocate(8, kTestType);  // never linked
  for (uint32_t ref : refs) allocator.MakeIterable(ref);
  // Linking an already linked block adds nothing, so the list still holds four entries in link
  // order.
  allocator.MakeIterable(refs[1]);  // twice: still once in the list
  EXPECT_EQ(ListedBlocks(allocator), refs);
  // GetNextOfType skips blocks of other types and returns 0 once no further match remains.
  PersistentMemoryAllocator::Iterator typed(&allocator);
  EXPECT_EQ(typed.GetNextOfType(kTestType + 2), refs[2]);
  EXPECT_EQ(typed.GetNextOfType(kTestType + 2), 0u);

  struct Case {
    const char* what;
    uint32_t next_of_last;
    size_t expected_before_damage;
  };
  // Each case rewrites the next field of the last linked block. A loop back to the first has no
  // fixed count, so 0 only checks that iteration ends; the others must stop after the four good
  // blocks. seen is capped at 10000 so an endless loop fails instead of hanging.
  const Case cases[] = {
      {"loop back to the first", refs[0], 0},
      {"outside the segment", 0x7FFFFFF8, 4},
      {"into the middle of a block", refs[1] + 16, 4},
      {"unaligned", refs[1] + 4, 4},
  };
  for (const Case& c : cases) {
    Segment damaged(4096);
    std::memcpy(damaged.bytes(), segment.bytes(), 4096);
    damaged.block(refs[3])->next = c.next_of_last;
    // Opened read-only, as a reader of another process's file would be; IsCorrupt still reports
    // the damage met during the walk.
    PersistentMemoryAllocator reader(damaged.bytes(), damaged.size(), damaged.size(), 0, "", true);
    PersistentMemoryAllocator::Iterator iterator(&reader);
    uint32_t type;
    size_t seen = 0;
    while (iterator.GetNext(&type) != 0 && seen < 10000) ++seen;
    if (c.expected_before_damage) EXPECT_EQ(seen, c.expected_before_damage) << c.what;
    EXPECT_LT(seen, 10000u) << c.what;
    EXPECT_TRUE(reader.IsCorrupt()) << c.what;
  }

  // A block claiming to reach past the end of the segment is refused and marks it corrupt.
  Segment oversized(4096);
  std::memcpy(oversized.bytes(), segment.bytes(), 4096);
  oversized.block(refs[2])->size = 0x10000;
  PersistentMemoryAllocator reader(oversized.bytes(), oversized.size(), oversized.size(), 0, "", true);
  // The walk stops at the first bad block, so the blocks before it are still returned.
  EXPECT_EQ(ListedBlocks(reader), (std::vector<uint32_t>{refs[0], refs[1]}));
  EXPECT_TRUE(reader.IsCorrupt());
}

TEST(PersistentMemoryAllocator, ConcurrentAllocationLinkingAndLazyCreation) {
  Segment segment(0x100000);
  PersistentMemoryAllocator allocator(segment.bytes(), segment.size(), segment.size(), 0, "", false);
  const uint32_t holder = allocator.Allocate(sizeof(uint32_t), kTestType);
  // The uint32_t in the holder's data is the slot every thread races to fill.
  auto* slot = static_cast<uint32_t*>(allocator.GetBlockData(holder, kTestType, sizeof(uint32_t)));
  constexpr int kThreads = 8;
  constexpr int kBlocksEach = 200;
  std::atomic<bool> go{false};
  std::vector<uint32_t> lazy(kThreads);
  std::vector<std::vector<uint32_t>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Spinning on go holds the threads back so they start their calls as close together as
      // possible.
      while (!go.load()) {
      }
      // Each caller may allocate a 64-byte block, but only one reference ends up in slot, and
      // every caller gets that one back.
      lazy[t] = allocator.GetOrCreateLazily(slot, 64, kTestType + 1);
      for (int i = 0; i < kBlocksEach; ++i) {
        const uint32_t ref = allocator.Allocate(24, kTestType + 2);
        allocator.MakeIterable(ref);
        made[t].push_back(ref);
      }
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();

  // Everyone uses the one block that won; the losers' blocks were abandoned.
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(lazy[t], lazy[0]);
  EXPECT_EQ(*slot, lazy[0]);
  EXPECT_EQ(allocator.GetType(lazy[0]), kTestType + 1u);
  std::set<uint32_t> all;
  for (const auto& refs : made) all.insert(refs.begin(), refs.end());
  // No reference was handed out twice: 8 threads times 200 blocks gives 1600 distinct refs.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kBlocksEach));
  const std::vector<uint32_t> listed = ListedBlocks(allocator);
  EXPECT_EQ(std::set<uint32_t>(listed.begin(), listed.end()), all);
  EXPECT_EQ(listed.size(), all.size());
  // The header's tail is the last block linked, where iteration ends.
  EXPECT_EQ(segment.header()->tailptr, listed.back());
  EXPECT_FALSE(allocator.IsCorrupt());
  // Blocks of 24 bytes each from 64 on, after the holder and the lazy blocks: none overlap.
  for (uint32_t ref : all) EXPECT_EQ(segment.block(ref)->size, 40u);
}

}  // namespace
}  // namespace base::metrics
