#ifndef TESTING_LOG_CAPTURE_FOR_TESTING_H_
#define TESTING_LOG_CAPTURE_FOR_TESTING_H_

#include <gtest/gtest.h>

#include <string>

#include "base/logging.h"
#include "testing/temp_dir.h"
#include "testing/test_process.h"

namespace testing_support {

// Sends this process's log to a file of its own while it lives, so that a test can check the
// messages that the code under test gives.
class LogCaptureForTesting {
 public:
  LogCaptureForTesting() {
    logging::LogSettings settings;
    settings.logging_dest = logging::LOG_TO_FILE;
    settings.log_file_path = dir_.Append(L"capture.log");
    settings.delete_old = logging::DELETE_OLD_LOG_FILE;
    path_ = settings.log_file_path;
    configured_ = logging::ConfigureLogging(settings);
    EXPECT_TRUE(configured_);
  }
  ~LogCaptureForTesting() {
    logging::LogSettings settings;
    settings.logging_dest = logging::LOG_TO_STDERR;
    logging::ConfigureLogging(settings);
  }
  LogCaptureForTesting(const LogCaptureForTesting&) = delete;
  LogCaptureForTesting& operator=(const LogCaptureForTesting&) = delete;

  bool configured() const { return configured_; }
  std::string Text() const { return ReadFileToString(path_); }
  bool Contains(const std::string& needle) const { return Text().find(needle) != std::string::npos; }
  size_t Count(const std::string& needle) const {
    const std::string text = Text();
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
  }

 private:
  ScopedTempDir dir_;
  std::wstring path_;
  bool configured_ = false;
};

}  // namespace testing_support

#endif  // TESTING_LOG_CAPTURE_FOR_TESTING_H_
