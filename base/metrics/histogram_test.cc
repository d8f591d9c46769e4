/*
 * Checks the histogram code through its public entry points: bucket layouts, clamping of
 * out-of-range samples, concurrent recording, counters handed out by a store, and both paths of
 * AddToSumAndTotal. The registry is one process-wide object, so the fixture resets it around each
 * test and puts back heap storage. BlockStorage hands out counters from fixed arrays, and
 * StoredTotals lays out a sum and total the way the paired path expects.
 */
#include "base/metrics/histogram.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <map>
#include <thread>
#include <vector>

namespace base::metrics {
namespace {

class HistogramTest : public testing::Test {
 protected:
  // Earlier tests in the process may have left histograms of the same names registered.
  void SetUp() override { HistogramRegistry::Get()->ResetForTesting(); }
  void TearDown() override {
    HistogramRegistry::Get()->ResetForTesting();
    // Clears the store pointer, since each BlockStorage lives on a test's stack and is gone once
    // the test returns.
    HistogramRegistry::Get()->SetStorage(nullptr);
  }
};

TEST_F(HistogramTest, EnumerationHasABucketPerValueAndOneForOverflow) {
  EXPECT_EQ(HistogramRegistry::Get()->Find("Test.Enum"), nullptr);
  RecordEnumeration("Test.Enum", 0, 2);
  RecordEnumeration("Test.Enum", 1, 2);
  RecordEnumeration("Test.Enum", 1, 2);
  RecordEnumeration("Test.Enum", 5, 2);
  // -3 lands in bucket 0 and 5 in the last bucket, giving counts 2, 2 and 1.
  RecordEnumeration("Test.Enum", -3, 2);
  Histogram* histogram = HistogramRegistry::Get()->Find("Test.Enum");
  ASSERT_NE(histogram, nullptr);
  EXPECT_EQ(histogram->description().bucket_count, 3u);
  // Out-of-range values are kept, clamped to the end buckets rather than lost.
  EXPECT_EQ(histogram->BucketCounts(), (std::vector<int32_t>{2, 2, 1}));
  EXPECT_EQ(histogram->TotalCount(), 5);
}

TEST_F(HistogramTest, CountsBucketsGrowFromTheMinimumToTheMaximum) {
  RecordCounts("Test.Size", 0, 0, 0x1400000, 50);
  Histogram* histogram = HistogramRegistry::Get()->Find("Test.Size");
  ASSERT_NE(histogram, nullptr);
  const std::vector<int32_t>& ranges = histogram->bucket_ranges();
  ASSERT_EQ(ranges.size(), 50u);
  EXPECT_EQ(ranges.front(), 0);
  // The minimum of 0 is raised to 1, so bucket 1 starts at 1.
  EXPECT_EQ(ranges[1], 1);
  EXPECT_EQ(ranges.back(), 0x1400000);
  for (size_t i = 1; i < ranges.size(); ++i) EXPECT_LT(ranges[i - 1], ranges[i]) << i;
  // Widths never shrink, so small values keep the finest resolution.
  for (size_t i = 2; i + 1 < ranges.size(); ++i) EXPECT_GE(ranges[i + 1] - ranges[i], ranges[i] - ranges[i - 1]) << i;

  EXPECT_EQ(histogram->BucketIndex(0), 0u);
  EXPECT_EQ(histogram->BucketIndex(1), 1u);
  // The last bucket starts at the maximum, so one below it is still bucket 48, and anything
  // larger, up to the largest int32, is bucket 49.
  EXPECT_EQ(histogram->BucketIndex(0x1400000 - 1), 48u);
  EXPECT_EQ(histogram->BucketIndex(0x1400000), 49u);
  EXPECT_EQ(histogram->BucketIndex(0x7FFFFFFF), 49u);
  RecordCounts("Test.Size", 0x7FFFFFFF, 0, 0x1400000, 50);
  EXPECT_EQ(histogram->BucketCounts()[49], 1);
}

TEST_F(HistogramTest, CountsWithNarrowRangesStayStrictlyIncreasing) {
  // The geometric steps round to repeated values here, so the +1 floor decides the bounds: 0, 1,
  // 2, 3, 4, 5, 6, 7, 8, 10.
  RecordCounts("Test.Narrow", 3, 1, 10, 10);
  const auto& ranges = HistogramRegistry::Get()->Find("Test.Narrow")->bucket_ranges();
  ASSERT_EQ(ranges.size(), 10u);
  for (size_t i = 1; i < ranges.size(); ++i) EXPECT_LT(ranges[i - 1], ranges[i]);
  EXPECT_EQ(ranges.back(), 10);
}

TEST_F(HistogramTest, BooleanAndSparse) {
  RecordBoolean("Test.Bool", true);
  RecordBoolean("Test.Bool", false);
  RecordBoolean("Test.Bool", true);
  // false goes to bucket 0 once, true to bucket 1 twice.
  EXPECT_EQ(HistogramRegistry::Get()->Find("Test.Bool")->BucketCounts(), (std::vector<int32_t>{1, 2}));

  RecordSparse("Test.Sparse", 1000000);
  RecordSparse("Test.Sparse", -7);
  RecordSparse("Test.Sparse", 1000000);
  Histogram* sparse = HistogramRegistry::Get()->Find("Test.Sparse");
  EXPECT_EQ(sparse->SparseCounts(), (std::map<int32_t, int32_t>{{-7, 1}, {1000000, 2}}));
  EXPECT_EQ(sparse->CountFor(1000000), 2);
  EXPECT_EQ(sparse->CountFor(5), 0);
}

TEST_F(HistogramTest, ConcurrentRecordingLosesNothing) {
  constexpr int kThreads = 4;
  constexpr int kSamples = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread records its own sparse value, so each must end with exactly kSamples; all
    // threads race to create both histograms on the first pass.
    threads.emplace_back([t] {
      for (int i = 0; i < kSamples; ++i) {
        RecordEnumeration("Test.Concurrent", i % 3, 3);
        RecordSparse("Test.ConcurrentSparse", t);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(HistogramRegistry::Get()->Find("Test.Concurrent")->TotalCount(), kThreads * kSamples);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(HistogramRegistry::Get()->Find("Test.ConcurrentSparse")->CountFor(t), kSamples);
  }
}

// Stands in for the file-backed store: hands out counters from its own block.
class BlockStorage : public HistogramStorage {
 public:
  // Consecutive slices of block with the shared sum and no total, so AddToSumAndTotal updates only
  // the sum.
  HistogramCounters AllocateCounts(const HistogramDescription& description) override {
    ++allocations;
    std::atomic<int32_t>* counts = &block[used];
    used += description.bucket_count;
    return {counts, &sum, nullptr};
  }
  ReservedSparseSample AllocateSparseSample(const HistogramDescription& description, int32_t value) override {
    // After two values an empty record signals no room.
    if (sparse_used == std::size(sparse_values)) return {};
    sparse_values[sparse_used].store(value);
    const size_t slot = sparse_used++;
    return {&sparse_values[slot], &sparse_counts[slot], &sparse_sum, nullptr};
  }

  std::atomic<int32_t> block[64] = {};
  std::atomic<int64_t> sum{0};
  size_t used = 0;
  int allocations = 0;
  std::atomic<int32_t> sparse_values[2] = {};
  std::atomic<int32_t> sparse_counts[2] = {};
  std::atomic<int64_t> sparse_sum{0};
  size_t sparse_used = 0;
};

TEST_F(HistogramTest, StorageHoldsTheCountersWhenInstalled) {
  BlockStorage storage;
  HistogramRegistry::Get()->SetStorage(&storage);
  RecordEnumeration("Test.Stored", 1, 2);
  RecordEnumeration("Test.Stored", 1, 2);
  EXPECT_EQ(storage.allocations, 1);
  // Value 1 is bucket 1 of the first slice, which starts at block[0]; the sum is 1 + 1.
  EXPECT_EQ(storage.block[1].load(), 2);
  EXPECT_EQ(storage.sum.load(), 2);
  EXPECT_EQ(HistogramRegistry::Get()->Find("Test.Stored")->CountFor(1), 2);
}

TEST_F(HistogramTest, SparseValuesAreStoredOncePerValueAndKeptInMemoryWhenTheStoreIsFull) {
  BlockStorage storage;
  HistogramRegistry::Get()->SetStorage(&storage);
  for (int32_t value : {9, 9, -4, 9, 11, 11}) RecordSparse("Test.StoredSparse", value);
  // Two records, one for each of the first two values, counted into directly.
  ASSERT_EQ(storage.sparse_used, 2u);
  EXPECT_EQ(storage.sparse_values[0].load(), 9);
  EXPECT_EQ(storage.sparse_counts[0].load(), 3);
  EXPECT_EQ(storage.sparse_values[1].load(), -4);
  EXPECT_EQ(storage.sparse_counts[1].load(), 1);
  // 9 three times and -4 once; 11 has no record and adds nothing to the store's sum.
  EXPECT_EQ(storage.sparse_sum.load(), 27 - 4);
  // The third value found the store full; the histogram still has every sample.
  EXPECT_EQ(HistogramRegistry::Get()->Find("Test.StoredSparse")->SparseCounts(),
            (std::map<int32_t, int32_t>{{-4, 1}, {9, 3}, {11, 2}}));
}

// The sum and the total of a store, laid out as a file's record keeps them.
struct alignas(16) StoredTotals {
  std::atomic<int64_t> sum{0};
  std::atomic<int32_t> total{0};
  uint32_t padding = 0xA5A5A5A5;
};
// Sum first and total at offset 8 give the layout the paired x86_64 path needs; padding fills the
// rest of the second word and must stay unchanged.
static_assert(sizeof(StoredTotals) == 16);

TEST(AddToSumAndTotal, AddsWhateverTheLayoutAndLeavesTheNeighbourAlone) {
  StoredTotals paired;
  // A sum beyond 32 bits checks that the full 64-bit value is carried.
  AddToSumAndTotal(&paired.sum, &paired.total, -5000000000ll, 3);
  AddToSumAndTotal(&paired.sum, &paired.total, 7, 1);
  EXPECT_EQ(paired.sum.load(), -5000000000ll + 7);
  EXPECT_EQ(paired.total.load(), 4);
  EXPECT_EQ(paired.padding, 0xA5A5A5A5u);

  // A total that wraps stays in its own 32 bits.
  paired.total.store(-1);
  AddToSumAndTotal(&paired.sum, &paired.total, 0, 1);
  EXPECT_EQ(paired.total.load(), 0);
  EXPECT_EQ(paired.padding, 0xA5A5A5A5u);

  // Apart, or off the 16-byte boundary, or one of them missing: each still gets its share.
  alignas(16) std::atomic<int64_t> words[4] = {};
  // words[1] sits at offset 8, off the 16-byte boundary though words[2] follows it, so the adds
  // are separate.
  auto* off_boundary_total = reinterpret_cast<std::atomic<int32_t>*>(&words[2]);
  AddToSumAndTotal(&words[1], off_boundary_total, 40, 2);
  EXPECT_EQ(words[1].load(), 40);
  EXPECT_EQ(off_boundary_total->load(), 2);
  std::atomic<int32_t> apart{0};
  AddToSumAndTotal(&words[0], &apart, 12, 1);
  EXPECT_EQ(words[0].load(), 12);
  EXPECT_EQ(apart.load(), 1);
  AddToSumAndTotal(nullptr, &apart, 12, 1);
  EXPECT_EQ(apart.load(), 2);
  AddToSumAndTotal(&words[0], nullptr, 3, 1);
  EXPECT_EQ(words[0].load(), 15);
}

TEST(AddToSumAndTotal, ConcurrentAddsIntoAPairLoseNothing) {
  StoredTotals paired;
  constexpr int kThreads = 4;
  constexpr int kAdds = 50000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&paired, t] {
      // Thread t adds t + 1 each time, so the sum must be kAdds times 1 + 2 + 3 + 4, that is
      // 500000.
      for (int i = 0; i < kAdds; ++i) AddToSumAndTotal(&paired.sum, &paired.total, t + 1, 1);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(paired.sum.load(), static_cast<int64_t>(kAdds) * (1 + 2 + 3 + 4));
  EXPECT_EQ(paired.total.load(), kThreads * kAdds);
  EXPECT_EQ(paired.padding, 0xA5A5A5A5u);
}

TEST_F(HistogramTest, NamesAreListed) {
  RecordBoolean("Test.B", true);
  RecordBoolean("Test.A", true);
  // B is recorded first yet listed second, since the registry keeps names sorted.
  EXPECT_EQ(HistogramRegistry::Get()->Names(), (std::vector<std::string>{"Test.A", "Test.B"}));
}

}  // namespace
}  // namespace base::metrics
