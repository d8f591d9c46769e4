#ifndef BASE_METRICS_HISTOGRAM_H_
#define BASE_METRICS_HISTOGRAM_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace base::metrics {

// The shapes of histogram the product records.
enum class HistogramKind : uint32_t {
  // Buckets 0 .. exclusive_max - 1 of width 1, plus one overflow bucket.
  kEnumeration = 1,
  // Exponentially widening buckets between min and max, with underflow and overflow buckets.
  kCounts = 2,
  // Two buckets: false and true.
  kBoolean = 3,
  // One counter per distinct sample value, for values spread too widely to bucket.
  kSparse = 4,
  // Equal-width buckets between min and max, with underflow and overflow buckets.
  kLinear = 5,
};

// Flags kept with a histogram, for whoever reports it.
inline constexpr uint32_t kHistogramReportedFlag = 0x1;
// Reported with the stability data, and kept even for a process that ends badly.
inline constexpr uint32_t kHistogramStabilityFlags = 0x3;

struct HistogramDescription {
  std::string name;
  HistogramKind kind = HistogramKind::kEnumeration;
  int32_t minimum = 0;
  int32_t maximum = 0;
  uint32_t bucket_count = 0;
  uint32_t flags = kHistogramReportedFlag;

  bool operator==(const HistogramDescription& other) const = default;
};

// Counters a store hands out for one bucketed histogram. `counts` null means none (heap memory
// is used); `sum` and `total` may be null when the store keeps no such totals.
struct HistogramCounters {
  std::atomic<int32_t>* counts = nullptr;  // bucket_count counters
  std::atomic<int64_t>* sum = nullptr;     // sum of all sample values times their counts
  std::atomic<int32_t>* total = nullptr;   // number of samples, kept beside the buckets' counts
};

// One sample record of a sparse histogram set aside before it is needed, so that a value can
// later be recorded into it with atomic operations alone. The pointers stay valid for the life of
// the process; `sum` and `total` may be null.
struct ReservedSparseSample {
  std::atomic<int32_t>* value = nullptr;
  std::atomic<int32_t>* count = nullptr;
  std::atomic<int64_t>* sum = nullptr;
  std::atomic<int32_t>* total = nullptr;
};

// Where the counters of bucketed histograms live. The default keeps them on the heap; a
// persistent store hands out counters inside a file-backed segment instead, so samples survive
// the process.
class HistogramStorage {
 public:
  virtual ~HistogramStorage() = default;
  // Zero-initialised counters for the new histogram. The memory must outlive the process's
  // histograms.
  virtual HistogramCounters AllocateCounts(const HistogramDescription& description) = 0;
  // A sample record of the sparse histogram for `value`, counted from 0, made when the value is
  // first recorded; the histogram then counts into it directly. None when the store keeps no
  // samples of its own or has no room left.
  virtual ReservedSparseSample AllocateSparseSample(const HistogramDescription& description, int32_t value) = 0;
  // Up to `count` sample records of the sparse histogram, made now and counted from 0, for a
  // recorder that may not lock or allocate later. A store that keeps no samples of its own
  // returns none.
  virtual std::vector<ReservedSparseSample> ReserveSparseSamples(const HistogramDescription& description,
                                                                 size_t count) {
    return {};
  }
};

// Adds one recording to a store's sum and total; either may be null. When the store keeps the
// total in the 8 bytes right after a 16-aligned sum, both change in one atomic step.
void AddToSumAndTotal(std::atomic<int64_t>* sum, std::atomic<int32_t>* total, int64_t sum_delta, int32_t count);

// Lower bound of each bucket of a bucketed histogram of that shape; empty for sparse ones.
std::vector<int32_t> BucketRangesFor(const HistogramDescription& description);

class Histogram {
 public:
  Histogram(HistogramDescription description, HistogramCounters external_counters);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  const HistogramDescription& description() const { return description_; }
  const std::string& name() const { return description_.name; }

  void Add(int32_t sample, int32_t count = 1);

