/*
 * Tests when PeriodicWorker runs its rounds in relation to Start, DoWorkNow and Stop.
 * CountingDelegate sets a manual-reset event once its count reaches a target, so a test can block
 * on that event instead of polling.
 */
#include "skorrel/util/periodic_worker.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <thread>

namespace skorrel {
namespace {

// Counts rounds and signals an event once the count reaches `target`.
class CountingDelegate : public PeriodicWorker::Delegate {
 public:
  explicit CountingDelegate(int target = 1) : target_(target), reached_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  void DoWork(const PeriodicWorker* worker) override {
    // DoWork runs on the worker thread while the test reads rounds(), hence the atomic count. The
    // manual-reset event stays set once the target is reached.
    if (++rounds_ == target_) ::SetEvent(reached_.get());
  }
  bool WaitForTarget(DWORD ms = 30000) { return ::WaitForSingleObject(reached_.get(), ms) == WAIT_OBJECT_0; }
  int rounds() const { return rounds_.load(); }

 private:
  const int target_;
  std::atomic<int> rounds_{0};
  base::win::ScopedHandle reached_;
};

TEST(PeriodicWorkerTest, RunsAtOnceWithoutDelayAndRepeatsAtTheInterval) {
  CountingDelegate delegate(3);
  PeriodicWorker worker(&delegate, 0.01);
  worker.Start(0);
  EXPECT_TRUE(delegate.WaitForTarget());
  worker.Stop();
  EXPECT_GE(delegate.rounds(), 3);
}

TEST(PeriodicWorkerTest, StopDuringTheInitialDelayRunsNothing) {
  CountingDelegate delegate;
  PeriodicWorker worker(&delegate, PeriodicWorker::kInfinite);
  worker.Start(PeriodicWorker::kInfinite);
  worker.Stop();  // returning at all shows the infinite wait was woken
  EXPECT_EQ(delegate.rounds(), 0);

  CountingDelegate long_delay;
  PeriodicWorker delayed(&long_delay, 1);
  // Stop's release ends the 600 s delay, so Stop returns at once and no round runs.
  delayed.Start(600);
  delayed.Stop();
  EXPECT_EQ(long_delay.rounds(), 0);
}

TEST(PeriodicWorkerTest, DoWorkNowCutsAWaitShort) {
  CountingDelegate delegate(2);
  PeriodicWorker worker(&delegate, PeriodicWorker::kInfinite);
  worker.Start(0);  // the first round runs at once, then the worker waits forever
  worker.DoWorkNow();
  EXPECT_TRUE(delegate.WaitForTarget());
  worker.Stop();
  // Exactly two rounds, the one at start and the woken one. The interval is infinite, so no timed
  // round can add a third.
  EXPECT_EQ(delegate.rounds(), 2);
}

TEST(PeriodicWorkerTest, WorkAskedForBeforeStopStillRunsOnce) {
  CountingDelegate delegate;
  PeriodicWorker worker(&delegate, PeriodicWorker::kInfinite);
  worker.Start(PeriodicWorker::kInfinite);
  worker.DoWorkNow();
  worker.Stop();
  // One round runs, even though Stop was called before the worker thread ran any.
  EXPECT_EQ(delegate.rounds(), 1);
}

TEST(PeriodicWorkerTest, StopLetsTheRoundInProgressFinishAndSeeTheFlagDrop) {
  struct Blocking : PeriodicWorker::Delegate {
    void DoWork(const PeriodicWorker* worker) override {
      ::SetEvent(entered.get());
      ::WaitForSingleObject(go.get(), 30000);
      saw_running = worker->is_running();
      ++rounds;
    }
    base::win::ScopedHandle entered{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    base::win::ScopedHandle go{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    bool saw_running = true;
    int rounds = 0;
  } blocking;
  PeriodicWorker worker(&blocking, PeriodicWorker::kInfinite);
  worker.Start(0);
  ASSERT_EQ(::WaitForSingleObject(blocking.entered.get(), 30000), WAIT_OBJECT_0);
  // Stop runs on another thread because it blocks until DoWork returns, and DoWork blocks until go
  // is set. The test spins until is_running turns false and then releases DoWork, which must see
  // the flag already down.
  std::thread stopper([&] { worker.Stop(); });
  while (worker.is_running()) ::SwitchToThread();
  ::SetEvent(blocking.go.get());
  stopper.join();
  EXPECT_FALSE(blocking.saw_running);  // a long task can check the flag between steps
  EXPECT_EQ(blocking.rounds, 1);
}

}  // namespace
}  // namespace skorrel
