#include "ostrel/app/exit_code_watcher.h"

#include <gtest/gtest.h>

#include <string>

#include "base/command_line.h"
#include "base/metrics/histogram.h"
#include "base/strings/utf.h"
#include "ostrel/app/skorrel_handler_road.h"
#include "skorrel/util/initial_client_data.h"
#include "testing/temp_dir.h"
#include "testing/test_process.h"

namespace ostrel {
namespace {

using base::metrics::HistogramRegistry;
using testing_support::BinPath;
using testing_support::ChildProcess;

constexpr char kHistogram[] = "Stability.BrowserExitCodes";

// A stand-in browser that runs until the test ends it with the code it wants.
class WatchedProcess {
 public:
  WatchedProcess() { started_ = child_.Start(L"\"" + BinPath(L"skorrel_test_client.exe") + L"\" sleep"); }
  bool started() const { return started_; }
  base::win::ScopedHandle Duplicate(DWORD access = 0, DWORD options = DUPLICATE_SAME_ACCESS) const {
    HANDLE duplicate = nullptr;
    ::DuplicateHandle(::GetCurrentProcess(), child_.process(), ::GetCurrentProcess(), &duplicate, access, FALSE,
                      options);
    return base::win::ScopedHandle(duplicate);
  }
  void EndWith(DWORD code) {
    ::TerminateProcess(child_.process(), code);
    child_.Wait();
  }
  bool Running() const { return ::WaitForSingleObject(child_.process(), 0) == WAIT_TIMEOUT; }
  HANDLE process() const { return child_.process(); }

 private:
  ChildProcess child_;
  bool started_ = false;
};

int64_t Recorded(int32_t value) {
  base::metrics::Histogram* histogram = HistogramRegistry::Get()->Find(kHistogram);
  return histogram ? histogram->CountFor(value) : 0;
}

int64_t RecordedTotal() {
  base::metrics::Histogram* histogram = HistogramRegistry::Get()->Find(kHistogram);
  return histogram ? histogram->TotalCount() : 0;
}

TEST(ExitCodeWatcher, RecordsHowTheProcessEndedOnce) {
  HistogramRegistry::Get()->ResetForTesting();
  const DWORD codes[] = {0, 0xC0000005, 42};
  for (DWORD code : codes) {
    WatchedProcess browser;
    ASSERT_TRUE(browser.started());
    {
      ExitCodeWatcher watcher;
      ASSERT_TRUE(watcher.Initialize(browser.Duplicate()));
      ASSERT_TRUE(watcher.StartWatching());
      EXPECT_FALSE(watcher.StartWatching());  // one thread, one wait
      browser.EndWith(code);
      // Leaving the scope waits for the thread, which has seen the exit.
    }
    EXPECT_EQ(Recorded(static_cast<int32_t>(code)), 1) << std::hex << code;
  }
  EXPECT_EQ(RecordedTotal(), 3);
  const base::metrics::Histogram* histogram = HistogramRegistry::Get()->Find(kHistogram);
  ASSERT_NE(histogram, nullptr);
  EXPECT_EQ(histogram->description().kind, base::metrics::HistogramKind::kSparse);
  EXPECT_EQ(histogram->description().flags, 3u);
}

TEST(ExitCodeWatcher, StopEndsTheWaitWithoutRecording) {
  HistogramRegistry::Get()->ResetForTesting();
  WatchedProcess browser;
  ASSERT_TRUE(browser.started());
  {
    ExitCodeWatcher watcher;
    ASSERT_TRUE(watcher.Initialize(browser.Duplicate()));
    ASSERT_TRUE(watcher.StartWatching());
    watcher.StopWatching();
  }
  // The watcher is gone while the process it watched still runs.
  EXPECT_TRUE(browser.Running());
  browser.EndWith(0);
  EXPECT_EQ(HistogramRegistry::Get()->Find(kHistogram), nullptr);
}

TEST(ExitCodeWatcher, RefusesHandlesItCannotWatch) {
  WatchedProcess browser;
  ASSERT_TRUE(browser.started());
  struct Case {
    const char* what;
    HANDLE handle;
  };
  HANDLE synchronize_only = nullptr;
  ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), browser.process(), ::GetCurrentProcess(), &synchronize_only,
                                SYNCHRONIZE, FALSE, 0));
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const Case cases[] = {
      {"none", nullptr},
      // A handle value from another process's command line may name anything.
      {"not a process", event},
      {"this process's pseudo handle", ::GetCurrentProcess()},
      {"no query rights", synchronize_only},
  };
  for (const Case& c : cases) {
    ExitCodeWatcher watcher;
    EXPECT_FALSE(watcher.Initialize(base::win::ScopedHandle(c.handle))) << c.what;
    EXPECT_FALSE(watcher.StartWatching()) << c.what;
  }
  browser.EndWith(0);
}

// The handler road with a client whose handler fails at start: the watcher is stopped and the
// road returns while the client still runs, with nothing recorded. The road installs the crash
// handler's exception filters for the rest of the process's life, so it runs in a child: a test
// program of its own.
TEST(ExitCodeWatcher, FailingServiceStopsTheWatcherWithoutRecording) {
  testing_support::LaunchOptions options;
  testing_support::ScopedTempDir dir;
  options.stderr_path = dir.Append(L"stderr.txt");
  options.stdout_path = dir.Append(L"stdout.txt");
  // The child is a test program too: it reports its own result.
  options.environment = {L"TEST_PREMATURE_EXIT_FILE="};
  const DWORD exit_code = testing_support::RunToExit(
      L"\"" + BinPath(L"skorrel_handler_road_unittests.exe") +
          L"\" --gtest_filter=ExitCodeWatcher.DISABLED_FailingServiceChild --gtest_also_run_disabled_tests",
      options);
  const std::string output = testing_support::ReadFileToString(options.stdout_path);
  EXPECT_EQ(exit_code, 0u) << output << testing_support::ReadFileToString(options.stderr_path);
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

TEST(ExitCodeWatcher, DISABLED_FailingServiceChild) {
  HistogramRegistry::Get()->ResetForTesting();
  WatchedProcess browser;
  ASSERT_TRUE(browser.started());
  testing_support::ScopedTempDir temp;
  base::win::ScopedHandle client = browser.Duplicate();
  // An event where the pipe should be: the handler refuses to start.
  base::win::ScopedHandle not_a_pipe(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  base::win::ScopedHandle events[3] = {base::win::ScopedHandle(::CreateEventW(nullptr, FALSE, FALSE, nullptr)),
                                       base::win::ScopedHandle(::CreateEventW(nullptr, FALSE, FALSE, nullptr)),
                                       base::win::ScopedHandle(::CreateEventW(nullptr, FALSE, FALSE, nullptr))};
  const skorrel::InitialClientData data(events[0].get(), events[1].get(), events[2].get(), not_a_pipe.get(),
                                        client.get(), 0x1000, 0x2000, 0);
  const base::CommandLine command_line = base::CommandLine::FromString(
      L"harrowind.exe --type=skorrel-handler --database=\"" + temp.Append(L"db") + L"\" --initial-client-data=" +
      base::UTF8ToWide(data.StringRepresentation()));
  EXPECT_EQ(RunSkorrelHandlerRoad(command_line), 1);
  EXPECT_TRUE(browser.Running());
  browser.EndWith(0);
  EXPECT_EQ(HistogramRegistry::Get()->Find(kHistogram), nullptr);
}

}  // namespace
}  // namespace ostrel
