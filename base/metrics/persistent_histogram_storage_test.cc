/*
 * Tests the persistent histogram storage from end to end. The fixture zero-fills a segment, builds
 * a PersistentMemoryAllocator over it and gives the registry a PersistentHistogramStorage, so each
 * Record* call in a test writes into the segment. Tests then read the raw bytes back with
 * DecodeMetricsSegment, or walk them with the allocator's Iterator, and compare what they find
 * with what was recorded. Further tests check the checksum and MD5 helpers against independent
 * definitions, check the placement of records in memory, check what happens when the segment
 * fills, and check what the reader keeps from many kinds of damaged copy.
 */
#include "base/metrics/persistent_histogram_storage.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "base/hash/md5.h"

namespace base::metrics {
namespace {

// Passed as both the segment size and the page size, so the whole segment is one page and only its
// end can cut a block short.
constexpr size_t kSegmentSize = 0x10000;

// The checksum computed bit by bit, as its definition reads, to hold the table-driven one to.
uint32_t BitwiseRangesChecksum(const std::vector<int32_t>& boundaries) {
  // Seeded with the number of boundaries; an empty list runs no loop and returns 0.
  uint32_t crc = static_cast<uint32_t>(boundaries.size());
  for (int32_t boundary : boundaries) {
    // Each boundary is fed in four bytes, low byte first, and each byte is shifted out one bit at
    // a time.
    for (int b = 0; b < 4; ++b) {
      crc ^= (static_cast<uint32_t>(boundary) >> (8 * b)) & 0xFF;
      // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the constant is
      // xored in only when a 1 bit shifts out.
      for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
  }
  return crc;
}

// Linear search by exact name. The pointer is into the vector and lives as long as it does;
// nullptr when absent, which callers check before dereferencing.
const PersistentHistogramSnapshot* Find(const std::vector<PersistentHistogramSnapshot>& histograms,
                                        const std::string& name) {
  for (const auto& histogram : histograms) {
    if (histogram.name == name) return &histogram;
  }
  return nullptr;
}

class PersistentHistogramStorageTest : public testing::Test {
 protected:
  void SetUp() override {
    // The registry is process-wide, so histograms left by an earlier test must not be found here.
    HistogramRegistry::Get()->ResetForTesting();
    // A uint64_t array gives the 8-byte alignment the allocator constructor CHECKs; kSegmentSize /
    // 8 words is kSegmentSize bytes.
    words_ = std::make_unique<uint64_t[]>(kSegmentSize / 8);
    // Required: the allocator sets up only a segment whose header is all zero, and treats anything
    // else as corrupt.
    std::memset(words_.get(), 0, kSegmentSize);
    allocator_ = std::make_unique<PersistentMemoryAllocator>(words_.get(), kSegmentSize, kSegmentSize, 0,
                                                             "TestMetrics", false);
    storage_ = std::make_unique<PersistentHistogramStorage>(allocator_.get());
    HistogramRegistry::Get()->SetStorage(storage_.get());
  }
  void TearDown() override {
    // Both calls run before the fixture's members are destroyed, so the registry holds no pointer
    // to the storage once it goes.
    HistogramRegistry::Get()->ResetForTesting();
    HistogramRegistry::Get()->SetStorage(nullptr);
  }
  // The segment as bytes, the form DecodeMetricsSegment reads.
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(words_.get()); }

  // A segment with one histogram of each kind.
  void RecordOneOfEach() {
    // Value 0 once and 1 twice gives counts {1, 2, 0…}, sum 2 and a total of 3, as checked below.
    RecordEnumeration("Test.Milestone", 0, 6);
    RecordEnumeration("Test.Milestone", 1, 6);
    RecordEnumeration("Test.Milestone", 1, 6);
    RecordCounts("Test.Size", 5000, 1, 1000000, 50);
    RecordLinear("Test.Linear", 37, 1, 101, 21);
    RecordBoolean("Test.Bool", true);
    // Created through FindOrCreate rather than RecordSparse, with a value that is negative as
    // int32_t.
    HistogramRegistry::Get()->FindOrCreate({"Test.Codes", HistogramKind::kSparse, 0, 0, 0, kHistogramStabilityFlags})->Add(
        static_cast<int32_t>(0xC0000005));
    // Recorded between the additions to Test.Codes, so the two histograms' sample blocks
    // interleave in the segment.
    RecordSparse("Test.Codes2", 7);
    // Two more zeros: Test.Codes ends with {that value: 1, 0: 2}, a total of 3.
    HistogramRegistry::Get()->Find("Test.Codes")->Add(0);
    HistogramRegistry::Get()->Find("Test.Codes")->Add(0);
  }

  std::unique_ptr<uint64_t[]> words_;
  std::unique_ptr<PersistentMemoryAllocator> allocator_;
  std::unique_ptr<PersistentHistogramStorage> storage_;
};

TEST(PersistentHistogramIds, ChecksumAndSparseIdFollowTheirDefinitions) {
  // INT_MAX and a negative value exercise the high bytes, and the empty set exercises the seed
  // alone.
  const std::vector<std::vector<int32_t>> boundary_sets = {{0, 1, 2, 3, 4, 5, 6, INT_MAX}, {0, 1, INT_MAX}, {-5}, {}};
  for (const auto& boundaries : boundary_sets) {
    // Streaming the size names the set that failed.
    EXPECT_EQ(RangesChecksum(boundaries), BitwiseRangesChecksum(boundaries)) << boundaries.size();
  }
  // Only the first and last bytes of each digest are compared.
  const std::array<uint8_t, 16> abc = MD5Sum("abc");
  EXPECT_EQ(abc[0], 0x90);
  EXPECT_EQ(abc[15], 0x72);
  // 56 bytes need a second block for the length.
  const std::array<uint8_t, 16> long_text = MD5Sum("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
  EXPECT_EQ(long_text[0], 0x82);
  EXPECT_EQ(long_text[15], 0x4a);
  EXPECT_EQ(SparseSamplesId(""), 0xd41d8cd98f00b204ull);
}

TEST_F(PersistentHistogramStorageTest, SamplesLandInTheSegmentAndReadBack) {
  RecordOneOfEach();
  // Decoded from the raw bytes, not from the registry, so this is what a separate reader sees.
  const MetricsSegmentContents contents = DecodeMetricsSegment(bytes(), kSegmentSize);
  ASSERT_TRUE(contents.readable);
  EXPECT_FALSE(contents.corrupt);
  EXPECT_EQ(contents.allocator_name, "TestMetrics");
  EXPECT_EQ(contents.histograms.size(), 6u);

  const PersistentHistogramSnapshot* milestone = Find(contents.histograms, "Test.Milestone");
  ASSERT_NE(milestone, nullptr);
  EXPECT_EQ(milestone->type, PersistentHistogramType::kLinear);
  EXPECT_EQ(milestone->flags, 0x41u);
  EXPECT_EQ(milestone->minimum, 1);
  EXPECT_EQ(milestone->maximum, 6);
  // Maximum 6 gives boundaries 0 to 6 plus INT_MAX: eight boundaries, hence seven counts.
  EXPECT_EQ(milestone->boundaries, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, INT_MAX}));
  EXPECT_EQ(milestone->counts, (std::vector<int64_t>{1, 2, 0, 0, 0, 0, 0}));
  EXPECT_EQ(milestone->sum, 2);
  // Equals the number of samples recorded, 1 + 2.
  EXPECT_EQ(milestone->redundant_count, 3);

