#ifndef SANDBOX_WIN_SRC_DEFERRED_RELEASE_H_
#define SANDBOX_WIN_SRC_DEFERRED_RELEASE_H_

// Destroys objects whose destruction may wait (a child's channel server waits for the call it
// is serving, and a call can block for as long as the child arranges) on the system's thread
// pool, so the thread that lets go of them never waits.

#include <windows.h>

#include <memory>

namespace sandbox {

class DeferredRelease {
 public:
  DeferredRelease() = default;
  DeferredRelease(const DeferredRelease&) = delete;
  DeferredRelease& operator=(const DeferredRelease&) = delete;
  // Must not be destroyed while a release is pending: WaitIdle first.
  ~DeferredRelease() = default;

  template <typename T>
  void Release(std::unique_ptr<T> object) {
    if (object) Start(object.release(), [](void* raw) { delete static_cast<T*>(raw); });
  }

  // Whether every release has finished, waiting at most `timeout_ms` for them.
  bool WaitIdle(DWORD timeout_ms);

 private:
  struct Item;
  static DWORD WINAPI Run(void* item);
  void Start(void* object, void (*destroy)(void*));
  void Finished();

  SRWLOCK lock_ = SRWLOCK_INIT;
  CONDITION_VARIABLE idle_ = CONDITION_VARIABLE_INIT;
  size_t pending_ = 0;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_DEFERRED_RELEASE_H_
