/*
 * Records samples into named histograms of five shapes and keeps them in one process-wide
 * registry. MakeRanges turns a description into bucket lower bounds, ValidDescription rejects
 * shapes it cannot serve, and FindOrCreate checks a description before making a Histogram, once
 * per name. A bucketed histogram counts into atomics that it owns or that a HistogramStorage hands
 * out, with an optional sum and total. A sparse one counts per value in a mutex-guarded map and,
 * when a store is set, also into one store record per value. AddWithoutLocking adds a lock-free
 * path over reserved slots, whose counts SparseCounts merges with the map's.
 */
#include "base/metrics/histogram.h"

#include <algorithm>
#include <cmath>

#include "base/logging.h"

namespace base::metrics {

namespace {

// Builds one lower bound per bucket, ascending, for BucketIndex to search; sparse descriptions get
// none. Expects a description that ValidDescription has accepted.
std::vector<int32_t> MakeRanges(const HistogramDescription& d) {
  std::vector<int32_t> ranges;
  switch (d.kind) {
    case HistogramKind::kEnumeration:
    case HistogramKind::kBoolean:
      // Width-1 buckets at 0 .. bucket_count - 1; for an enumeration the last one, at
      // exclusive_max, also takes every larger sample.
      for (uint32_t i = 0; i < d.bucket_count; ++i) ranges.push_back(static_cast<int32_t>(i));
      break;
    case HistogramKind::kCounts: {
      // Bucket 0 takes everything below the minimum and the last one everything from the maximum
      // on; between them the widths grow geometrically so small values keep their resolution.
      ranges.push_back(0);
      // A minimum of 0 still starts the growing buckets at 1, since log(0) is not finite; bucket 0
      // then holds only values below 1.
      int32_t current = std::max(d.minimum, 1);
      ranges.push_back(current);
      const uint32_t inner = d.bucket_count - 2;
      for (uint32_t i = 2; i < d.bucket_count - 1; ++i) {
        const double log_current = std::log(static_cast<double>(current));
        // Spreads the steps still left between current and the maximum, which is pushed after the
        // loop, evenly on a log scale. With minimum 1, maximum 10 and 10 buckets, the first pass
        // divides log 10 by 8, giving exp(0.288) ≈ 1.33, which rounds to 1.
        const double log_ratio = (std::log(static_cast<double>(d.maximum)) - log_current) / (inner - (i - 2));
        int32_t next = static_cast<int32_t>(std::lround(std::exp(log_current + log_ratio)));
        // Forces each bound above the last, so rounding never gives two buckets one bound; in the
        // trace above 1 becomes 2, and the bounds end as 0, 1, 2, 3, 4, 5, 6, 7, 8, 10.
        current = std::max(next, current + 1);
        ranges.push_back(current);
      }
      ranges.push_back(d.maximum);
      break;
    }
    case HistogramKind::kLinear: {
      // As with kCounts, the first and last buckets take what falls outside min .. max.
      ranges.push_back(0);
      const uint32_t inner = d.bucket_count - 2;
      for (uint32_t i = 1; i < d.bucket_count; ++i) {
        // Spaces bounds evenly from max(minimum, 1) to the maximum: minimum 1, maximum 10 and 5
        // buckets give inner 3 and bounds 0, 1, 4, 7, 10.
        const double fraction = static_cast<double>(i - 1) / inner;
        ranges.push_back(static_cast<int32_t>(
            std::lround(std::max(d.minimum, 1) + fraction * (d.maximum - std::max(d.minimum, 1)))));
      }
      break;
    }
    case HistogramKind::kSparse:
      break;
  }
  return ranges;
}

bool ValidDescription(const HistogramDescription& d) {
  switch (d.kind) {
    case HistogramKind::kEnumeration:
      // Matches what EnumerationDescription builds: exclusive_max 2 needs exactly 3 buckets.
      return d.minimum == 0 && d.maximum > 0 && d.bucket_count == static_cast<uint32_t>(d.maximum) + 1;
    case HistogramKind::kBoolean:
      return d.bucket_count == 2;
    case HistogramKind::kCounts:
      // The geometric scheme needs room for at least one distinct value per inner bucket.
      return d.bucket_count >= 3 && d.minimum >= 0 && d.maximum > d.minimum &&
             static_cast<int64_t>(d.maximum) - std::max(d.minimum, 1) >= static_cast<int64_t>(d.bucket_count) - 3;
    case HistogramKind::kLinear:
      // Every bucket between the two outer ones needs a bound of its own.
      return d.bucket_count >= 3 && d.minimum >= 0 && d.maximum > d.minimum &&
             static_cast<int64_t>(d.maximum) - std::max(d.minimum, 1) >= static_cast<int64_t>(d.bucket_count) - 2;
    case HistogramKind::kSparse:
      return d.bucket_count == 0;
  }
  return false;
}

}  // namespace

// Only the layout picks the path: a null sum, a sum off a 16-byte boundary, or a total not
// directly after it takes the two separate adds below.
void AddToSumAndTotal(std::atomic<int64_t>* sum, std::atomic<int32_t>* total, int64_t sum_delta, int32_t count) {
#if defined(__x86_64__)
  // A store that keeps the two side by side on a 16-byte boundary gets both added by one locked
  // compare-exchange instead of two locked adds: the locked instructions are most of what a
  // sample into a file costs. Every x64 processor Windows runs on has cmpxchg16b.
  if (sum && reinterpret_cast<uintptr_t>(sum) % 16 == 0 &&
      reinterpret_cast<uintptr_t>(total) == reinterpret_cast<uintptr_t>(sum) + sizeof(int64_t)) {
    // The pair is handled as one 16-byte word: the sum in the low 8 bytes, the total and whatever
    // follows it in the high 8.
    auto* const pair = reinterpret_cast<unsigned __int128*>(sum);
    const auto* const words = reinterpret_cast<volatile uint64_t*>(sum);
    // A torn first read only makes the first exchange fail, which loads the current pair.
    uint64_t low = words[0];
    uint64_t high = words[1];
    bool swapped = false;
    // On failure cmpxchg16b loads the pair it found into rdx:rax, that is into low and high, so
    // each retry recomputes from the current contents.
    while (!swapped) {
      const uint64_t new_low = low + static_cast<uint64_t>(sum_delta);
      // The total is the low half of the second word; the high half is left as it is.
      const uint64_t new_high =
          (high & 0xFFFFFFFF00000000ull) | static_cast<uint32_t>(static_cast<uint32_t>(high) + static_cast<uint32_t>(count));
      asm volatile("lock cmpxchg16b %1"
                   : "=@ccz"(swapped), "+m"(*pair), "+a"(low), "+d"(high)
                   : "b"(new_low), "c"(new_high)
                   : "memory");
    }
    return;
  }
#endif
  if (sum) sum->fetch_add(sum_delta, std::memory_order_relaxed);
  if (total) total->fetch_add(count, std::memory_order_relaxed);
}

std::vector<int32_t> BucketRangesFor(const HistogramDescription& description) { return MakeRanges(description); }

// Reads description_, not the moved-from parameter, which works because description_ is declared
// before ranges_. Owned heap counters come with no sum or total, so Add then keeps bucket counts
// only.
Histogram::Histogram(HistogramDescription description, HistogramCounters external_counters)
    : description_(std::move(description)), ranges_(MakeRanges(description_)) {
  if (description_.kind == HistogramKind::kSparse) return;
  if (external_counters.counts) {
    counts_ = external_counters.counts;
    sum_ = external_counters.sum;
    total_ = external_counters.total;
  } else {
    owned_counts_ = std::make_unique<std::atomic<int32_t>[]>(description_.bucket_count);
    for (uint32_t i = 0; i < description_.bucket_count; ++i) owned_counts_[i].store(0);
    counts_ = owned_counts_.get();
  }
}

size_t Histogram::BucketIndex(int32_t sample) const {
  if (ranges_.empty()) return 0;
  // The last range whose lower bound is <= sample; anything below the first bound clamps to 0.
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), sample);
  // With bounds 0, 1, 4, 7, 10: sample 5 stops upper_bound at 7, giving bucket 2; 99 reaches the
  // end, giving bucket 4; -3 stops at the first bound and clamps to 0.
  return it == ranges_.begin() ? 0 : static_cast<size_t>(it - ranges_.begin()) - 1;
}

