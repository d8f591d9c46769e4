#ifndef BASE_LOGGING_H_
#define BASE_LOGGING_H_

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace logging {

using LogSeverity = int32_t;
constexpr LogSeverity LOGGING_VERBOSE = -1;
constexpr LogSeverity LOGGING_INFO = 0;
constexpr LogSeverity LOGGING_WARNING = 1;
constexpr LogSeverity LOGGING_ERROR = 2;
constexpr LogSeverity LOGGING_FATAL = 3;

enum LoggingDestination : uint32_t {
  LOG_NONE = 0,
  LOG_TO_FILE = 1 << 0,
  LOG_TO_SYSTEM_DEBUG_LOG = 1 << 1,
  LOG_TO_STDERR = 1 << 2,
};

enum OldFileDeletionState : uint32_t {
  DELETE_OLD_LOG_FILE = 0,
  APPEND_TO_OLD_LOG_FILE = 1,
};

struct LogSettings {
  uint32_t logging_dest = LOG_TO_FILE;
  std::wstring log_file_path;
  OldFileDeletionState delete_old = APPEND_TO_OLD_LOG_FILE;
  // An already open file to write to; mutually exclusive with log_file_path.
  HANDLE log_file = nullptr;
};

// Per-module verbose levels from the "v" and "vmodule" switches.
class VerboseModuleTable {
 public:
  enum class MatchTarget { kModule, kFile };
  struct Entry {
    std::string pattern;
    int32_t level;
    MatchTarget target;
  };

  VerboseModuleTable(std::string_view v_switch, std::string_view vmodule_switch,
                     std::atomic<LogSeverity>* min_log_level);

  // The level of the first entry matching `file`, else the negated minimum severity.
  int32_t GetVerboseLevel(std::string_view file) const;

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
  std::atomic<LogSeverity>* min_log_level_;
};

// "*" and "?" wildcards; a separator in the pattern matches either separator.
bool MatchVlogPattern(std::string_view target, std::string_view pattern);
// Last path component, cut before its last dot, without a trailing "-inl".
std::string_view ModuleNameOf(std::string_view file);

bool ConfigureLogging(const LogSettings& settings);

// Installs the verbose-module table that the process's "v" and "vmodule" switches ask for, and
// nothing else: the log file is only opened by the first message that goes to it. Processes
// that keep the default settings call this at entry instead of ConfigureLogging.
void InitVerboseLoggingFromCommandLine();

void SetMinLogLevel(LogSeverity level);
LogSeverity GetMinLogLevel();
uint32_t GetLoggingDestination();
bool ShouldLog(LogSeverity severity);
int32_t VerboseLevelFor(std::string_view file);

// Called with the message (without prefix) of every FATAL message before the process ends.
// Handlers nest: the most recently installed one is called.
using LogAssertHandler = void (*)(const char* file, int line, std::string_view message);
class ScopedLogAssertHandler {
 public:
  explicit ScopedLogAssertHandler(LogAssertHandler handler);
  ~ScopedLogAssertHandler();
  ScopedLogAssertHandler(const ScopedLogAssertHandler&) = delete;
  ScopedLogAssertHandler& operator=(const ScopedLogAssertHandler&) = delete;

 private:
  LogAssertHandler previous_;
};

// The system's text for a Windows error code, whitespace collapsed, with " (0x..)" appended.
std::string SystemErrorCodeToString(DWORD error_code);

// For tests: the VerboseModuleTable in force, or null.
const VerboseModuleTable* GetVerboseModuleTableForTesting();

// One log message: created with its prefix, collects text, written when it is destroyed.
class LogMessage {
 public:
  LogMessage(const char* file, int line, LogSeverity severity);
  // A failed check: FATAL with "Check failed: <condition>. ".
  LogMessage(const char* file, int line, const char* condition);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostream& stream() { return stream_; }

 protected:
  void Flush();

  const char* file_;
  int line_;
  LogSeverity severity_;
  std::ostringstream stream_;
  size_t message_start_ = 0;
  int saved_errno_;
  DWORD saved_last_error_;
  bool flushed_ = false;
};

// Appends ": " and the text of `error` when the message is complete.
class Win32ErrorLogMessage : public LogMessage {
 public:
  Win32ErrorLogMessage(const char* file, int line, LogSeverity severity, DWORD error);
  ~Win32ErrorLogMessage();

 private:
  DWORD error_;
};

// Ends the process abnormally so that crash reporting captures it.
[[noreturn]] void ImmediateCrash();

// Lets `LOG(x) << ...` appear on one arm of a conditional expression.
struct LogMessageVoidify {
  void operator&(std::ostream&) {}
};

}  // namespace logging

// Severity names are pasted, never expanded, so that a system header's ERROR macro is harmless.
#define HRW_LAZY_STREAM(stream, condition) !(condition) ? (void)0 : ::logging::LogMessageVoidify() & (stream)

#define LOG_IS_ON(severity) (::logging::ShouldLog(::logging::LOGGING_##severity))
#define LOG(severity)                                                                                  \
  HRW_LAZY_STREAM(::logging::LogMessage(__FILE__, __LINE__, ::logging::LOGGING_##severity).stream(), \
                  ::logging::ShouldLog(::logging::LOGGING_##severity))
#define LOG_IF(severity, condition)                                                                    \
  HRW_LAZY_STREAM(::logging::LogMessage(__FILE__, __LINE__, ::logging::LOGGING_##severity).stream(), \
                  ::logging::ShouldLog(::logging::LOGGING_##severity) && (condition))

// PLOG: the message ends with the text of the thread's last Windows error.
#define PLOG(severity)                                                                              \
  HRW_LAZY_STREAM(::logging::Win32ErrorLogMessage(__FILE__, __LINE__, ::logging::LOGGING_##severity, \
                                                  ::GetLastError())                                 \
                      .stream(),                                                                    \
                  ::logging::ShouldLog(::logging::LOGGING_##severity))

#define VLOG_IS_ON(verbose_level) ((verbose_level) <= ::logging::VerboseLevelFor(__FILE__))
#define VLOG(verbose_level) \
  HRW_LAZY_STREAM(::logging::LogMessage(__FILE__, __LINE__, -(verbose_level)).stream(), VLOG_IS_ON(verbose_level))

#define CHECK(condition) \
  (condition) ? (void)0 : ::logging::LogMessageVoidify() & ::logging::LogMessage(__FILE__, __LINE__, #condition).stream()
#define CHECK_EQ(a, b) CHECK((a) == (b))
#define CHECK_NE(a, b) CHECK((a) != (b))
#define CHECK_LT(a, b) CHECK((a) < (b))
#define CHECK_LE(a, b) CHECK((a) <= (b))
#define CHECK_GT(a, b) CHECK((a) > (b))
#define CHECK_GE(a, b) CHECK((a) >= (b))
#define NOTREACHED() CHECK(false)

#endif  // BASE_LOGGING_H_
