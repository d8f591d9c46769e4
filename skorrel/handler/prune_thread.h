#ifndef SKORREL_HANDLER_PRUNE_THREAD_H_
#define SKORREL_HANDLER_PRUNE_THREAD_H_

#include <memory>

#include "skorrel/client/crash_report_database.h"
#include "skorrel/client/prune_crash_reports.h"
#include "skorrel/util/periodic_worker.h"

namespace skorrel {

// Keeps the database bounded while the handler runs: ten minutes after start and then once a
// day, sweeps orphans and stale records and prunes by the rule.
class PruneThread : public PeriodicWorker::Delegate {
 public:
  static constexpr double kInitialDelaySeconds = 600;
  static constexpr double kIntervalSeconds = 86400;
  static constexpr int64_t kSweepTimeToLiveSeconds = 259200;

  // `database` must outlive the thread.
  PruneThread(CrashReportDatabase* database, std::unique_ptr<PruneRule> rule);
  ~PruneThread() override;

  void Start();
  void Stop();
  // Runs a round now instead of at the next scheduled time.
  void DoWorkNow() { worker_.DoWorkNow(); }

 private:
  void DoWork(const PeriodicWorker* worker) override;

  CrashReportDatabase* database_;
  std::unique_ptr<PruneRule> rule_;
  PeriodicWorker worker_;
};

}  // namespace skorrel

#endif  // SKORREL_HANDLER_PRUNE_THREAD_H_
