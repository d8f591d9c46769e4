#include "skorrel/handler/session_end_watcher.h"

#include <gtest/gtest.h>

#include <atomic>

namespace skorrel {
namespace {

class CountingWatcher : public SessionEndWatcher {
 public:
  ~CountingWatcher() override = default;
  std::atomic<int> endings{0};

 protected:
  void SessionEnding() override { ++endings; }
};

TEST(SessionEndWatcher, EndingSessionNotifiesOnceAndStopsTheThread) {
  CountingWatcher watcher;
  watcher.WaitForStart();
  const HWND window = watcher.window();
  ASSERT_NE(window, nullptr);
  wchar_t class_name[64] = {};
  ::GetClassNameW(window, class_name, 64);
  EXPECT_STREQ(class_name, L"skorrel_SessionEndWatcher");
  EXPECT_FALSE(::IsWindowVisible(window));

  // A session that is not really ending (wParam 0) is ignored.
  ::SendMessageW(window, WM_ENDSESSION, FALSE, 0);
  EXPECT_EQ(watcher.endings, 0);
  ::SendMessageW(window, WM_ENDSESSION, TRUE, 0);
  watcher.WaitForStop();
  EXPECT_EQ(watcher.endings, 1);
  EXPECT_EQ(watcher.window(), nullptr);
}

TEST(SessionEndWatcher, DestroyingAnIdleWatcherEndsItsThread) {
  CountingWatcher watcher;
  watcher.WaitForStart();
  EXPECT_NE(watcher.window(), nullptr);
  // The destructor posts WM_CLOSE and joins; a hang here is the failure.
}

}  // namespace
}  // namespace skorrel
