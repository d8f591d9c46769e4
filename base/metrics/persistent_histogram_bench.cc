// Compares recording into a histogram kept in the metrics file with recording into one kept in
// memory, one million samples each, in the same run.
//   persistent_histogram_bench [ROUNDS]
// Each round records the samples into both, in turns; the figures are medians over the rounds.
// Not a test: run it by hand and read the figures.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/metrics/histogram.h"
#include "base/metrics/statistics_recorder.h"
#include "testing/bench_arguments.h"
#include "testing/temp_dir.h"

namespace {

constexpr int kSamples = 1000000;
constexpr int kBucketedValues = 100000;
// As many distinct values as a sparse histogram of codes might see; each takes a block in the file.
constexpr int kSparseValues = 1000;

double Seconds() {
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER now;
  ::QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Seconds to record kSamples values spread over `distinct` values.
double Record(base::metrics::Histogram* histogram, int distinct) {
  const double start = Seconds();
  for (uint32_t i = 0; i < kSamples; ++i) histogram->Add(static_cast<int32_t>(i * 7919u % distinct));
  return Seconds() - start;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void Print(const char* what, double memory, double persistent) {
  std::printf("%-28s memory %6.2f ns/sample (%6.1f M/s)   file %6.2f ns/sample (%6.1f M/s)   file/memory %.2fx\n",
              what, memory * 1e9 / kSamples, kSamples / memory / 1e6, persistent * 1e9 / kSamples,
              kSamples / persistent / 1e6, persistent / memory);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  int rounds = 7;
  if (argc > 2 || (argc == 2 && !testing_support::ParseBenchCount(argv[1], 1000, &rounds))) {
    testing_support::ExitWithBenchUsage("persistent_histogram_bench [ROUNDS]  (1 to 1000, default 7)");
  }
  using base::metrics::HistogramKind;
  using base::metrics::HistogramRegistry;
  // Made before the file exists, so their counters stay on the heap.
  base::metrics::Histogram* memory_counts =
      HistogramRegistry::Get()->FindOrCreate({"Bench.Memory.Counts", HistogramKind::kCounts, 1, 100000, 50});
  base::metrics::Histogram* memory_sparse =
      HistogramRegistry::Get()->FindOrCreate({"Bench.Memory.Sparse", HistogramKind::kSparse, 0, 0, 0});

  testing_support::ScopedTempDir temp;
  if (!base::metrics::OpenActiveMetricsFile(temp.path(), 0x100000, 0, "BenchMetrics")) {
    std::fprintf(stderr, "cannot make the metrics file in %ls\n", temp.path().c_str());
    return 1;
  }
  base::metrics::Histogram* file_counts =
      HistogramRegistry::Get()->FindOrCreate({"Bench.File.Counts", HistogramKind::kCounts, 1, 100000, 50});
  base::metrics::Histogram* file_sparse =
      HistogramRegistry::Get()->FindOrCreate({"Bench.File.Sparse", HistogramKind::kSparse, 0, 0, 0});

  std::vector<double> memory_counts_s, file_counts_s, memory_sparse_s, file_sparse_s;
  for (int round = 0; round < rounds; ++round) {
    // Alternate which goes first, so neither always gets the warmer cache.
    if (round % 2) {
      file_counts_s.push_back(Record(file_counts, kBucketedValues));
      memory_counts_s.push_back(Record(memory_counts, kBucketedValues));
      file_sparse_s.push_back(Record(file_sparse, kSparseValues));
      memory_sparse_s.push_back(Record(memory_sparse, kSparseValues));
    } else {
      memory_counts_s.push_back(Record(memory_counts, kBucketedValues));
      file_counts_s.push_back(Record(file_counts, kBucketedValues));
      memory_sparse_s.push_back(Record(memory_sparse, kSparseValues));
      file_sparse_s.push_back(Record(file_sparse, kSparseValues));
    }
  }
  // Every sample arrived: a bench that dropped samples would look fast for no good reason.
  CHECK(file_counts->TotalCount() == static_cast<int64_t>(rounds) * kSamples);
  CHECK(file_sparse->TotalCount() == static_cast<int64_t>(rounds) * kSamples);

  std::printf("%d samples per histogram per round, %d rounds, medians; file: a 1 MiB mapped metrics file\n",
              kSamples, rounds);
  Print("bucketed (50 buckets)", Median(memory_counts_s), Median(file_counts_s));
  Print("sparse (1000 values)", Median(memory_sparse_s), Median(file_sparse_s));
  base::metrics::FlushMetricsFile();
  return 0;
}
