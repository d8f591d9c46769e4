#include "base/metrics/persistent_histogram_storage.h"

#include <zlib.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <set>

#include "base/hash/md5.h"
#include "base/logging.h"

namespace base::metrics {

namespace {

// Far more than any histogram of the product has; bounds what a damaged record can ask for.
constexpr uint32_t kMaximumBucketCount = 16384;

template <typename T>
std::atomic<T>* AsAtomic(T* value) {
  static_assert(sizeof(std::atomic<T>) == sizeof(T) && std::atomic<T>::is_always_lock_free);
  return reinterpret_cast<std::atomic<T>*>(value);
}

template <typename T>
T Load(const T& value) {
  return std::atomic_ref<T>(const_cast<T&>(value)).load(std::memory_order_relaxed);
}

struct RecordShape {
  PersistentHistogramType type;
  int32_t minimum;
  int32_t maximum;
};

RecordShape ShapeOf(const HistogramDescription& d) {
  switch (d.kind) {
    case HistogramKind::kEnumeration:
      // Values 0 .. maximum - 1 each in a bucket of their own, as a linear histogram from 1.
      return {PersistentHistogramType::kLinear, 1, d.maximum};
    case HistogramKind::kLinear:
      return {PersistentHistogramType::kLinear, std::max(d.minimum, 1), d.maximum};
    case HistogramKind::kCounts:
      return {PersistentHistogramType::kExponential, std::max(d.minimum, 1), d.maximum};
    case HistogramKind::kBoolean:
      return {PersistentHistogramType::kBoolean, 1, 2};
    case HistogramKind::kSparse:
      return {PersistentHistogramType::kSparse, 0, 0};
  }
  return {PersistentHistogramType::kCustomRanges, d.minimum, d.maximum};
}

}  // namespace

uint32_t RangesChecksum(const std::vector<int32_t>& boundaries) {
  // zlib answers 0 for no data at all, whatever the seed.
  if (boundaries.empty()) return static_cast<uint32_t>(boundaries.size());
  std::vector<uint8_t> bytes(boundaries.size() * 4);
  for (size_t i = 0; i < boundaries.size(); ++i) {
    const uint32_t value = static_cast<uint32_t>(boundaries[i]);
    for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<uint8_t>(value >> (8 * b));
  }
  // The register starts at the number of boundaries and is not inverted at the end; zlib
  // inverts on the way in and out, so both inversions are undone around it.
  const uint32_t seed = ~static_cast<uint32_t>(boundaries.size());
  return ~static_cast<uint32_t>(crc32(seed, bytes.data(), static_cast<uInt>(bytes.size())));
}

uint64_t SparseSamplesId(std::string_view name) {
  const std::array<uint8_t, 16> digest = MD5Sum(name);
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | digest[i];
  return id;
}

PersistentHistogramData* PersistentHistogramStorage::CreateRecord(const HistogramDescription& description) {
  const RecordShape shape = ShapeOf(description);
  const size_t record_size =
      std::max(sizeof(PersistentHistogramData), offsetof(PersistentHistogramData, name) + description.name.size() + 1);
  // The sum and the total of the samples sit side by side 56 bytes into the block: with the
  // block at 8 past a 16-byte boundary they can be added in one step (AddToSumAndTotal). An
  // abandoned 24-byte block moves the record there; should another thread allocate in between,
  // the record only takes the slower way.
  if (allocator_->used() % 16 == 0) {
    const PersistentMemoryAllocator::Reference filler = allocator_->Allocate(sizeof(uint64_t), kTypeIdHistogram);
    if (filler) allocator_->ChangeType(filler, 0, kTypeIdHistogram);
  }
  const PersistentMemoryAllocator::Reference record_ref = allocator_->Allocate(record_size, kTypeIdHistogram);
  auto* data = static_cast<PersistentHistogramData*>(allocator_->GetBlockData(record_ref, kTypeIdHistogram, record_size));
  if (!data) return nullptr;

  data->histogram_type = static_cast<uint32_t>(shape.type);
  data->flags = description.flags | kHistogramPersistentFlag;
  data->minimum = shape.minimum;
  data->maximum = shape.maximum;
  data->bucket_count = description.bucket_count;
  std::memcpy(data->name, description.name.data(), description.name.size());
  if (description.kind == HistogramKind::kSparse) {
    data->samples.id = SparseSamplesId(description.name);
    data->logged_samples.id = data->samples.id + 1;
  } else {
    std::vector<int32_t> boundaries = BucketRangesFor(description);
    boundaries.push_back(INT32_MAX);
    const size_t ranges_size = boundaries.size() * sizeof(int32_t);
    const PersistentMemoryAllocator::Reference ranges_ref = allocator_->Allocate(ranges_size, kTypeIdRangesArray);
    void* ranges = allocator_->GetBlockData(ranges_ref, kTypeIdRangesArray, ranges_size);
    if (!ranges) {
      allocator_->ChangeType(record_ref, 0, kTypeIdHistogram);
      return nullptr;
    }
    std::memcpy(ranges, boundaries.data(), ranges_size);
    data->ranges_ref = ranges_ref;
    data->ranges_checksum = RangesChecksum(boundaries);
    // The samples and their already-reported twins.
    if (!allocator_->GetOrCreateLazily(&data->counts_ref, 2 * description.bucket_count * sizeof(int32_t),
                                       kTypeIdCountsArray)) {
      allocator_->ChangeType(record_ref, 0, kTypeIdHistogram);
      return nullptr;
    }
  }
  // Readers see the record only once it is whole.
  allocator_->MakeIterable(record_ref);
  return data;
}

HistogramCounters PersistentHistogramStorage::AllocateCounts(const HistogramDescription& description) {
  PersistentHistogramData* data = CreateRecord(description);
  if (!data) return {};
  auto* counts = static_cast<int32_t*>(
      allocator_->GetBlockData(data->counts_ref, kTypeIdCountsArray, 2 * description.bucket_count * sizeof(int32_t)));
  if (!counts) return {};
  return {AsAtomic(counts), AsAtomic(&data->samples.sum), AsAtomic(&data->samples.redundant_count)};
}

PersistentHistogramData* PersistentHistogramStorage::SparseRecord(const HistogramDescription& description) {
  auto it = sparse_.find(&description);
  if (it == sparse_.end()) it = sparse_.emplace(&description, CreateRecord(description)).first;
  return it->second;
}

ReservedSparseSample PersistentHistogramStorage::NewSparseSample(PersistentHistogramData* record, int32_t value) {
  const PersistentMemoryAllocator::Reference ref =
      allocator_->Allocate(sizeof(PersistentSparseSample), kTypeIdSparseSample);
  auto* sample = static_cast<PersistentSparseSample*>(
      allocator_->GetBlockData(ref, kTypeIdSparseSample, sizeof(PersistentSparseSample)));
  if (!sample) return {};
  sample->id = record->samples.id;
  sample->value = value;
  allocator_->MakeIterable(ref);
  return {AsAtomic(&sample->value), AsAtomic(&sample->count), AsAtomic(&record->samples.sum),
          AsAtomic(&record->samples.redundant_count)};
}

ReservedSparseSample PersistentHistogramStorage::AllocateSparseSample(const HistogramDescription& description,
                                                                      int32_t value) {
  std::lock_guard<std::mutex> hold(sparse_lock_);
  PersistentHistogramData* const record = SparseRecord(description);
  // Without a record in the segment, or once the file is full, the samples stay in the
  // histogram's own memory only.
  if (!record) return {};
  return NewSparseSample(record, value);
}

std::vector<ReservedSparseSample> PersistentHistogramStorage::ReserveSparseSamples(
    const HistogramDescription& description, size_t count) {
  std::lock_guard<std::mutex> hold(sparse_lock_);
  std::vector<ReservedSparseSample> reserved;
  PersistentHistogramData* const record = SparseRecord(description);
  if (!record) return reserved;
  for (size_t i = 0; i < count; ++i) {
    ReservedSparseSample sample = NewSparseSample(record, 0);
    if (!sample.count) break;
    reserved.push_back(sample);
  }
  return reserved;
}

int64_t PersistentHistogramSnapshot::TotalCount() const {
  int64_t total = 0;
  for (int64_t count : counts) total += count;
  for (const auto& [value, count] : sparse) total += count;
  return total;
}

namespace {

// Fills `snapshot` from a histogram record; false when the record does not hold up.
bool ReadRecord(const PersistentMemoryAllocator& allocator, PersistentMemoryAllocator::Reference ref,
                PersistentHistogramSnapshot* snapshot) {
  const size_t block_size = allocator.GetAllocSize(ref);
  const auto* data =
      static_cast<const PersistentHistogramData*>(allocator.GetBlockData(ref, kTypeIdHistogram, sizeof(PersistentHistogramData)));
  if (!data || block_size < sizeof(PersistentHistogramData)) {
    LOG(ERROR) << "histogram record at " << ref << " is too small";
    return false;
  }
  const size_t name_room = block_size - offsetof(PersistentHistogramData, name);
  const size_t name_length = strnlen(data->name, name_room);
  if (name_length == name_room || name_length == 0) {
    LOG(ERROR) << "histogram record at " << ref << " has no name";
    return false;
  }
  snapshot->name.assign(data->name, name_length);
  const uint32_t type = Load(data->histogram_type);
  if (type > static_cast<uint32_t>(PersistentHistogramType::kSparse)) {
    LOG(ERROR) << "histogram " << snapshot->name << " has unknown type " << type;
    return false;
  }
  snapshot->type = static_cast<PersistentHistogramType>(type);
  snapshot->flags = Load(data->flags);
  snapshot->minimum = Load(data->minimum);
  snapshot->maximum = Load(data->maximum);
  snapshot->sum = Load(data->samples.sum);
  snapshot->redundant_count = Load(data->samples.redundant_count);
  if (snapshot->type == PersistentHistogramType::kSparse) return true;

  const uint32_t bucket_count = Load(data->bucket_count);
  if (bucket_count == 0 || bucket_count > kMaximumBucketCount) {
    LOG(ERROR) << "histogram " << snapshot->name << " has " << bucket_count << " buckets";
    return false;
  }
  const size_t ranges_size = (static_cast<size_t>(bucket_count) + 1) * sizeof(int32_t);
  const auto* ranges =
      static_cast<const int32_t*>(allocator.GetBlockData(Load(data->ranges_ref), kTypeIdRangesArray, ranges_size));
  if (!ranges) {
    LOG(ERROR) << "histogram " << snapshot->name << " has no bucket boundaries";
    return false;
  }
  snapshot->boundaries.resize(bucket_count + 1);
  for (uint32_t i = 0; i <= bucket_count; ++i) snapshot->boundaries[i] = Load(ranges[i]);
  for (uint32_t i = 1; i <= bucket_count; ++i) {
    if (snapshot->boundaries[i] <= snapshot->boundaries[i - 1]) {
      LOG(ERROR) << "histogram " << snapshot->name << " has boundaries out of order";
      return false;
    }
  }
  if (RangesChecksum(snapshot->boundaries) != Load(data->ranges_checksum)) {
    LOG(ERROR) << "histogram " << snapshot->name << " has a bad boundaries checksum";
    return false;
  }
  snapshot->counts.assign(bucket_count, 0);
  const uint32_t counts_ref = Load(data->counts_ref);
  if (counts_ref == 0) return true;  // nothing recorded yet
  const auto* counts = static_cast<const int32_t*>(
      allocator.GetBlockData(counts_ref, kTypeIdCountsArray, 2 * static_cast<size_t>(bucket_count) * sizeof(int32_t)));
  if (!counts) {
    LOG(ERROR) << "histogram " << snapshot->name << " has no counts";
    return false;
  }
  for (uint32_t i = 0; i < bucket_count; ++i) snapshot->counts[i] = Load(counts[i]);
  return true;
}

}  // namespace

std::vector<PersistentHistogramSnapshot> ReadPersistentHistograms(const PersistentMemoryAllocator& allocator,
                                                                  bool* loop_found, size_t* left_out) {
  if (loop_found) *loop_found = false;
  size_t records_left_out = 0;
  std::vector<PersistentHistogramSnapshot> histograms;
  // The iterator notices a loop only once the list is longer than the segment could hold; by
  // then every block of the loop would have been read many times over.
  std::set<PersistentMemoryAllocator::Reference> seen;
  std::map<uint64_t, size_t> sparse_by_id;
  std::vector<std::pair<uint64_t, std::pair<int32_t, int32_t>>> samples;
  PersistentMemoryAllocator::Iterator iterator(&allocator);
  uint32_t type = 0;
  for (PersistentMemoryAllocator::Reference ref; (ref = iterator.GetNext(&type)) != 0;) {
    if (!seen.insert(ref).second) {
      LOG(ERROR) << "the list of blocks loops back to " << ref;
      if (loop_found) *loop_found = true;
      break;
    }
    if (type == kTypeIdHistogram) {
      PersistentHistogramSnapshot snapshot;
      if (!ReadRecord(allocator, ref, &snapshot)) {
        ++records_left_out;
        continue;
      }
      if (snapshot.type == PersistentHistogramType::kSparse) {
        const auto* data = static_cast<const PersistentHistogramData*>(
            allocator.GetBlockData(ref, kTypeIdHistogram, sizeof(PersistentHistogramData)));
        sparse_by_id.emplace(Load(data->samples.id), histograms.size());
      }
      histograms.push_back(std::move(snapshot));
    } else if (type == kTypeIdSparseSample) {
      const auto* sample = static_cast<const PersistentSparseSample*>(
          allocator.GetBlockData(ref, kTypeIdSparseSample, sizeof(PersistentSparseSample)));
      if (!sample) {
        ++records_left_out;
        continue;
      }
      // A record with no count yet is one set aside for a value still to come.
      if (Load(sample->count) != 0) samples.push_back({Load(sample->id), {Load(sample->value), Load(sample->count)}});
    }
  }
  for (const auto& [id, value_count] : samples) {
    auto it = sparse_by_id.find(id);
    if (it == sparse_by_id.end()) {
      LOG(ERROR) << "sparse sample without its histogram";
      ++records_left_out;
      continue;
    }
    // Counts are added up wide, so many records of one value cannot wrap around.
    histograms[it->second].sparse[value_count.first] += value_count.second;
  }
  for (const PersistentHistogramSnapshot& histogram : histograms) {
    if (histogram.TotalCount() != histogram.redundant_count) {
      LOG(WARNING) << "histogram " << histogram.name << " holds " << histogram.TotalCount()
                   << " samples but its count says " << histogram.redundant_count;
    }
  }
  if (left_out) *left_out = records_left_out;
  return histograms;
}

MetricsSegmentContents DecodeMetricsSegment(const uint8_t* data, size_t size) {
  MetricsSegmentContents contents;
  if (size < kSegmentMinimumSize) {
    LOG(ERROR) << "metrics file of " << size << " bytes is too short";
    return contents;
  }
  // Only whole 8-byte words, and no more than a segment can be, on an aligned copy; the
  // allocator reads everything through checked references into it.
  const size_t usable = std::min<size_t>(size, kSegmentMaximumSize) & ~size_t{kAllocationAlignment - 1};
  auto words = std::make_unique<uint64_t[]>(usable / sizeof(uint64_t));
  std::memcpy(words.get(), data, usable);
  const auto* header = reinterpret_cast<const SharedMetadata*>(words.get());
  if (header->cookie != kSegmentCookie) {
    LOG(ERROR) << "metrics file does not start with the segment cookie";
    return contents;
  }
  // A file cut short is read as far as it goes: the allocator takes the smaller size.
  size_t segment_size = usable;
  size_t page_size = header->page_size;
  if (page_size == 0 || page_size > segment_size || page_size % kAllocationAlignment != 0 ||
      segment_size % page_size != 0) {
    page_size = segment_size;
  }
  PersistentMemoryAllocator allocator(words.get(), segment_size, page_size, 0, {}, /*read_only=*/true);
  contents.readable = !allocator.IsCorrupt();
  if (!contents.readable) return contents;
  contents.allocator_name = allocator.Name();
  contents.size = allocator.size();
  contents.used = allocator.used();
  bool loop_found = false;
  contents.histograms = ReadPersistentHistograms(allocator, &loop_found, &contents.left_out);
  contents.corrupt = allocator.IsCorrupt() || loop_found;
  return contents;
}

}  // namespace base::metrics
