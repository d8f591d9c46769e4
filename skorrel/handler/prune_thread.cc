/*
 * Runs periodic database maintenance: a PeriodicWorker calls DoWork on its schedule, and each
 * round first sweeps the database with a 259200-second (three-day) time to live, then prunes by
 * the owned rule.
 */
#include "skorrel/handler/prune_thread.h"

namespace skorrel {

PruneThread::PruneThread(CrashReportDatabase* database, std::unique_ptr<PruneRule> rule)
    : database_(database), rule_(std::move(rule)), worker_(this, kIntervalSeconds) {}

PruneThread::~PruneThread() = default;

void PruneThread::Start() { worker_.Start(kInitialDelaySeconds); }

void PruneThread::Stop() { worker_.Stop(); }

void PruneThread::DoWork(const PeriodicWorker* worker) {
  database_->SweepDatabase(kSweepTimeToLiveSeconds);
  PruneCrashReportDatabase(database_, rule_.get());
}

}  // namespace skorrel
