/*
 * Tests the running-instance handshake against a ReceiverThread that imitates a browser's named
 * message window on its own thread with its own message loop, so FindRunningWindow and
 * NotifyRunningInstance cross a thread boundary as they would cross processes. Each fixture test
 * gets a fresh directory name, the receiver's handler decides the WM_COPYDATA answer, and trace
 * recorders capture which path NotifyRunningInstance took. Further tests pin how
 * CommandLineToForward copies a command line, and how MessageOnlyWindow routes messages per window
 * and per thread and drops its per-thread map with that thread's last window.
 */
#include "ostrel/app/running_instance.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/command_line.h"
#include "ostrel/app/message_only_window.h"
#include "ostrel/app/trace_event.h"

namespace ostrel {
namespace {

using namespace std::string_literals;

// A thread owning a named message window, the way a running browser does. `on_copy_data` gives
// the answer to WM_COPYDATA.
class ReceiverThread {
 public:
  using Handler = std::function<LRESULT(HWND, const COPYDATASTRUCT&)>;

  ReceiverThread(std::wstring name, Handler on_copy_data) : on_copy_data_(std::move(on_copy_data)) {
    // `created` lives on this stack frame, and the thread holds a reference to it; that stays
    // valid because the constructor waits on the future until set_value has run.
    std::promise<HWND> created;
    std::future<HWND> window = created.get_future();
    thread_ = std::thread([this, name, &created] {
      MessageOnlyWindow message_window;
      const bool ok = message_window.CreateNamed(
          [this, &message_window](UINT message, WPARAM, LPARAM lparam, LRESULT* result) {
            if (message != WM_COPYDATA) return false;
            const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
            // cbData is in bytes, so dividing by sizeof(wchar_t) gives the character count; the
            // payload's embedded nulls are kept, not cut at the first one.
            received_.assign(static_cast<const wchar_t*>(data->lpData), data->cbData / sizeof(wchar_t));
            *result = on_copy_data_(message_window.hwnd(), *data);
            return true;
          },
          name);
      // Stored before set_value, so by the time the constructor returns, and so before the
      // destructor can run, the id to post WM_QUIT to is known.
      thread_id_ = ::GetCurrentThreadId();
      created.set_value(ok ? message_window.hwnd() : nullptr);
      // The loop is what lets a send from another thread reach the window, since sent messages are
      // handled inside GetMessageW; WM_QUIT ends it.
      MSG msg;
      while (::GetMessageW(&msg, nullptr, 0, 0) > 0) ::DispatchMessageW(&msg);
    });
    // Blocks until the thread has tried to make its window; hwnd() is null if CreateNamed failed.
    hwnd_ = window.get();
  }
  // WM_QUIT makes GetMessageW return 0, ending the loop so the window is destroyed on its own
  // thread before join.
  ~ReceiverThread() {
    ::PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
    thread_.join();
  }

  HWND hwnd() const { return hwnd_; }
  const std::wstring& received() const { return received_; }

 private:
  Handler on_copy_data_;
  std::thread thread_;
  // Atomic because it is written on the receiver thread and read by the destructor on the test
  // thread.
  std::atomic<DWORD> thread_id_{0};
  HWND hwnd_ = nullptr;
  // Written on the receiver thread inside the handler, so it is only meaningful once a
  // notification has returned.
  std::wstring received_;
};

class RunningInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::CommandLine::InitForCurrentProcess();
    // Process id plus a counter give each test its own directory, so windows of other tests or
    // test processes don't match.
    static std::atomic<int> counter{0};
    name_ = L"C:\\Users\\test\\Harrowind " + std::to_wstring(::GetCurrentProcessId()) + L"-" +
            std::to_wstring(counter++) + L"\\User Data";
  }
  std::wstring name_;
};

bool Contains(const std::vector<std::string>& events, const std::string& event) {
  return std::find(events.begin(), events.end(), event) != events.end();
}

