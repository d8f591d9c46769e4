#include "base/at_exit_registry.h"

#include <atomic>
#include <utility>

namespace base {
namespace {
std::atomic<AtExitRegistry*> g_current_registry{nullptr};
}  // namespace

AtExitRegistry::AtExitRegistry() : previous_(g_current_registry.exchange(this)) {}

AtExitRegistry::~AtExitRegistry() {
  RunCallbacks();
  g_current_registry.store(previous_);
}

bool AtExitRegistry::RegisterCallback(Callback callback, void* param) {
  AtExitRegistry* current = g_current_registry.load();
  if (!current || !callback) return false;
  absl::MutexLock lock(&current->lock_);
  current->callbacks_.push_back({callback, param});
  return true;
}

void AtExitRegistry::ProcessCallbacksNow() {
  if (AtExitRegistry* current = g_current_registry.load()) current->RunCallbacks();
}

void AtExitRegistry::RunCallbacks() {
  // Taken out under the lock and run without it, so a callback may register another one; those
  // run in a further pass.
  for (;;) {
    std::vector<Entry> batch;
    {
      absl::MutexLock lock(&lock_);
      batch = std::exchange(callbacks_, {});
    }
    if (batch.empty()) return;
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) it->callback(it->param);
  }
}

}  // namespace base
