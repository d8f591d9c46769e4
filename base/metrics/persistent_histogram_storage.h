#ifndef BASE_METRICS_PERSISTENT_HISTOGRAM_STORAGE_H_
#define BASE_METRICS_PERSISTENT_HISTOGRAM_STORAGE_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/metrics/histogram.h"
#include "base/metrics/persistent_memory_allocator.h"

namespace base::metrics {

// Type ids of the blocks histograms occupy in a segment.
inline constexpr uint32_t kTypeIdHistogram = 0xF1645913;
inline constexpr uint32_t kTypeIdRangesArray = 0xBCEA225B;
inline constexpr uint32_t kTypeIdCountsArray = 0x53215531;
inline constexpr uint32_t kTypeIdSparseSample = 0x8FE6A6A0;

// Added to a histogram's own flags in its record.
inline constexpr uint32_t kHistogramPersistentFlag = 0x40;

// How the record names a histogram's shape.
enum class PersistentHistogramType : uint32_t {
  kExponential = 0,
  kLinear = 1,
  kBoolean = 2,
  kCustomRanges = 3,
  kSparse = 4,
};

struct PersistentSampleMetadata {
  uint64_t id;
  int64_t sum;
  int32_t redundant_count;
  uint32_t padding;
};
static_assert(sizeof(PersistentSampleMetadata) == 24);
static_assert(offsetof(PersistentSampleMetadata, id) == 0);
static_assert(offsetof(PersistentSampleMetadata, sum) == 8);
static_assert(offsetof(PersistentSampleMetadata, redundant_count) == 16);

// The data of a kTypeIdHistogram block; the name runs on past the end of the struct.
struct PersistentHistogramData {
  uint32_t histogram_type;
  uint32_t flags;
  int32_t minimum;
  int32_t maximum;
  uint32_t bucket_count;
  uint32_t ranges_ref;
  uint32_t ranges_checksum;
  uint32_t counts_ref;  // 0 until counts exist; set once
  PersistentSampleMetadata samples;
  PersistentSampleMetadata logged_samples;
  char name[8];  // NUL-terminated, as long as the block allows
};
static_assert(sizeof(PersistentHistogramData) == 88);
static_assert(offsetof(PersistentHistogramData, histogram_type) == 0);
static_assert(offsetof(PersistentHistogramData, flags) == 4);
static_assert(offsetof(PersistentHistogramData, minimum) == 8);
static_assert(offsetof(PersistentHistogramData, maximum) == 12);
static_assert(offsetof(PersistentHistogramData, bucket_count) == 16);
static_assert(offsetof(PersistentHistogramData, ranges_ref) == 20);
static_assert(offsetof(PersistentHistogramData, ranges_checksum) == 24);
static_assert(offsetof(PersistentHistogramData, counts_ref) == 28);
static_assert(offsetof(PersistentHistogramData, samples) == 32);
static_assert(offsetof(PersistentHistogramData, logged_samples) == 56);
static_assert(offsetof(PersistentHistogramData, name) == 80);

// The data of a kTypeIdSparseSample block: one value of a sparse histogram.
struct PersistentSparseSample {
  uint64_t id;  // the samples id of the histogram it belongs to
  int32_t value;
  int32_t count;
};
static_assert(sizeof(PersistentSparseSample) == 16);
static_assert(offsetof(PersistentSparseSample, id) == 0);
static_assert(offsetof(PersistentSparseSample, value) == 8);
static_assert(offsetof(PersistentSparseSample, count) == 12);

// The checksum a record keeps of its bucket boundaries.
uint32_t RangesChecksum(const std::vector<int32_t>& boundaries);
// The samples id of a sparse histogram: the first 8 bytes of the MD5 digest of its name, read
// big-endian.
uint64_t SparseSamplesId(std::string_view name);

// Keeps the process's histograms in a segment: one record per histogram, its boundaries and
// counts beside it, and one block per value of a sparse histogram. A histogram that no longer
// fits falls back to heap memory.
class PersistentHistogramStorage : public HistogramStorage {
 public:
  explicit PersistentHistogramStorage(PersistentMemoryAllocator* allocator) : allocator_(allocator) {}

  HistogramCounters AllocateCounts(const HistogramDescription& description) override;
  ReservedSparseSample AllocateSparseSample(const HistogramDescription& description, int32_t value) override;
  // Sample records already in the iterable list, with count 0 (which readers skip) until a
  // value is recorded into them.
  std::vector<ReservedSparseSample> ReserveSparseSamples(const HistogramDescription& description,
                                                         size_t count) override;

  PersistentMemoryAllocator* allocator() const { return allocator_; }

 private:
  // A linked record for `description`, or null when the segment has no room.
  PersistentHistogramData* CreateRecord(const HistogramDescription& description);
  // The record of a sparse histogram, made on first use; null when the segment had no room.
  // Under sparse_lock_.
  PersistentHistogramData* SparseRecord(const HistogramDescription& description);
  // A new linked sample record of the histogram `record` for `value`, or none when the segment
  // is full.
  ReservedSparseSample NewSparseSample(PersistentHistogramData* record, int32_t value);

  PersistentMemoryAllocator* const allocator_;
  std::mutex sparse_lock_;
  // By the address of the histogram's description, which lives as long as the histogram: a
  // name lookup would cost more than the sample itself.
  std::unordered_map<const HistogramDescription*, PersistentHistogramData*> sparse_;
};

// A histogram as read back from a segment.
struct PersistentHistogramSnapshot {
  std::string name;
  PersistentHistogramType type = PersistentHistogramType::kExponential;
  uint32_t flags = 0;
  int32_t minimum = 0;
  int32_t maximum = 0;
  // bucket_count + 1 boundaries; empty for sparse histograms.
  std::vector<int32_t> boundaries;
  std::vector<int64_t> counts;
  // Sparse histograms: value -> count.
  std::map<int32_t, int64_t> sparse;
  int64_t sum = 0;
  int64_t redundant_count = 0;
  // Sum of the counts read; differs from redundant_count when the writer was cut short or
  // the file was damaged.
  int64_t TotalCount() const;
};

struct MetricsSegmentContents {
  bool readable = false;  // false: not a segment at all (too short, bad header)
  bool corrupt = false;   // damage was found; what came before it is kept
  size_t left_out = 0;    // records that did not hold up and were skipped
  std::string allocator_name;
  size_t size = 0;
  size_t used = 0;
  std::vector<PersistentHistogramSnapshot> histograms;
};

// Reads the histograms of a segment without writing to it. Records that do not hold up are
// skipped with a log line; a damaged list ends the reading where the damage starts, and a list
// that loops back ends at the first block seen twice (`*loop_found` set, when given).
// `*left_out`, when given, counts the records skipped.
std::vector<PersistentHistogramSnapshot> ReadPersistentHistograms(const PersistentMemoryAllocator& allocator,
                                                                  bool* loop_found = nullptr,
                                                                  size_t* left_out = nullptr);

// Decodes a metrics file's bytes, which may come from anywhere: every size and reference is
// checked before use.
MetricsSegmentContents DecodeMetricsSegment(const uint8_t* data, size_t size);

}  // namespace base::metrics

#endif  // BASE_METRICS_PERSISTENT_HISTOGRAM_STORAGE_H_