TEST_F(RunningInstanceTest, WindowIsFoundOnlyByItsExactDirectory) {
  ReceiverThread receiver(name_, [](HWND, const COPYDATASTRUCT&) { return 1; });
  ASSERT_NE(receiver.hwnd(), nullptr);
  EXPECT_EQ(FindRunningWindow(name_), receiver.hwnd());
  // A trailing backslash or one character fewer both miss: the lookup matches the exact directory,
  // with no normalising or prefix match.
  EXPECT_EQ(FindRunningWindow(name_ + L"\\"), nullptr);
  EXPECT_EQ(FindRunningWindow(name_.substr(0, name_.size() - 1)), nullptr);
}

TEST_F(RunningInstanceTest, AcceptedNotificationCarriesDirectoryAndCommandLine) {
  // Answers 1 only for dwData 0, so kSuccess also proves the sender set dwData to 0.
  ReceiverThread receiver(name_, [](HWND, const COPYDATASTRUCT& data) { return data.dwData == 0 ? 1 : 0; });
  ScopedTraceEventRecorderForTesting trace;
  EXPECT_EQ(NotifyRunningInstance(receiver.hwnd()), NotifyOutcome::kSuccess);

  // The test process's own directory and command line are what NotifyRunningInstance sends.
  wchar_t cwd[MAX_PATH];
  const DWORD cwd_length = ::GetCurrentDirectoryW(MAX_PATH, cwd);
  const std::wstring command_line = base::CommandLine::Current()->ToCommandLineString();
  // "START", null, directory, null, command line, null, and the final null that cbData counts.
  EXPECT_EQ(receiver.received(), L"START"s + L'\0' + std::wstring(cwd, cwd_length) + L'\0' + command_line + L'\0' +
                                     L'\0');
  // The recorder collects the trace events emitted while it is alive; these show that the send
  // happened and that the attempt ended.
  EXPECT_TRUE(Contains(trace.events(), "B:AttemptToNotifyRunningOstrel:SendMessage"));
  EXPECT_TRUE(Contains(trace.events(), "E:AttemptToNotifyRunningOstrel"));
}

TEST_F(RunningInstanceTest, RefusedNotificationFails) {
  // An answer of 0 counts as a refusal.
  ReceiverThread receiver(name_, [](HWND, const COPYDATASTRUCT&) { return 0; });
  EXPECT_EQ(NotifyRunningInstance(receiver.hwnd()), NotifyOutcome::kFailed);
}

TEST_F(RunningInstanceTest, WindowThatIsGoneFails) {
  HWND stale = nullptr;
  {
    // Leaving this scope quits the thread and destroys the window, so `stale` names no window any
    // more.
    ReceiverThread receiver(name_, [](HWND, const COPYDATASTRUCT&) { return 1; });
    stale = receiver.hwnd();
  }
  ScopedTraceEventRecorderForTesting trace;
  EXPECT_EQ(NotifyRunningInstance(stale), NotifyOutcome::kFailed);
  // The failure is found before any message is sent.
  EXPECT_TRUE(Contains(trace.events(), "I:AttemptToNotifyRunningOstrel:GetWindowThreadProcessId failed"));
}

