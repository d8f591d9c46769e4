/*
 * Moves the process's histograms into a memory-mapped file that outlives the process, and rotates
 * the previous run's file aside for a reader. OpenActiveMetricsFile renames the files, opens or
 * creates the active one, maps it, builds a PersistentMemoryAllocator and
 * PersistentHistogramStorage on the view and hands the storage to the HistogramRegistry. It then
 * publishes everything in g_metrics_file. The other functions read g_metrics_file and do nothing
 * until an open has succeeded; it is set once and never freed, so the view outlives every
 * histogram pointing into it.
 */
#include "base/metrics/statistics_recorder.h"

#include <windows.h>

#include <memory>

#include "base/logging.h"
#include "base/metrics/histogram.h"
#include "base/metrics/persistent_histogram_storage.h"
#include "base/strings/utf.h"
#include "base/win/scoped_generic.h"
#include "base/win/scoped_handle.h"

namespace base::metrics {

namespace {

// The process's metrics file, mapped until the process ends: histograms keep pointers into it.
struct MetricsFile {
  std::wstring active_path;
  base::win::ScopedHandle file;
  base::win::ScopedHandle mapping;
  base::win::ScopedMappedView view;
  std::unique_ptr<PersistentMemoryAllocator> allocator;
  std::unique_ptr<PersistentHistogramStorage> storage;
  std::string usage_histogram;
};

// Null until OpenActiveMetricsFile succeeds; a failed attempt leaves it null.
MetricsFile* g_metrics_file = nullptr;

// Used both when creating and when recording UsedPct, so the two calls describe the same
// histogram.
constexpr int32_t kUsedPctMinimum = 1;
constexpr int32_t kUsedPctMaximum = 101;
constexpr uint32_t kUsedPctBuckets = 21;

bool FileExists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

MetricsFilePaths GetMetricsFilePaths(const std::wstring& directory, std::string_view name) {
  std::wstring stem = directory;
  // A separator is added unless the directory already ends in one; an empty directory with name
  // "M" yields the relative paths "M.pma", "M-active.pma" and "M-spare.pma".
  if (!stem.empty() && stem.back() != L'\\' && stem.back() != L'/') stem += L'\\';
  stem += base::UTF8ToWide(name);
  return {stem + L".pma", stem + L"-active.pma", stem + L"-spare.pma"};
}

bool OpenActiveMetricsFile(const std::wstring& directory, size_t size, uint64_t id, std::string_view name) {
  CHECK(!g_metrics_file) << "the metrics file is opened once per process";
  const MetricsFilePaths paths = GetMetricsFilePaths(directory, name);

  // The previous run's active file is what a reader wants next; without one the old base file
  // is stale.
  if (!::MoveFileExW(paths.active.c_str(), paths.base.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    ::DeleteFileW(paths.base.c_str());
  }
  // Still there: another process holds it without letting it be moved. Its file is its own.
  if (FileExists(paths.active)) {
    LOG(ERROR) << "metrics file " << base::WideToUTF8(paths.active) << " is in use";
    return false;
  }
  ::MoveFileExW(paths.spare.c_str(), paths.active.c_str(), 0);

  auto file = std::make_unique<MetricsFile>();
  file->active_path = paths.active;
  // FILE_SHARE_DELETE lets a later process rename this file to the base name while this one still
  // has it mapped; OPEN_ALWAYS opens the spare just moved in or creates an empty file.
  file->file.Set(::CreateFileW(paths.active.c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file->file.is_valid()) {
    PLOG(ERROR) << "CreateFile " << base::WideToUTF8(paths.active);
    return false;
  }
  // With OPEN_ALWAYS, CreateFileW sets ERROR_ALREADY_EXISTS when it opened an existing file, so
  // this must be read before any other call changes the last error.
  const bool created = ::GetLastError() != ERROR_ALREADY_EXISTS;
  // Undoes the partial open in reverse order; only a file this call created is deleted, so a
  // moved-in spare survives a failed mapping.
  auto give_up = [&] {
    file->view.Reset();
    file->mapping.Close();
    file->file.Close();
    if (created) ::DeleteFileW(paths.active.c_str());
    return false;
  };

  uint64_t mapped_size = size;
  if (!created) {
    LARGE_INTEGER existing_size;
    if (!::GetFileSizeEx(file->file.get(), &existing_size)) {
      PLOG(ERROR) << "GetFileSizeEx";
      return give_up();
    }
    // An existing file keeps its own length and the requested size is ignored.
    mapped_size = static_cast<uint64_t>(existing_size.QuadPart);
  }
  // Checked before mapping, because for a new file the mapping itself sets the file's length.
  if (mapped_size < kSegmentMinimumSize || mapped_size > kSegmentMaximumSize) {
    LOG(ERROR) << "metrics file of " << mapped_size << " bytes";
    return give_up();
  }
  // A new file grows to the requested size with its mapping; an existing one is mapped whole.
  file->mapping.Set(::CreateFileMappingW(file->file.get(), nullptr, PAGE_READWRITE, 0,
                                         created ? static_cast<DWORD>(mapped_size) : 0, nullptr));
  if (!file->mapping.is_valid()) {
    PLOG(ERROR) << "CreateFileMapping";
    return give_up();
  }
  *file->view.Receive() = ::MapViewOfFile(file->mapping.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, mapped_size);
  // A view not aligned to kAllocationAlignment is treated like a failed map.
  if (!file->view.is_valid() || reinterpret_cast<uintptr_t>(file->view.get()) % kAllocationAlignment != 0) {
    PLOG(ERROR) << "MapViewOfFile";
    return give_up();
  }

  // Rounds down to a multiple of kAllocationAlignment, which this mask requires to be a power of
  // two; the last few bytes of an odd-sized file stay unused.
  const size_t segment_size = static_cast<size_t>(mapped_size) & ~size_t{kAllocationAlignment - 1};
  file->allocator = std::make_unique<PersistentMemoryAllocator>(file->view.get(), segment_size, segment_size, id,
                                                                name, /*read_only=*/false);
  file->storage = std::make_unique<PersistentHistogramStorage>(file->allocator.get());
  // SetStorage returns how many histograms already existed; they stay on the heap and only their
  // number is recorded.
  const size_t early = HistogramRegistry::Get()->SetStorage(file->storage.get());
  g_metrics_file = file.release();
  // Recorded after SetStorage, so this histogram itself is created in the file.
  if (early > 0) {
    RecordCounts("UMA.PersistentAllocator.EarlyHistograms." + std::string(name), static_cast<int32_t>(early), 1, 100,
                 50);
  }
  return true;
}

void AddUsageHistogram(std::string_view name) {
  if (name.empty() || !g_metrics_file || g_metrics_file->allocator->read_only()) return;
  // Stored so RecordMetricsFileUsage can find the histogram; an empty stored name means none was
  // added.
  g_metrics_file->usage_histogram = "UMA.PersistentAllocator." + std::string(name) + ".UsedPct";
  HistogramRegistry::Get()->FindOrCreate(
      {g_metrics_file->usage_histogram, HistogramKind::kLinear, kUsedPctMinimum, kUsedPctMaximum, kUsedPctBuckets});
}

void RecordMetricsFileUsage() {
  if (!g_metrics_file || g_metrics_file->usage_histogram.empty()) return;
  const PersistentMemoryAllocator& allocator = *g_metrics_file->allocator;
  // Integer percentage of bytes in use, e.g. 2048 used of 8192 records 25.
  RecordLinear(g_metrics_file->usage_histogram, static_cast<int32_t>(allocator.used() * 100 / allocator.size()),
               kUsedPctMinimum, kUsedPctMaximum, kUsedPctBuckets);
}

void FlushMetricsFile() {
  if (!g_metrics_file) return;
  // Flushes from the start of the view up to used() bytes, not the whole mapping.
  if (!::FlushViewOfFile(g_metrics_file->view.get(), g_metrics_file->allocator->used())) {
    PLOG(ERROR) << "FlushViewOfFile";
  }
}

PersistentMemoryAllocator* GetMetricsFileAllocator() {
  return g_metrics_file ? g_metrics_file->allocator.get() : nullptr;
}

}  // namespace base::metrics
