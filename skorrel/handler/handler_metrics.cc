/*
 * Records the handler's lifetime milestones and crash exception codes in histograms, and opens,
 * flushes and finishes the persistent metrics file. Each milestone is counted in a per-process
 * array and also sent to a histogram. Once PrepareCrashPathHistograms has published the prepared
 * histograms, recording uses AddWithoutLocking. Before that it goes through RecordEnumeration,
 * except kCrashed, which is only counted. RecordExitMilestone lets only the first exit milestone
 * of the process through.
 */
#include "skorrel/handler/handler_metrics.h"

#include <atomic>

#include "base/logging.h"
#include "base/metrics/histogram.h"
#include "base/metrics/statistics_recorder.h"

namespace skorrel {

namespace {

constexpr char kMetricsName[] = "SkorrelMetrics";
// Size handed to OpenActiveMetricsFile: 0x100000 bytes, that is 1 MiB.
constexpr size_t kMetricsFileSize = 0x100000;

constexpr char kMilestoneHistogram[] = "Skorrel.HandlerLifetimeMilestone";
// kMaxValue is kCrashed (5), so the histogram has buckets 0 through 5.
constexpr int32_t kMilestoneExclusiveMax = static_cast<int32_t>(LifetimeMilestone::kMaxValue) + 1;
constexpr char kCrashExceptionCodeHistogram[] = "Skorrel.HandlerCrash.ExceptionCode.Win";
// One per thread that may crash at once before the process ends; a value seen before takes no
// slot of its own.
constexpr size_t kCrashExceptionCodeSlots = 4;

// Set by the first RecordExitMilestone and never cleared, so later exit milestones are dropped.
std::atomic<bool> g_exit_milestone_recorded{false};
// Indexed by milestone value, one entry per enumerator. As static storage it starts at zero.
std::atomic<int> g_milestone_counts[static_cast<int>(LifetimeMilestone::kMaxValue) + 1];

// Kept ready for the crash filter, which may run while its own thread holds the histogram
// registry's lock: through these it records with atomic operations alone. Null until
// PrepareCrashPathHistograms.
std::atomic<base::metrics::Histogram*> g_milestone_histogram{nullptr};
std::atomic<base::metrics::Histogram*> g_crash_exception_code_histogram{nullptr};

// Always bumps the per-process count, whether or not any histogram takes the sample.
void RecordMilestone(LifetimeMilestone milestone) {
  g_milestone_counts[static_cast<int>(milestone)].fetch_add(1);
  if (base::metrics::Histogram* histogram = g_milestone_histogram.load(std::memory_order_acquire)) {
    histogram->AddWithoutLocking(static_cast<int32_t>(milestone));
  } else if (milestone != LifetimeMilestone::kCrashed) {
    base::metrics::RecordEnumeration(kMilestoneHistogram, static_cast<int32_t>(milestone), kMilestoneExclusiveMax);
  }
}

}  // namespace

void PrepareCrashPathHistograms() {
  // g_milestone_histogram is stored last, so a non-null value means the code histogram was
  // published first.
  if (g_milestone_histogram.load(std::memory_order_acquire)) return;
  base::metrics::HistogramRegistry* registry = base::metrics::HistogramRegistry::Get();
  base::metrics::Histogram* codes =
      registry->FindOrCreate(base::metrics::SparseDescription(kCrashExceptionCodeHistogram));
  // The slots are reserved before the pointer is published, so the lock-free adds in
  // RecordHandlerCrashExceptionCode have room from the first sample.
  codes->ReserveLockFreeSlots(kCrashExceptionCodeSlots);
  g_crash_exception_code_histogram.store(codes, std::memory_order_release);
  g_milestone_histogram.store(
      registry->FindOrCreate(base::metrics::EnumerationDescription(kMilestoneHistogram, kMilestoneExclusiveMax)),
      std::memory_order_release);
}

void RecordStartedMilestone() { RecordMilestone(LifetimeMilestone::kStarted); }

bool RecordExitMilestone(LifetimeMilestone milestone) {
  CHECK(milestone != LifetimeMilestone::kStarted);
  // exchange returns the old flag: the first caller sees false and records, and every later caller
  // sees true and gets false back.
  if (g_exit_milestone_recorded.exchange(true)) return false;
  RecordMilestone(milestone);
  return true;
}

void RecordHandlerCrashExceptionCode(uint32_t exception_code) {
  if (base::metrics::Histogram* histogram = g_crash_exception_code_histogram.load(std::memory_order_acquire)) {
    histogram->AddWithoutLocking(static_cast<int32_t>(exception_code));
  }
}

void StartPersistentHistograms(const std::wstring& metrics_dir) {
  // With no directory, histograms stay in memory and nothing is opened.
  if (metrics_dir.empty()) return;
  if (base::metrics::OpenActiveMetricsFile(metrics_dir, kMetricsFileSize, 0, kMetricsName)) {
    // The usage histogram is added only when the file really opened.
    base::metrics::AddUsageHistogram(kMetricsName);
  }
}

void FinishPersistentHistograms() {
  base::metrics::RecordMetricsFileUsage();
  base::metrics::FlushMetricsFile();
}

void FlushPersistentHistograms() { base::metrics::FlushMetricsFile(); }

int GetLifetimeMilestoneCountForTesting(LifetimeMilestone milestone) {
  return g_milestone_counts[static_cast<int>(milestone)].load();
}

}  // namespace skorrel