// Both wait out the full time-out, so they run side by side.
TEST_F(RunningInstanceTest, ReceiverThatDoesNotAnswerInTimeIsHungOrDied) {
  // Manual-reset and unsignalled: once set it stays set, freeing both handlers.
  HANDLE release = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Blocks far past kNotifyTimeoutMs (20 s), so the sender gives up while the receiver still
  // exists, which yields kHung.
  ReceiverThread hung(name_ + L" hung", [release](HWND, const COPYDATASTRUCT&) {
    ::WaitForSingleObject(release, 60000);
    return 1;
  });
  // Destroys its own window from inside the handler and then blocks, so the sender sees the window
  // vanish, which yields kFailed with RemoteDied.
  ReceiverThread dying(name_ + L" dying", [release](HWND hwnd, const COPYDATASTRUCT&) {
    ::DestroyWindow(hwnd);
    ::WaitForSingleObject(release, 60000);
    return 1;
  });
  // Each call records into its own recorder on its own thread, so the two event lists stay apart.
  auto notify = [](HWND window) {
    ScopedTraceEventRecorderForTesting trace;
    const NotifyOutcome result = NotifyRunningInstance(window);
    return std::pair(result, trace.events());
  };
  // Run concurrently, so the test waits about one time-out, not two.
  auto hung_result = std::async(std::launch::async, notify, hung.hwnd());
  auto dying_result = std::async(std::launch::async, notify, dying.hwnd());
  // Both results are in before release is signalled; signalling then frees the handlers, so the
  // receivers' destructors can end their threads instead of waiting out the 60 s.
  const auto [hung_outcome, hung_events] = hung_result.get();
  const auto [dying_outcome, dying_events] = dying_result.get();
  ::SetEvent(release);

  EXPECT_EQ(hung_outcome, NotifyOutcome::kHung);
  EXPECT_TRUE(Contains(hung_events, "I:AttemptToNotifyRunningOstrel:Error RemoteHung"));
  EXPECT_EQ(dying_outcome, NotifyOutcome::kFailed);
  EXPECT_TRUE(Contains(dying_events, "I:AttemptToNotifyRunningOstrel:Error RemoteDied"));
  ::CloseHandle(release);
}

TEST(CommandLineToForwardTest, ShortcutStartAddsTheSwitchToTheCopyOnly) {
  const base::CommandLine original = base::CommandLine::FromString(L"harrowind.exe --profile-directory=A http://x/");
  wchar_t shortcut[] = L"C:\\Users\\me\\Desktop\\Harrowind.lnk";
  struct Case {
    DWORD flags;
    wchar_t* title;
    bool adds_switch;
  };
  // STARTF_TITLEISLINKNAME says lpTitle holds the path of the shortcut that started the process;
  // without it the same title is not forwarded, and other flags beside it change nothing.
  const Case cases[] = {
      {STARTF_TITLEISLINKNAME, shortcut, true},
      {0, shortcut, false},  // a title that is not a shortcut's path
      {STARTF_TITLEISLINKNAME | STARTF_USESHOWWINDOW, shortcut, true},
  };
  for (const Case& c : cases) {
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = c.flags;
    startup.lpTitle = c.title;
    const base::CommandLine forwarded = CommandLineToForward(original, startup);
    EXPECT_EQ(forwarded.HasSwitch("source-shortcut"), c.adds_switch);
    if (c.adds_switch) {
      EXPECT_EQ(forwarded.GetSwitchValue("source-shortcut"), shortcut);
    }
    // Positional arguments pass through unchanged.
    EXPECT_EQ(forwarded.GetArgs(), original.GetArgs());
  }
  // The original is left untouched; only the returned copy gains the switch.
  EXPECT_FALSE(original.HasSwitch("source-shortcut"));
}

TEST(MessageOnlyWindowTest, WindowsOnManyThreadsReachTheirOwnObjects) {
  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  std::atomic<int> correct{0};
  // Each thread checks that a message reaches its own window's handler: thread 3's first window
  // answers 103, its second, whose handler declines, gets the default 0, and each handler counts
  // exactly one hit.
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i, &correct] {
      MessageOnlyWindow first, second;
      int first_hits = 0, second_hits = 0;
      ASSERT_TRUE(first.Create([&](UINT message, WPARAM wparam, LPARAM, LRESULT* result) {
        if (message != WM_USER) return false;
        ++first_hits;
        *result = 100 + static_cast<LRESULT>(wparam);
        return true;
      }));
      ASSERT_TRUE(second.Create([&](UINT message, WPARAM, LPARAM, LRESULT*) {
        if (message == WM_USER) ++second_hits;
        return false;  // left to default processing, which answers 0
      }));
      // A send to a window of the same thread calls its procedure directly, so no message loop is
      // needed here.
      const LRESULT first_answer = ::SendMessageW(first.hwnd(), WM_USER, i, 0);
      const LRESULT second_answer = ::SendMessageW(second.hwnd(), WM_USER, i, 0);
      if (first_answer == 100 + i && second_answer == 0 && first_hits == 1 && second_hits == 1) ++correct;
    });
  }
  for (std::thread& thread : threads) thread.join();
  // A failed ASSERT inside a thread only returns from that thread's lambda, which leaves it
  // uncounted here.
  EXPECT_EQ(correct.load(), kThreads);
}

