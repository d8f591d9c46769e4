/*
 * Destroys objects on pool threads while keeping a count of releases not yet finished. Start
 * counts one up and queues Run, which destroys the object and calls Finished. Finished counts down
 * and wakes waiters at zero. WaitIdle sleeps on the condition variable until the count reaches
 * zero or the deadline passes.
 */
#include "sandbox/win/src/deferred_release.h"

#include "base/logging.h"

namespace sandbox {

struct DeferredRelease::Item {
  DeferredRelease* owner;
  void* object;
  void (*destroy)(void*);
};

DWORD WINAPI DeferredRelease::Run(void* parameter) {
  // Run owns the item and frees it after the destroy call.
  std::unique_ptr<Item> item(static_cast<Item*>(parameter));
  item->destroy(item->object);
  item->owner->Finished();
  return 0;
}

void DeferredRelease::Start(void* object, void (*destroy)(void*)) {
  {
    AcquireSRWLockExclusive(&lock_);
    // Counted before queueing, so WaitIdle cannot see zero while this item still has to run.
    ++pending_;
    ReleaseSRWLockExclusive(&lock_);
  }
  auto item = std::make_unique<Item>(Item{this, object, destroy});
  if (::QueueUserWorkItem(&Run, item.get(), WT_EXECUTELONGFUNCTION)) {
    item.release();  // the work item owns it now
    return;
  }
  PLOG(ERROR) << "QueueUserWorkItem";
  // Without a pool thread the release still happens, here.
  Run(item.release());
}

void DeferredRelease::Finished() {
  AcquireSRWLockExclusive(&lock_);
  --pending_;
  const bool idle = pending_ == 0;
  ReleaseSRWLockExclusive(&lock_);
  // The wake happens after the lock is released; waiters check pending_ again under the lock
  // anyway.
  if (idle) WakeAllConditionVariable(&idle_);
}

bool DeferredRelease::WaitIdle(DWORD timeout_ms) {
  // With a timeout of 0 the loop never sleeps and returns the current state.
  const ULONGLONG deadline = ::GetTickCount64() + timeout_ms;
  AcquireSRWLockExclusive(&lock_);
  while (pending_ != 0) {
    const ULONGLONG now = ::GetTickCount64();
    if (now >= deadline) break;
    // Spurious or early wakes go back around the loop and sleep only for the time left.
    SleepConditionVariableSRW(&idle_, &lock_, static_cast<DWORD>(deadline - now), 0);
  }
  const bool idle = pending_ == 0;
  ReleaseSRWLockExclusive(&lock_);
  return idle;
}

}  // namespace sandbox
