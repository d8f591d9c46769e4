#ifndef SKORREL_SNAPSHOT_LIVE_TARGET_FOR_TESTING_H_
#define SKORREL_SNAPSHOT_LIVE_TARGET_FOR_TESTING_H_

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "base/win/scoped_handle.h"
#include "testing/temp_dir.h"
#include "testing/test_process.h"

namespace skorrel {

// A target program of the snapshot tests, started with "INFO_FILE READY_EVENT DONE_EVENT" and
// held until the test is done with it: the program writes what it knows about itself as
// "key=value" lines into INFO_FILE, sets READY_EVENT, and exits 0 once DONE_EVENT is set.
class LiveTargetForTesting {
 public:
  LiveTargetForTesting() = default;
  LiveTargetForTesting(const LiveTargetForTesting&) = delete;
  LiveTargetForTesting& operator=(const LiveTargetForTesting&) = delete;

  // Starts `program` of this build with `extra_arguments` after the three of every target, and
  // waits until it is ready; the command line it was given is kept in command_line().
  void Start(const std::wstring& program, const std::wstring& extra_arguments) {
    static std::atomic<int> counter;
    const std::wstring suffix =
        std::to_wstring(::GetCurrentProcessId()) + L"_" + std::to_wstring(counter.fetch_add(1));
    const std::wstring ready_name = L"snapshot_target_ready_" + suffix;
    const std::wstring done_name = L"snapshot_target_done_" + suffix;
    ready_.Set(::CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str()));
    done_.Set(::CreateEventW(nullptr, TRUE, FALSE, done_name.c_str()));
    ASSERT_TRUE(ready_.is_valid() && done_.is_valid());
    const std::wstring info_path = dir_.Append(L"info.txt");
    command_line_ = L"\"" + testing_support::BinPath(program) + L"\" \"" + info_path + L"\" " + ready_name + L" " +
                    done_name + extra_arguments;
    ASSERT_TRUE(child_.Start(command_line_));
    const HANDLE waits[] = {ready_.get(), child_.process()};
    ASSERT_EQ(::WaitForMultipleObjects(2, waits, FALSE, 60000), WAIT_OBJECT_0)
        << "target ended early with " << child_.Wait(0).value_or(~0u);

    text_ = testing_support::ReadFileToString(info_path);
    for (size_t start = 0, end; (end = text_.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = text_.substr(start, end - start);
      const size_t equals = line.find('=');
      if (equals != std::string::npos) info_[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }

  // Lets a started target end; exit code 0 also shows that every thread a reader suspended was
  // resumed.
  void Finish() {
    if (!done_.is_valid() || !child_.process()) return;
    ::SetEvent(done_.get());
    EXPECT_EQ(child_.Wait(), std::optional<DWORD>(0));
  }

  bool Has(const std::string& key) const { return info_.count(key) != 0; }
  const std::string& Text(const std::string& key) const { return info_.at(key); }
  uint64_t Hex(const std::string& key) const { return std::strtoull(info_.at(key).c_str(), nullptr, 16); }
  uint64_t Dec(const std::string& key) const { return std::strtoull(info_.at(key).c_str(), nullptr, 10); }
  // Everything the target wrote, for failure messages.
  const std::string& WholeText() const { return text_; }
  const std::wstring& command_line() const { return command_line_; }
  HANDLE process() const { return child_.process(); }

 private:
  testing_support::ScopedTempDir dir_;
  base::win::ScopedHandle ready_;
  base::win::ScopedHandle done_;
  testing_support::ChildProcess child_;
  std::wstring command_line_;
  std::string text_;
  std::map<std::string, std::string> info_;
};

}  // namespace skorrel

#endif  // SKORREL_SNAPSHOT_LIVE_TARGET_FOR_TESTING_H_