TEST(MessageOnlyWindowTest, DestroyedWindowForgetsItsHandle) {
  MessageOnlyWindow window;
  ASSERT_TRUE(window.Create([](UINT, WPARAM, LPARAM, LRESULT*) { return false; }));
  ASSERT_TRUE(::IsWindow(window.hwnd()));
  HWND hwnd = window.hwnd();
  ::DestroyWindow(hwnd);
  // Destruction from outside the wrapper still clears the wrapper's handle.
  EXPECT_EQ(window.hwnd(), nullptr);
  EXPECT_FALSE(::IsWindow(hwnd));
}

// A window whose creation its owner refuses is reported as not created and leaves nothing behind.
TEST(MessageOnlyWindowTest, RefusedCreationFails) {
  // A fresh thread, so the map check sees only this thread's windows.
  std::thread([] {
    MessageOnlyWindow window;
    // Returning -1 from WM_CREATE makes window creation fail.
    EXPECT_FALSE(window.Create([](UINT message, WPARAM, LPARAM, LRESULT* result) {
      if (message != WM_CREATE) return false;
      *result = -1;
      return true;
    }));
    EXPECT_EQ(window.hwnd(), nullptr);
    EXPECT_FALSE(MessageOnlyWindow::ThreadHasWindowMapForTesting());
  }).join();
}

// Other code of the process may make a window of the class without an owner: it gets default
// processing, and the owned window beside it still reaches its object.
TEST(MessageOnlyWindowTest, WindowOfTheClassWithoutOwnerGetsDefaultProcessing) {
  std::thread([] {
    MessageOnlyWindow owned;
    ASSERT_TRUE(owned.Create([](UINT message, WPARAM, LPARAM, LRESULT* result) {
      if (message != WM_USER) return false;
      *result = 7;
      return true;
    }));
    // Made through the shared class directly, with no owning object behind it.
    HWND stray = ::CreateWindowExW(0, kMessageOnlyWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   ::GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(stray, nullptr);
    EXPECT_EQ(::SendMessageW(stray, WM_USER, 0, 0), 0);
    EXPECT_EQ(::SendMessageW(owned.hwnd(), WM_USER, 0, 0), 7);
    EXPECT_TRUE(::DestroyWindow(stray));
    // Destroying the ownerless window leaves the owned one's routing intact.
    EXPECT_EQ(::SendMessageW(owned.hwnd(), WM_USER, 0, 0), 7);
  }).join();
}

// Threads that come and go with their windows must not each leave their map behind.
TEST(MessageOnlyWindowTest, ThreadMapGoesWithTheThreadsLastWindow) {
  std::thread([] {
    {
      MessageOnlyWindow first, second;
      ASSERT_TRUE(first.Create([](UINT, WPARAM, LPARAM, LRESULT*) { return false; }));
      ASSERT_TRUE(second.Create([](UINT, WPARAM, LPARAM, LRESULT*) { return false; }));
      ::DestroyWindow(first.hwnd());
      // Only the first window has been destroyed at this point.
      EXPECT_TRUE(MessageOnlyWindow::ThreadHasWindowMapForTesting()) << "the second window still needs it";
      EXPECT_EQ(::SendMessageW(second.hwnd(), WM_NULL, 0, 0), 0);
    }
    // Both wrappers ended with the inner scope, so the thread's map must be gone.
    EXPECT_FALSE(MessageOnlyWindow::ThreadHasWindowMapForTesting());
  }).join();
}

}  // namespace
}  // namespace ostrel
