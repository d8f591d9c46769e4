#ifndef SKORREL_HANDLER_SESSION_END_WATCHER_H_
#define SKORREL_HANDLER_SESSION_END_WATCHER_H_

#include <windows.h>

#include <atomic>

#include "base/win/scoped_handle.h"

namespace skorrel {

// Notices the end of the Windows session through a hidden top-level window on a thread of
// its own: the only way a windowless process is told.
class SessionEndWatcher {
 public:
  SessionEndWatcher();
  // Ends the watcher's thread.
  virtual ~SessionEndWatcher();
  SessionEndWatcher(const SessionEndWatcher&) = delete;
  SessionEndWatcher& operator=(const SessionEndWatcher&) = delete;

  // The window, once the thread has created it; null before, after, or when creation failed.
  HWND window() const { return window_.load(); }
  // Blocks until the window exists or its creation failed.
  void WaitForStart();
  // Blocks until the message loop has ended.
  void WaitForStop();

 protected:
  // Called on the watcher's thread when the session is ending.
  virtual void SessionEnding() = 0;

 private:
  static DWORD WINAPI ThreadMain(void* context);
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  void Run();

  std::atomic<HWND> window_{nullptr};
  base::win::ScopedHandle started_;
  base::win::ScopedHandle stopped_;
  base::win::ScopedHandle thread_;
};

}  // namespace skorrel

#endif  // SKORREL_HANDLER_SESSION_END_WATCHER_H_
