// The native fuzzing build's logging: every message is formatted, so that the expressions a
// decoder logs are exercised too, and thrown away unless HARROWIND_FUZZ_LOG is set; a FATAL
// message (a failed CHECK) aborts, which the fuzzer reports as a finding.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/logging.h"

namespace logging {
namespace {

bool LogsShown() {
  static const bool shown = std::getenv("HARROWIND_FUZZ_LOG") != nullptr;
  return shown;
}

}  // namespace

bool ShouldLog(LogSeverity) { return true; }
int32_t VerboseLevelFor(std::string_view) { return 0; }

LogMessage::LogMessage(const char* file, int line, LogSeverity severity)
    : file_(file), line_(line), severity_(severity), saved_errno_(errno), saved_last_error_(0) {
  stream_ << '[' << file << ':' << line << "] ";
  message_start_ = static_cast<size_t>(stream_.tellp());
}

LogMessage::LogMessage(const char* file, int line, const char* condition) : LogMessage(file, line, LOGGING_FATAL) {
  stream_ << "Check failed: " << condition << ". ";
}

LogMessage::~LogMessage() {
  Flush();
  if (severity_ == LOGGING_FATAL) ImmediateCrash();
  errno = saved_errno_;
}

void LogMessage::Flush() {
  if (flushed_) return;
  flushed_ = true;
  stream_ << '\n';
  if (LogsShown() || severity_ == LOGGING_FATAL) {
    const std::string line = stream_.str();
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

[[noreturn]] void ImmediateCrash() { std::abort(); }

}  // namespace logging
