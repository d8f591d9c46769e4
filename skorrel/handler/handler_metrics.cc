#include "skorrel/handler/handler_metrics.h"

#include <atomic>

#include "base/logging.h"
#include "base/metrics/histogram.h"

namespace skorrel {

namespace {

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

int GetLifetimeMilestoneCountForTesting(LifetimeMilestone milestone) {
  return g_milestone_counts[static_cast<int>(milestone)].load();
}

}  // namespace skorrel