// The sum's delta is widened to 64 bits before multiplying, so sample times count cannot overflow
// 32 bits.
void Histogram::Add(int32_t sample, int32_t count) {
  if (description_.kind == HistogramKind::kSparse) {
    ReservedSparseSample stored;
    {
      std::lock_guard<std::mutex> hold(sparse_lock_);
      const auto [it, first] = sparse_.try_emplace(sample);
      it->second.count += count;
      // The store is asked once per value; later samples of it count straight into its record.
      if (first && storage_) it->second.stored = storage_->AllocateSparseSample(description_, sample);
      // Copies the record's pointers so the store is counted into after the lock is released; the
      // map's count already holds this sample either way.
      stored = it->second.stored;
    }
    if (stored.count) {
      stored.count->fetch_add(count, std::memory_order_relaxed);
      AddToSumAndTotal(stored.sum, stored.total, static_cast<int64_t>(sample) * count, count);
    }
    return;
  }
  counts_[BucketIndex(sample)].fetch_add(count, std::memory_order_relaxed);
  AddToSumAndTotal(sum_, total_, static_cast<int64_t>(sample) * count, count);
}

bool Histogram::AddWithoutLocking(int32_t sample) {
  if (description_.kind != HistogramKind::kSparse) {
    // Bucketed counters are atomics already, and finding the bucket allocates nothing.
    Add(sample);
    return true;
  }
  // Acquire pairs with the release in ReserveLockFreeSlots; before reservation the count is 0,
  // both loops are skipped and the sample is refused.
  const size_t slot_count = lock_free_slot_count_.load(std::memory_order_acquire);
  LockFreeSlot* const slots = lock_free_slots_.get();
  const auto count_in = [sample](LockFreeSlot& slot) {
    slot.count.fetch_add(1, std::memory_order_relaxed);
    if (slot.stored.count) {
      // The value first: a reader in another process skips a record whose count is still 0.
      slot.stored.value->store(sample, std::memory_order_relaxed);
      slot.stored.count->fetch_add(1, std::memory_order_release);
      AddToSumAndTotal(slot.stored.sum, slot.stored.total, sample, 1);
    }
    return true;
  };
  for (size_t i = 0; i < slot_count; ++i) {
    if (slots[i].state.load(std::memory_order_acquire) == LockFreeSlot::kHeld &&
        slots[i].value.load(std::memory_order_relaxed) == sample) {
      return count_in(slots[i]);
    }
  }
  for (size_t i = 0; i < slot_count; ++i) {
    int32_t expected = LockFreeSlot::kFree;
    // Exactly one thread moves a free slot to kClaiming; others try the next slot. Two threads
    // with the same new value can each claim one, and SparseCounts adds both under that value.
    if (!slots[i].state.compare_exchange_strong(expected, LockFreeSlot::kClaiming, std::memory_order_acq_rel)) continue;
    slots[i].value.store(sample, std::memory_order_relaxed);
    // Release publishes the value before the slot reads as kHeld, which the acquire loads in the
    // first loop and in SparseCounts rely on.
    slots[i].state.store(LockFreeSlot::kHeld, std::memory_order_release);
    return count_in(slots[i]);
  }
  return false;
}

