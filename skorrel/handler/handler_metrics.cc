#include "skorrel/handler/handler_metrics.h"

#include <atomic>

#include "base/logging.h"
#include "base/metrics/histogram.h"
#include "base/metrics/statistics_recorder.h"

namespace skorrel {

namespace {

constexpr char kMetricsName[] = "SkorrelMetrics";
constexpr size_t kMetricsFileSize = 0x100000;

std::atomic<bool> g_exit_milestone_recorded{false};
std::atomic<int> g_milestone_counts[static_cast<int>(LifetimeMilestone::kMaxValue) + 1];

void RecordMilestone(LifetimeMilestone milestone) {
  g_milestone_counts[static_cast<int>(milestone)].fetch_add(1);
  base::metrics::RecordEnumeration("Skorrel.HandlerLifetimeMilestone", static_cast<int32_t>(milestone),
                                   static_cast<int32_t>(LifetimeMilestone::kMaxValue) + 1);
}

}  // namespace

void RecordStartedMilestone() { RecordMilestone(LifetimeMilestone::kStarted); }

bool RecordExitMilestone(LifetimeMilestone milestone) {
  CHECK(milestone != LifetimeMilestone::kStarted);
  if (g_exit_milestone_recorded.exchange(true)) return false;
  RecordMilestone(milestone);
  return true;
}

void RecordHandlerCrashExceptionCode(uint32_t exception_code) {
  base::metrics::RecordSparse("Skorrel.HandlerCrash.ExceptionCode.Win", static_cast<int32_t>(exception_code));
}

void StartPersistentHistograms(const std::wstring& metrics_dir) {
  if (metrics_dir.empty()) return;
  if (base::metrics::OpenActiveMetricsFile(metrics_dir, kMetricsFileSize, 0, kMetricsName)) {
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
