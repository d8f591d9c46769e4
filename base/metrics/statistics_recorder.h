#ifndef BASE_METRICS_STATISTICS_RECORDER_H_
#define BASE_METRICS_STATISTICS_RECORDER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/metrics/persistent_memory_allocator.h"

namespace base::metrics {

// The files of a metrics directory, for an allocator named `name`.
struct MetricsFilePaths {
  std::wstring base;    // the previous run's file, left for a reader
  std::wstring active;  // the file this process maps and writes
  std::wstring spare;   // a prepared file that may become the next active one
};
MetricsFilePaths GetMetricsFilePaths(const std::wstring& directory, std::string_view name);

// Makes the process's histograms live in a file of `directory` from now on: the previous run's
// active file becomes the base file, a spare file (or a new one of `size` bytes) becomes the
// active one and is mapped for the life of the process. False when that could not be done;
// the histograms then stay in memory. Called at most once per process.
bool OpenActiveMetricsFile(const std::wstring& directory, size_t size, uint64_t id, std::string_view name);

// Adds the histogram that tells how full the segment is; nothing when `name` is empty or no
// writable segment is in use.
void AddUsageHistogram(std::string_view name);

// Records how full the segment is now in the usage histogram, if there is one.
void RecordMetricsFileUsage();

// Writes the used part of the view back to the file.
void FlushMetricsFile();

// The allocator of the process's metrics file, or null.
PersistentMemoryAllocator* GetMetricsFileAllocator();

}  // namespace base::metrics

#endif  // BASE_METRICS_STATISTICS_RECORDER_H_
