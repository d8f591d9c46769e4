#ifndef SKORREL_SNAPSHOT_LOG_CAPTURE_FOR_TESTING_H_
#define SKORREL_SNAPSHOT_LOG_CAPTURE_FOR_TESTING_H_

#include <gtest/gtest.h>

#include <string>

#include "base/logging.h"
#include "testing/temp_dir.h"
#include "testing/test_process.h"

namespace skorrel {

// Sends the log to a file of its own while it lives, so that a test can check the message that
// a reader gives for what it could not read.
class LogCaptureForTesting {
 public:
  LogCaptureForTesting() {
    logging::LogSettings settings;
    settings.logging_dest = logging::LOG_TO_FILE;
    settings.log_file_path = dir_.Append(L"capture.log");
    settings.delete_old = logging::DELETE_OLD_LOG_FILE;
    path_ = settings.log_file_path;
    EXPECT_TRUE(logging::ConfigureLogging(settings));
  }
  ~LogCaptureForTesting() {
    logging::LogSettings settings;
    settings.logging_dest = logging::LOG_TO_STDERR;
    logging::ConfigureLogging(settings);
  }
  LogCaptureForTesting(const LogCaptureForTesting&) = delete;
  LogCaptureForTesting& operator=(const LogCaptureForTesting&) = delete;

  std::string Text() const { return testing_support::ReadFileToString(path_); }
  bool Contains(const std::string& needle) const { return Text().find(needle) != std::string::npos; }

 private:
  testing_support::ScopedTempDir dir_;
  std::wstring path_;
};

}  // namespace skorrel

#endif  // SKORREL_SNAPSHOT_LOG_CAPTURE_FOR_TESTING_H_