  const PersistentHistogramSnapshot* size = Find(contents.histograms, "Test.Size");
  ASSERT_NE(size, nullptr);
  EXPECT_EQ(size->type, PersistentHistogramType::kExponential);
  // 50 buckets need 51 boundaries.
  EXPECT_EQ(size->boundaries.size(), 51u);
  EXPECT_EQ(size->TotalCount(), 1);
  EXPECT_EQ(size->sum, 5000);
  const PersistentHistogramSnapshot* linear = Find(contents.histograms, "Test.Linear");
  ASSERT_NE(linear, nullptr);
  // 19 equal steps from 1 to 101, rounded.
  EXPECT_EQ(linear->boundaries[2], 6);
  // Rounding 1 + (i - 1) * 100 / 19 gives 6.26 → 6 for i = 2, 32.58 → 33 for i = 7 and 37.84 → 38
  // for i = 8, so 37 falls in bucket 7.
  EXPECT_EQ(linear->boundaries[7], 33);
  EXPECT_EQ(linear->boundaries[8], 38);
  EXPECT_EQ(linear->boundaries[20], 101);
  EXPECT_EQ(linear->counts[7], 1);
  EXPECT_EQ(Find(contents.histograms, "Test.Bool")->type, PersistentHistogramType::kBoolean);
  EXPECT_EQ(Find(contents.histograms, "Test.Bool")->counts, (std::vector<int64_t>{0, 1}));