  // For recorders that run where a lock may be held by their own thread (an exception filter):
  // adds one sample with atomic operations only. A bucketed histogram always can; a sparse one
  // only into the slots set aside by ReserveLockFreeSlots (a value seen before reuses its slot).
  // False when the sample could not be kept.
  bool AddWithoutLocking(int32_t sample);
  // Sets aside `count` slots for AddWithoutLocking on a sparse histogram, in memory and in the
  // store the histogram was made with. Called before the recorder may run, once.
  void ReserveLockFreeSlots(size_t count);

  // Lower bound of each bucket; the last bucket has no upper bound.
  const std::vector<int32_t>& bucket_ranges() const { return ranges_; }
  // The bucket that `sample` falls into (not meaningful for sparse histograms).
  size_t BucketIndex(int32_t sample) const;

  // Snapshot of every bucket's count (bucketed kinds) or value -> count (sparse).
  std::vector<int32_t> BucketCounts() const;
  std::map<int32_t, int32_t> SparseCounts() const;
  // Samples recorded with `value` (the count of its bucket for bucketed kinds).
  int32_t CountFor(int32_t value) const;
  int64_t TotalCount() const;

 private:
  friend class HistogramRegistry;
  HistogramStorage* storage_ = nullptr;
  HistogramDescription description_;
  std::vector<int32_t> ranges_;
  std::unique_ptr<std::atomic<int32_t>[]> owned_counts_;
  std::atomic<int32_t>* counts_ = nullptr;
  std::atomic<int64_t>* sum_ = nullptr;
  std::atomic<int32_t>* total_ = nullptr;
  mutable std::mutex sparse_lock_;
  struct SparseCount {
    int32_t count = 0;
    // The value's record in the store; asked for once, when the value is first seen.
    ReservedSparseSample stored;
  };
  std::map<int32_t, SparseCount> sparse_;

  // Slots of AddWithoutLocking: claimed once each by compare-and-swap, then counted.
  struct LockFreeSlot {
    static constexpr int32_t kFree = 0;
    static constexpr int32_t kClaiming = 1;
    static constexpr int32_t kHeld = 2;
    std::atomic<int32_t> state{kFree};
    std::atomic<int32_t> value{0};
    std::atomic<int32_t> count{0};
    ReservedSparseSample stored;
  };
  std::unique_ptr<LockFreeSlot[]> lock_free_slots_;
  std::atomic<size_t> lock_free_slot_count_{0};
};

// The process's histograms by name. Histograms are created on first use and live as long as the
// process; lookups and recording are safe from any thread.
class HistogramRegistry {
 public:
  static HistogramRegistry* Get();

  // The histogram named in `description`, created if needed. A histogram of that name made
  // earlier with another shape is a programming error and ends the process.
  Histogram* FindOrCreate(const HistogramDescription& description);
  // Null when no histogram of that name has been recorded.
  Histogram* Find(std::string_view name);
  std::vector<std::string> Names();

  // Histograms made from now on keep their counters in `storage` (null: on the heap); those
  // made before keep theirs where they are. Returns how many histograms existed before.
  size_t SetStorage(HistogramStorage* storage);

  // For tests: forgets every histogram. Pointers handed out before stay valid but unregistered.
  void ResetForTesting();

 private:
  std::mutex lock_;
  HistogramStorage* storage_ = nullptr;
  std::map<std::string, std::unique_ptr<Histogram>, std::less<>> histograms_;
  std::vector<std::unique_ptr<Histogram>> retired_;
};

// The description RecordEnumeration uses, for callers that keep the histogram themselves.
HistogramDescription EnumerationDescription(std::string_view name, int32_t exclusive_max);
HistogramDescription SparseDescription(std::string_view name);

// One-line recorders. `exclusive_max` is the enumeration's largest value plus one.
void RecordEnumeration(std::string_view name, int32_t sample, int32_t exclusive_max);
void RecordCounts(std::string_view name, int32_t sample, int32_t minimum, int32_t maximum, uint32_t bucket_count);
void RecordLinear(std::string_view name, int32_t sample, int32_t minimum, int32_t maximum, uint32_t bucket_count);
void RecordBoolean(std::string_view name, bool sample);
void RecordSparse(std::string_view name, int32_t sample);

}  // namespace base::metrics

#endif  // BASE_METRICS_HISTOGRAM_H_
