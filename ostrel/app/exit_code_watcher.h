#ifndef OSTREL_APP_EXIT_CODE_WATCHER_H_
#define OSTREL_APP_EXIT_CODE_WATCHER_H_

#include <windows.h>

#include <atomic>
#include <thread>

#include "base/win/scoped_handle.h"

namespace ostrel {

// Records how the browser process a crash handler serves ended: one thread waits for the
// process and adds its exit code to "Stability.BrowserExitCodes". Signalling the stop event
// ends the wait without recording.
class ExitCodeWatcher {
 public:
  ExitCodeWatcher();
  ExitCodeWatcher(const ExitCodeWatcher&) = delete;
  ExitCodeWatcher& operator=(const ExitCodeWatcher&) = delete;
  // Waits for the thread: until the process has exited or the stop event is signalled.
  ~ExitCodeWatcher();

  // Takes `process` over when it is a process handle that can be queried; false otherwise, and
  // the handle is closed.
  bool Initialize(base::win::ScopedHandle process);
  // Starts the thread that waits; false when it could not be started.
  bool StartWatching();
  // Ends the wait without recording, from any thread.
  void StopWatching();

  // STILL_ACTIVE until the watched process's exit code was read.
  DWORD exit_code() const { return exit_code_.load(); }
  HANDLE stop_event() const { return stop_event_.get(); }

 private:
  void WaitForExit();

  base::win::ScopedHandle process_;
  base::win::ScopedHandle stop_event_;
  std::thread thread_;
  std::atomic<DWORD> exit_code_{STILL_ACTIVE};
};

}  // namespace ostrel

#endif  // OSTREL_APP_EXIT_CODE_WATCHER_H_
