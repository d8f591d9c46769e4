#ifndef SKORREL_UTIL_PERIODIC_WORKER_H_
#define SKORREL_UTIL_PERIODIC_WORKER_H_

#include <windows.h>

#include <atomic>
#include <limits>

#include "base/win/scoped_handle.h"

namespace skorrel {

// A thread that runs a task after an initial delay and then at a fixed interval, until stopped.
// Times are in seconds; kInfinite waits until woken.
class PeriodicWorker {
 public:
  static constexpr double kInfinite = std::numeric_limits<double>::infinity();

  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void DoWork(const PeriodicWorker* worker) = 0;
  };

  PeriodicWorker(Delegate* delegate, double interval_seconds);
  PeriodicWorker(const PeriodicWorker&) = delete;
  PeriodicWorker& operator=(const PeriodicWorker&) = delete;
  // Stops the thread if it still runs.
  ~PeriodicWorker();

  void Start(double initial_delay_seconds);
  // Lets a round in progress finish, then ends the thread. A wake-up asked for before Stop
  // still gets its round.
  void Stop();
  // Ends the current wait early and runs the task.
  void DoWorkNow();

  // False once Stop has been called; long tasks check it between steps.
  bool is_running() const { return running_.load(); }

 private:
  static DWORD WINAPI ThreadMain(void* self);
  void Run();
  void Wait(double seconds);

  Delegate* delegate_;
  double interval_seconds_;
  double initial_delay_seconds_ = 0;
  base::win::ScopedHandle semaphore_;
  base::win::ScopedHandle thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> do_work_now_{false};
};

}  // namespace skorrel

#endif  // SKORREL_UTIL_PERIODIC_WORKER_H_
