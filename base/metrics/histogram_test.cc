#include "base/metrics/histogram.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace base::metrics {
namespace {

class HistogramTest : public testing::Test {
 protected:
  void SetUp() override { HistogramRegistry::Get()->ResetForTesting(); }
  void TearDown() override {
    HistogramRegistry::Get()->ResetForTesting();
    HistogramRegistry::Get()->SetStorage(nullptr);
  }
};

TEST_F(HistogramTest, EnumerationHasABucketPerValueAndOneForOverflow) {
  EXPECT_EQ(HistogramRegistry::Get()->Find("Test.Enum"), nullptr);
  RecordEnumeration("Test.Enum", 0, 2);
  RecordEnumeration("Test.Enum", 1, 2);
  RecordEnumeration("Test.Enum", 1, 2);
  RecordEnumeration("Test.Enum", 5, 2);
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
  EXPECT_EQ(ranges[1], 1);
  EXPECT_EQ(ranges.back(), 0x1400000);
  for (size_t i = 1; i < ranges.size(); ++i) EXPECT_LT(ranges[i - 1], ranges[i]) << i;
  // Widths never shrink, so small values keep the finest resolution.
  for (size_t i = 2; i + 1 < ranges.size(); ++i) EXPECT_GE(ranges[i + 1] - ranges[i], ranges[i] - ranges[i - 1]) << i;

  EXPECT_EQ(histogram->BucketIndex(0), 0u);
  EXPECT_EQ(histogram->BucketIndex(1), 1u);
  EXPECT_EQ(histogram->BucketIndex(0x1400000 - 1), 48u);
  EXPECT_EQ(histogram->BucketIndex(0x1400000), 49u);
  EXPECT_EQ(histogram->BucketIndex(0x7FFFFFFF), 49u);
  RecordCounts("Test.Size", 0x7FFFFFFF, 0, 0x1400000, 50);
  EXPECT_EQ(histogram->BucketCounts()[49], 1);
}

TEST_F(HistogramTest, CountsWithNarrowRangesStayStrictlyIncreasing) {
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
  HistogramCounters AllocateCounts(const HistogramDescription& description) override {
    ++allocations;
    std::atomic<int32_t>* counts = &block[used];
    used += description.bucket_count;
    return {counts, &sum, nullptr};
  }
  void RecordSparseSample(const HistogramDescription& description, int32_t value, int32_t count) override {
    sparse_seen += count;
  }

  std::atomic<int32_t> block[64] = {};
  std::atomic<int64_t> sum{0};
  size_t used = 0;
  int allocations = 0;
  int sparse_seen = 0;
};

TEST_F(HistogramTest, StorageHoldsTheCountersWhenInstalled) {
  BlockStorage storage;
  HistogramRegistry::Get()->SetStorage(&storage);
  RecordEnumeration("Test.Stored", 1, 2);
  RecordEnumeration("Test.Stored", 1, 2);
  RecordSparse("Test.StoredSparse", 9);
  EXPECT_EQ(storage.allocations, 1);
  EXPECT_EQ(storage.block[1].load(), 2);
  EXPECT_EQ(storage.sum.load(), 2);
  EXPECT_EQ(storage.sparse_seen, 1);
  EXPECT_EQ(HistogramRegistry::Get()->Find("Test.Stored")->CountFor(1), 2);
}

TEST_F(HistogramTest, NamesAreListed) {
  RecordBoolean("Test.B", true);
  RecordBoolean("Test.A", true);
  EXPECT_EQ(HistogramRegistry::Get()->Names(), (std::vector<std::string>{"Test.A", "Test.B"}));
}

}  // namespace
}  // namespace base::metrics
