/*
 * Runs a delegate's DoWork on a thread of its own. The thread waits out the initial delay, then
 * alternates DoWork and Wait(interval) until Stop. Every wake-up goes through one counting
 * semaphore, which Stop and DoWorkNow each release once, so a release made while nobody waits is
 * kept and cuts the next wait short. After each wake, running_ and do_work_now_ decide whether
 * another round runs.
 */
#include "skorrel/util/periodic_worker.h"

#include <cmath>

#include "base/logging.h"

namespace skorrel {

PeriodicWorker::PeriodicWorker(Delegate* delegate, double interval_seconds)
    : delegate_(delegate), interval_seconds_(interval_seconds) {
  semaphore_.Set(::CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr));
  if (!semaphore_.is_valid()) {
    PLOG(FATAL) << "CreateSemaphore";
  }
}

PeriodicWorker::~PeriodicWorker() {
  if (thread_.is_valid()) Stop();
}

void PeriodicWorker::Start(double initial_delay_seconds) {
  // Start can be called again only after Stop, because Stop closes thread_.
  CHECK(!thread_.is_valid());
  initial_delay_seconds_ = initial_delay_seconds;
  running_.store(true);
  thread_.Set(::CreateThread(nullptr, 0, &ThreadMain, this, 0, nullptr));
  if (!thread_.is_valid()) {
    PLOG(FATAL) << "CreateThread";
  }
}

void PeriodicWorker::Stop() {
  CHECK(thread_.is_valid());
  running_.store(false);
  ::ReleaseSemaphore(semaphore_.get(), 1, nullptr);
  if (::WaitForSingleObject(thread_.get(), INFINITE) != WAIT_OBJECT_0) {
    PLOG(FATAL) << "WaitForSingleObject";
  }
  thread_.Close();
}

void PeriodicWorker::DoWorkNow() {
  do_work_now_.store(true);
  ::ReleaseSemaphore(semaphore_.get(), 1, nullptr);
}

DWORD WINAPI PeriodicWorker::ThreadMain(void* self) {
  static_cast<PeriodicWorker*>(self)->Run();
  return 0;
}

void PeriodicWorker::Run() {
  if (initial_delay_seconds_ > 0) Wait(initial_delay_seconds_);
  // A pending DoWorkNow earns one more round after Stop. For example, DoWorkNow then Stop during
  // an infinite delay releases twice: the first release ends the delay, and the round runs because
  // do_work_now_ is set. The second release ends the next wait, and the loop then exits after one
  // round.
  while (running_.load() || do_work_now_.load()) {
    delegate_->DoWork(this);
    do_work_now_.store(false);
    Wait(interval_seconds_);
  }
}

void PeriodicWorker::Wait(double seconds) {
  DWORD milliseconds = INFINITE;
  if (!std::isinf(seconds)) {
    // Rounds down to whole milliseconds, so 0.01 s gives 10 ms; zero or a negative value gives 0,
    // an immediate poll.
    const double ms = std::floor(seconds * 1000);
    // Anything at or beyond INFINITE would wait forever by accident; clamp just below it.
    milliseconds = ms <= 0 ? 0 : ms >= static_cast<double>(INFINITE - 1) ? INFINITE - 1 : static_cast<DWORD>(ms);
  }
  const DWORD result = ::WaitForSingleObject(semaphore_.get(), milliseconds);
  if (result != WAIT_OBJECT_0 && result != WAIT_TIMEOUT) {
    PLOG(FATAL) << "WaitForSingleObject";
  }
}

}  // namespace skorrel