// Store records go to the first slots, as many as the store returned; later slots count in memory
// only. The CHECK ends the process on a bucketed histogram or a second call.
void Histogram::ReserveLockFreeSlots(size_t count) {
  CHECK(description_.kind == HistogramKind::kSparse && !lock_free_slots_) << "lock-free slots for " << name();
  std::vector<ReservedSparseSample> stored;
  if (storage_) stored = storage_->ReserveSparseSamples(description_, count);
  lock_free_slots_ = std::make_unique<LockFreeSlot[]>(count);
  for (size_t i = 0; i < count && i < stored.size(); ++i) lock_free_slots_[i].stored = stored[i];
  lock_free_slot_count_.store(count, std::memory_order_release);
}

// One load per counter, so while recording goes on the counts are not one instant; a sparse
// histogram has 0 buckets and yields an empty vector.
std::vector<int32_t> Histogram::BucketCounts() const {
  std::vector<int32_t> result;
  for (uint32_t i = 0; i < description_.bucket_count; ++i) result.push_back(counts_[i].load());
  return result;
}

std::map<int32_t, int32_t> Histogram::SparseCounts() const {
  std::map<int32_t, int32_t> counts;
  {
    std::lock_guard<std::mutex> hold(sparse_lock_);
    for (const auto& [value, entry] : sparse_) counts.emplace(value, entry.count);
  }
  const size_t slot_count = lock_free_slot_count_.load(std::memory_order_acquire);
  for (size_t i = 0; i < slot_count; ++i) {
    const LockFreeSlot& slot = lock_free_slots_[i];
    if (slot.state.load(std::memory_order_acquire) != LockFreeSlot::kHeld) continue;
    const int32_t count = slot.count.load(std::memory_order_relaxed);
    // A held slot with count 0 was claimed but not yet counted and is left out.
    if (count != 0) counts[slot.value.load(std::memory_order_relaxed)] += count;
  }
  return counts;
}

int32_t Histogram::CountFor(int32_t value) const {
  if (description_.kind == HistogramKind::kSparse) {
    const std::map<int32_t, int32_t> counts = SparseCounts();
    auto it = counts.find(value);
    return it == counts.end() ? 0 : it->second;
  }
  // The whole bucket's count: with bounds 0, 1, 4, 7, 10, CountFor(5) includes samples 4 and 6
  // too.
  return counts_[BucketIndex(value)].load();
}