  const PersistentHistogramSnapshot* codes = Find(contents.histograms, "Test.Codes");
  ASSERT_NE(codes, nullptr);
  EXPECT_EQ(codes->type, PersistentHistogramType::kSparse);
  EXPECT_EQ(codes->flags, 0x43u);
  EXPECT_EQ(codes->sparse, (std::map<int32_t, int64_t>{{static_cast<int32_t>(0xC0000005), 1}, {0, 2}}));
  EXPECT_EQ(codes->redundant_count, 3);
  // The negative value plus two zeros.
  EXPECT_EQ(codes->sum, static_cast<int32_t>(0xC0000005));
  // The other sparse histogram's samples stay with it.
  EXPECT_EQ(Find(contents.histograms, "Test.Codes2")->sparse, (std::map<int32_t, int64_t>{{7, 1}}));
}

// A record's sum and total are added in one step only when they share a 16-byte boundary; the
// store places every record so, whatever was allocated before it.
TEST_F(PersistentHistogramStorageTest, RecordsKeepTheirSumAndTotalOnA16ByteBoundary) {
  // Two histograms per pass, hence 24 records below.
  for (int i = 0; i < 12; ++i) {
    // Blocks of 24 and 32 bytes between records shift the free pointer both ways.
    ASSERT_NE(allocator_->Allocate(8 + 8 * (i % 2), 0x1234), 0u);
    // The bucket count 10 + i also varies each record's size.
    RecordCounts("Test.Aligned" + std::to_string(i), i, 1, 1000, 10 + i);
    RecordSparse("Test.AlignedSparse" + std::to_string(i), i);
  }
  PersistentMemoryAllocator::Iterator iterator(allocator_.get());
  int records = 0;
  // Only blocks on the iterable list with the histogram type are counted; the fillers are never
  // made iterable.
  for (uint32_t ref; (ref = iterator.GetNextOfType(kTypeIdHistogram)) != 0; ++records) {
    const auto* data = static_cast<const PersistentHistogramData*>(
        allocator_->GetBlockData(ref, kTypeIdHistogram, sizeof(PersistentHistogramData)));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&data->samples.sum) % 16, 0u) << data->name;
  }
  EXPECT_EQ(records, 24);
  const MetricsSegmentContents contents = DecodeMetricsSegment(bytes(), kSegmentSize);
  for (int i = 0; i < 12; ++i) {
    const PersistentHistogramSnapshot* counts = Find(contents.histograms, "Test.Aligned" + std::to_string(i));
    ASSERT_NE(counts, nullptr);
    EXPECT_EQ(counts->sum, i);
    EXPECT_EQ(counts->redundant_count, 1);
  }
}

