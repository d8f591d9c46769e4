#ifndef SKORREL_HANDLER_HANDLER_METRICS_H_
#define SKORREL_HANDLER_HANDLER_METRICS_H_

#include <cstdint>
#include <string>

namespace skorrel {

// Recorded in "Skorrel.HandlerLifetimeMilestone".
enum class LifetimeMilestone : int {
  kStarted = 0,
  kExitedNormally = 1,
  kExitedEarly = 2,
  kFailed = 3,
  kTerminated = 4,
  kCrashed = 5,
  kMaxValue = kCrashed,
};

// Records `kStarted`; not guarded.
void RecordStartedMilestone();

// Records one of the exit milestones unless an exit milestone was recorded before in this
// process; safe from any thread, including a crashing one: the crash milestone takes no lock
// and allocates nothing. True when this call recorded.
bool RecordExitMilestone(LifetimeMilestone milestone);

// Records the code of an exception that is about to end the handler. Takes no lock and
// allocates nothing; records nothing before PrepareCrashPathHistograms.
void RecordHandlerCrashExceptionCode(uint32_t exception_code);

// Creates the histograms the crash filter records (the lifetime milestones and the exception
// codes), so that it can record them with atomic operations alone: in the metrics file when
// called after StartPersistentHistograms. Until then a crash is counted only in this process's
// milestone counts. Later calls do nothing.
void PrepareCrashPathHistograms();

// Keeps this process's histograms from now on in the active metrics file of `metrics_dir`
// (nothing when it is empty); on failure they stay in memory and the handler goes on.
void StartPersistentHistograms(const std::wstring& metrics_dir);

// At the handler's end: records how full the metrics file is and writes it back.
void FinishPersistentHistograms();

// Writes what the histograms hold back to the metrics file, if there is one.
void FlushPersistentHistograms();

// How often `milestone` was recorded in this process.
int GetLifetimeMilestoneCountForTesting(LifetimeMilestone milestone);

}  // namespace skorrel

#endif  // SKORREL_HANDLER_HANDLER_METRICS_H_