// Sums the counts rather than reading the stored total, which may be absent; 64 bits keep many
// near-full buckets from overflowing.
int64_t Histogram::TotalCount() const {
  int64_t total = 0;
  if (description_.kind == HistogramKind::kSparse) {
    for (const auto& [value, count] : SparseCounts()) total += count;
  } else {
    for (int32_t count : BucketCounts()) total += count;
  }
  return total;
}

HistogramRegistry* HistogramRegistry::Get() {
  // Allocated once on first use and not deleted here, so histogram pointers stay usable; the
  // static's initialisation is thread-safe.
  static HistogramRegistry* registry = new HistogramRegistry();
  return registry;
}

Histogram* HistogramRegistry::FindOrCreate(const HistogramDescription& description) {
  CHECK(ValidDescription(description)) << "bad histogram shape for " << description.name;
  std::lock_guard<std::mutex> hold(lock_);
  auto it = histograms_.find(description.name);
  if (it != histograms_.end()) {
    // Compares every field, flags included, so each call for a name must pass the same shape.
    CHECK(it->second->description() == description) << "histogram " << description.name << " recorded with two shapes";
    return it->second.get();
  }
  HistogramCounters counters;
  // Sparse histograms take no counters here; they ask the store per value later through storage_.
  if (storage_ && description.kind != HistogramKind::kSparse) counters = storage_->AllocateCounts(description);
  auto histogram = std::make_unique<Histogram>(description, counters);
  // Set before publication under the lock, so no thread sees the histogram without its store; a
  // later SetStorage does not change it.
  histogram->storage_ = storage_;
  Histogram* result = histogram.get();
  histograms_.emplace(description.name, std::move(histogram));
  return result;
}

Histogram* HistogramRegistry::Find(std::string_view name) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = histograms_.find(name);
  return it == histograms_.end() ? nullptr : it->second.get();
}

std::vector<std::string> HistogramRegistry::Names() {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<std::string> names;
  // std::map keeps names sorted, so they come out ascending.
  for (const auto& [name, histogram] : histograms_) names.push_back(name);
  return names;
}

size_t HistogramRegistry::SetStorage(HistogramStorage* storage) {
  std::lock_guard<std::mutex> hold(lock_);
  storage_ = storage;
  return histograms_.size();
}

void HistogramRegistry::ResetForTesting() {
  std::lock_guard<std::mutex> hold(lock_);
  // Another thread may still hold a pointer from FindOrCreate; keep the objects alive.
  for (auto& [name, histogram] : histograms_) retired_.push_back(std::move(histogram));
  histograms_.clear();
}

HistogramDescription EnumerationDescription(std::string_view name, int32_t exclusive_max) {
  // exclusive_max 2 gives maximum 2 and 3 buckets: 0, 1, and one for 2 and above.
  return {std::string(name), HistogramKind::kEnumeration, 0, exclusive_max, static_cast<uint32_t>(exclusive_max) + 1};
}

HistogramDescription SparseDescription(std::string_view name) {
  return {std::string(name), HistogramKind::kSparse, 0, 0, 0};
}

void RecordEnumeration(std::string_view name, int32_t sample, int32_t exclusive_max) {
  HistogramRegistry::Get()->FindOrCreate(EnumerationDescription(name, exclusive_max))->Add(sample);
}

void RecordCounts(std::string_view name, int32_t sample, int32_t minimum, int32_t maximum, uint32_t bucket_count) {
  HistogramRegistry::Get()
      ->FindOrCreate({std::string(name), HistogramKind::kCounts, minimum, maximum, bucket_count})
      ->Add(sample);
}

void RecordLinear(std::string_view name, int32_t sample, int32_t minimum, int32_t maximum, uint32_t bucket_count) {
  HistogramRegistry::Get()
      ->FindOrCreate({std::string(name), HistogramKind::kLinear, minimum, maximum, bucket_count})
      ->Add(sample);
}

void RecordBoolean(std::string_view name, bool sample) {
  // A fixed shape, so every call for a name matches; false goes to bucket 0, true to bucket 1.
  HistogramRegistry::Get()->FindOrCreate({std::string(name), HistogramKind::kBoolean, 0, 2, 2})->Add(sample ? 1 : 0);
}

void RecordSparse(std::string_view name, int32_t sample) {
  HistogramRegistry::Get()->FindOrCreate(SparseDescription(name))->Add(sample);
}

}  // namespace base::metrics