TEST_F(PersistentHistogramStorageTest, FullSegmentLeavesLaterHistogramsInMemory) {
  // 200-character names make each record large, so the segment fills after few histograms; the
  // ASSERT_LT bounds the loop.
  std::string long_name(200, 'h');
  int made = 0;
  // IsFull turns true at the first allocation that does not fit, so the histogram being made then
  // stays off the segment, hence made - 1 below.
  while (!allocator_->IsFull()) {
    RecordCounts(long_name + std::to_string(made++), 3, 1, 1000, 50);
    ASSERT_LT(made, 1000);
  }
  // The one that did not fit still counts, on the heap.
  const std::string last = long_name + std::to_string(made - 1);
  // Records into the heap histogram that the failed allocation left, so its count for 3 becomes 2.
  RecordCounts(last, 3, 1, 1000, 50);
  EXPECT_EQ(HistogramRegistry::Get()->Find(last)->CountFor(3), 2);
  RecordSparse("Test.AfterFull", 4);
  EXPECT_EQ(HistogramRegistry::Get()->Find("Test.AfterFull")->CountFor(4), 1);
  const MetricsSegmentContents contents = DecodeMetricsSegment(bytes(), kSegmentSize);
  EXPECT_EQ(contents.histograms.size(), static_cast<size_t>(made - 1));
  EXPECT_EQ(Find(contents.histograms, last), nullptr);
}

