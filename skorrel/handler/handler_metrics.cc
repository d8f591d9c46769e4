#include "skorrel/handler/handler_metrics.h"

#include <atomic>

#include "base/logging.h"

namespace skorrel {

namespace {

std::atomic<bool> g_exit_milestone_recorded{false};
std::atomic<int> g_milestone_counts[static_cast<int>(LifetimeMilestone::kMaxValue) + 1];

void RecordMilestone(LifetimeMilestone milestone) {
  g_milestone_counts[static_cast<int>(milestone)].fetch_add(1);
  // TODO: record into "Skorrel.HandlerLifetimeMilestone" once the histogram facility is in
  // this build.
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
  // TODO: sparse histogram "Skorrel.HandlerCrash.ExceptionCode.Win" once the histogram
  // facility is in this build.
  (void)exception_code;
}

int GetLifetimeMilestoneCountForTesting(LifetimeMilestone milestone) {
  return g_milestone_counts[static_cast<int>(milestone)].load();
}

}  // namespace skorrel
