#ifndef BASE_AT_EXIT_REGISTRY_H_
#define BASE_AT_EXIT_REGISTRY_H_

#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace base {

// A scope whose end runs the callbacks registered during it, last registered first. While an
// instance lives it is the process's current registry; its destruction restores the one that was
// current before it, so registries nest.
class AtExitRegistry {
 public:
  using Callback = void (*)(void* param);

  AtExitRegistry();
  ~AtExitRegistry();
  AtExitRegistry(const AtExitRegistry&) = delete;
  AtExitRegistry& operator=(const AtExitRegistry&) = delete;

  // Registers with the current registry. False (and nothing registered) when there is none.
  static bool RegisterCallback(Callback callback, void* param);
  // Runs and clears the current registry's callbacks now.
  static void ProcessCallbacksNow();

 private:
  struct Entry {
    Callback callback;
    void* param;
  };

  void RunCallbacks();

  absl::Mutex lock_;
  std::vector<Entry> callbacks_ ABSL_GUARDED_BY(lock_);
  AtExitRegistry* previous_;
};

}  // namespace base

#endif  // BASE_AT_EXIT_REGISTRY_H_