// Each damage a file can carry, applied to a good segment; the reader neither crashes nor reads
// outside the bytes it was given, keeps what lies before the damage and says what it found.
TEST_F(PersistentHistogramStorageTest, DamagedSegmentsAreReadUpToTheDamage) {
  RecordOneOfEach();
  // The histogram records in list order, and the last listed block.
  std::vector<uint32_t> records;
  // Ends as the last reference the walk returned, the tail of the list.
  uint32_t last_block = 0;
  {
    PersistentMemoryAllocator::Iterator iterator(allocator_.get());
    uint32_t type;
    for (uint32_t ref; (ref = iterator.GetNext(&type)) != 0; last_block = ref) {
      if (type == kTypeIdHistogram) records.push_back(ref);
    }
  }
  ASSERT_EQ(records.size(), 6u);  // Milestone, Size, Linear, Bool, Codes, Codes2
  // Each case damages its own copy of these bytes.
  const std::vector<uint8_t> good(bytes(), bytes() + kSegmentSize);
  // Writes a 32-bit field at a byte offset: 0 and 12 in the segment header are cookie and version;
  // 0 and 12 in a block are size and next.
  auto word = [](std::vector<uint8_t>& b, size_t offset) -> uint32_t& {
    return *reinterpret_cast<uint32_t*>(b.data() + offset);
  };
  auto record = [&](std::vector<uint8_t>& b, int index) {
    // References point at BlockHeaders, and the record's data follows the header.
    return reinterpret_cast<PersistentHistogramData*>(b.data() + records[index] + sizeof(BlockHeader));
  };

  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    bool readable;
    bool corrupt;
    std::vector<std::string> kept;
  };
  const std::vector<std::string> all = {"Test.Milestone", "Test.Size", "Test.Linear", "Test.Bool", "Test.Codes",
                                        "Test.Codes2"};
  // readable false means the header was refused and nothing is read; corrupt true means walking
  // the list itself broke; kept lists the names read, in list order.
  const Case cases[] = {
      {"shorter than a header", [](auto& b) { b.resize(40); }, false, false, {}},
      {"cut after the second record",
       [&](auto& b) { b.resize(records[2]); }, true, true, {"Test.Milestone", "Test.Size"}},
      {"not a whole word long", [](auto& b) { b.resize(b.size() - 3); }, true, false, all},
      {"wrong cookie", [&](auto& b) { word(b, 0) = 0x408305DD; }, false, false, {}},
      {"version 1", [&](auto& b) { word(b, 12) = 1; }, false, false, {}},
      {"version 2 is still read", [&](auto& b) { word(b, 12) = 2; }, true, false, all},
      {"list runs outside the segment",
       [&](auto& b) { word(b, records[2] + 12) = 0xFFFFFFF8; }, true, true, {"Test.Milestone", "Test.Size", "Test.Linear"}},
      {"list loops back", [&](auto& b) { word(b, last_block + 12) = records[0]; }, true, true, all},
      {"list points into a block", [&](auto& b) { word(b, records[0] + 12) = records[1] + 24; }, true, true,
       {"Test.Milestone"}},
      {"block claims to reach past the end", [&](auto& b) { word(b, records[1]) = 0x7FFFFFF0; }, true, true,
       {"Test.Milestone"}},
      {"boundaries outside the segment", [&](auto& b) { record(b, 0)->ranges_ref = 0x7FFFFFF8; }, true, false,
       {"Test.Size", "Test.Linear", "Test.Bool", "Test.Codes", "Test.Codes2"}},
      {"counts point at the boundaries",
       [&](auto& b) { record(b, 1)->counts_ref = record(b, 1)->ranges_ref; }, true, false,
       {"Test.Milestone", "Test.Linear", "Test.Bool", "Test.Codes", "Test.Codes2"}},
      {"bucket count beyond its blocks", [&](auto& b) { record(b, 2)->bucket_count = 0xFFFFFFFF; }, true, false,
       {"Test.Milestone", "Test.Size", "Test.Bool", "Test.Codes", "Test.Codes2"}},
      {"boundaries checksum wrong", [&](auto& b) { record(b, 3)->ranges_checksum ^= 1; }, true, false,
       {"Test.Milestone", "Test.Size", "Test.Linear", "Test.Codes", "Test.Codes2"}},
      {"name without its end",
       [&](auto& b) {
         // The size field of the first record's block; filling from byte 80 of its data to the
         // block's end removes the name's terminator.
         const uint32_t size = word(b, records[0]);
         std::memset(b.data() + records[0] + sizeof(BlockHeader) + 80, 'x', size - sizeof(BlockHeader) - 80);
       },
       true, false, {"Test.Size", "Test.Linear", "Test.Bool", "Test.Codes", "Test.Codes2"}},
      {"unknown histogram type", [&](auto& b) { record(b, 4)->histogram_type = 9; }, true, false,
       {"Test.Milestone", "Test.Size", "Test.Linear", "Test.Bool", "Test.Codes2"}},
  };
  for (const Case& c : cases) {
    // A fresh copy per case, so damages never combine.
    std::vector<uint8_t> damaged = good;
    c.damage(damaged);
    // Exactly the damaged length, on the heap, so a read past it is caught by the allocator's
    // own checks rather than landing in the rest of the good copy.
    auto exact = std::make_unique<uint8_t[]>(damaged.size());
    std::memcpy(exact.get(), damaged.data(), damaged.size());
    const MetricsSegmentContents contents = DecodeMetricsSegment(exact.get(), damaged.size());
    EXPECT_EQ(contents.readable, c.readable) << c.what;
    EXPECT_EQ(contents.corrupt, c.corrupt) << c.what;
    std::vector<std::string> names;
    for (const auto& histogram : contents.histograms) names.push_back(histogram.name);
    // Compared in order, so the reader must keep list order as well as drop the right records.
    EXPECT_EQ(names, c.kept) << c.what;
  }

  // Counts that would wrap in 32 bits are added up wide; the mismatch with the stored count
  // is reported, not fatal.
  std::vector<uint8_t> overflowing = good;
  // Walks the live allocator; references are offsets, so they index the copy just the same.
  PersistentMemoryAllocator::Iterator iterator(allocator_.get());
  std::vector<uint32_t> samples;
  for (uint32_t ref; (ref = iterator.GetNextOfType(kTypeIdSparseSample)) != 0;) samples.push_back(ref);
  ASSERT_GE(samples.size(), 2u);
  for (uint32_t ref : samples) {
    auto* sample = reinterpret_cast<PersistentSparseSample*>(overflowing.data() + ref + sizeof(BlockHeader));
    // Every sample is moved to Test.Codes' id and value 1, so they all merge into a single bucket.
    sample->id = record(overflowing, 4)->samples.id;
    sample->value = 1;
    // With two or more samples at INT32_MAX, the total passes 32 bits; the expected count is the
    // 64-bit product.
    sample->count = INT32_MAX;
  }
  const MetricsSegmentContents contents = DecodeMetricsSegment(overflowing.data(), overflowing.size());
  const PersistentHistogramSnapshot* codes = Find(contents.histograms, "Test.Codes");
  ASSERT_NE(codes, nullptr);
  EXPECT_EQ(codes->sparse.at(1), static_cast<int64_t>(INT32_MAX) * static_cast<int64_t>(samples.size()));
}

}  // namespace
}  // namespace base::metrics
