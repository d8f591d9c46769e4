/*
 * Each LogMessage writes its prefix on construction, gathers streamed text, and on destruction
 * writes the finished line to the debugger, standard error and a log file as the destination bits
 * choose, then crashes the process if the message is FATAL. Settings sit in process-wide atomics
 * read without locking; only the log file's name and handle are behind a mutex, and the file is
 * opened lazily by the first message bound for it. Verbose levels come from a table built once
 * from the "v" and "vmodule" switches, or, without one, from the negated minimum severity.
 */
#include "base/logging.h"

#include <io.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include "absl/base/thread_annotations.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "base/command_line.h"
#include "base/strings/utf.h"
#include "base/win/module_path.h"
#include "base/win/scoped_generic.h"

namespace logging {
namespace {

// Zero is INFO and verbose messages carry negative severities, so a minimum of -2 gives verbose
// level 2, enabling VLOG(1) and VLOG(2).
std::atomic<LogSeverity> g_min_log_level{0};
std::atomic<uint32_t> g_logging_destination{LOG_TO_FILE};
std::atomic<VerboseModuleTable*> g_vlog_table{nullptr};
std::atomic<LogAssertHandler> g_log_assert_handler{nullptr};

// Guards the log file's name and handle; messages themselves are written without it.
absl::Mutex g_log_file_lock;
std::wstring* g_log_file_name ABSL_GUARDED_BY(g_log_file_lock) = nullptr;
HANDLE g_log_file ABSL_GUARDED_BY(g_log_file_lock) = nullptr;

const char* SeverityName(LogSeverity severity, char (&buffer)[24]) {
  switch (severity) {
    case LOGGING_INFO: return "INFO";
    case LOGGING_WARNING: return "WARNING";
    case LOGGING_ERROR: return "ERROR";
    case LOGGING_FATAL: return "FATAL";
  }
  if (severity < 0) {
    // Unsigned subtraction yields the magnitude even for the lowest int32, which plain negation
    // would overflow; -3 gives "VERBOSE3", and the longest name, "VERBOSE2147483648", fits the
    // buffer.
    absl::SNPrintF(buffer, sizeof(buffer), "VERBOSE%u", 0u - static_cast<uint32_t>(severity));
    return buffer;
  }
  return "UNKNOWN";
}

// The lowest level has no positive twin; it stands for the quietest setting, not the loudest.
int32_t NegatedLevel(int32_t level) {
  return level == std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::max() : -level;
}

// Source paths are compiled in relative to the build tree ("../../base/x.cc").
std::string_view TrimSourcePath(std::string_view file) {
  // Exactly six characters go whenever the path starts with a dot, which suits "../../" and
  // "..\..\" alike: "../../base/x.cc" becomes "base/x.cc".
  if (!file.empty() && file[0] == '.' && file.size() >= 6) file.remove_prefix(6);
  return file;
}

std::wstring DirectoryWithSlash(std::wstring dir) {
  if (!dir.empty() && dir.back() != L'\\') dir.push_back(L'\\');
  return dir;
}

std::wstring CurrentDirectory() {
  DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return {};
  std::wstring dir(n, L'\0');
  n = ::GetCurrentDirectoryW(n, dir.data());
  dir.resize(n);
  return DirectoryWithSlash(std::move(dir));
}

HANDLE OpenForAppend(const std::wstring& name) {
  // Append access puts every write at the end of the file and OPEN_ALWAYS creates a missing one;
  // read and write sharing let others read it meanwhile, but without delete sharing it cannot be
  // deleted while open.
  HANDLE file = ::CreateFileW(name.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  return file == INVALID_HANDLE_VALUE ? nullptr : file;
}

bool InitializeLogFileHandle() ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_log_file_lock) {
  if (g_log_file) return true;
  if (!g_log_file_name) g_log_file_name = new std::wstring(base::win::GetExecutableDirectory() + L"debug.log");
  g_log_file = OpenForAppend(*g_log_file_name);
  if (!g_log_file) {
    // Beside the executable may be read-only (an installed browser); try the working directory.
    *g_log_file_name = CurrentDirectory() + L"debug.log";
    g_log_file = OpenForAppend(*g_log_file_name);
  }
  return g_log_file != nullptr;
}

void CloseLogFileUnlocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_log_file_lock) {
  if (g_log_file) ::CloseHandle(g_log_file);
  g_log_file = nullptr;
}

void WriteToStderr(std::string_view text) {
  while (!text.empty()) {
    // At most 1 MiB goes per call so the count fits an int; the loop resumes after partial writes,
    // and an error or zero-byte write drops the rest.
    const int chunk = static_cast<int>(std::min<size_t>(text.size(), 1 << 20));
    const int written = ::_write(2, text.data(), chunk);
    if (written <= 0) return;
    text.remove_prefix(static_cast<size_t>(written));
  }
}

// Keeps the start of a fatal message in this frame, where a crash dump shows it.
void AliasFatalMessage(std::string_view line) {
  char copy[1024];
  const size_t n = std::min(line.size(), sizeof(copy) - 1);
  memcpy(copy, line.data(), n);
  copy[n] = '\0';
  asm volatile("" : : "r"(copy) : "memory");
}

}  // namespace

// --- VerboseModuleTable ----------------------------------------------------------------------

VerboseModuleTable::VerboseModuleTable(std::string_view v_switch, std::string_view vmodule_switch,
                                       std::atomic<LogSeverity>* min_log_level)
    : min_log_level_(min_log_level) {
  for (std::string_view pair : absl::StrSplit(vmodule_switch, ',', absl::SkipEmpty())) {
    std::pair<std::string_view, std::string_view> parts = absl::StrSplit(pair, absl::MaxSplits('=', 1));
    int level = 0;
    // A missing or non-numeric value gives level 0, yet the entry is kept: "bad" becomes pattern
    // "bad" at level 0.
    if (!absl::SimpleAtoi(parts.second, &level)) level = 0;
    // A pattern holding a separator is matched against the whole source path, any other against
    // the module name only.
    const bool whole_path = parts.first.find_first_of("/\\") != std::string_view::npos;
    entries_.push_back({std::string(parts.first), level, whole_path ? MatchTarget::kFile : MatchTarget::kModule});
  }
  int v = 0;
  // A valid "v" is stored negated into the shared minimum severity: "2" stores -2, which also lets
  // severities down to -2 pass ShouldLog. An invalid value leaves it untouched. The store happens
  // whenever a table is built, whether or not that table is later installed.
  if (!v_switch.empty() && absl::SimpleAtoi(v_switch, &v)) min_log_level_->store(NegatedLevel(v));
}

int32_t VerboseModuleTable::GetVerboseLevel(std::string_view file) const {
  const std::string_view module = ModuleNameOf(file);
  // Entries are tried in switch order and the first match wins, so "log_chi*=2,log_child=3" gives
  // log_child level 2.
  for (const Entry& entry : entries_) {
    if (MatchVlogPattern(entry.target == MatchTarget::kFile ? file : module, entry.pattern)) return entry.level;
  }
  return NegatedLevel(min_log_level_->load());
}

bool MatchVlogPattern(std::string_view target, std::string_view pattern) {
  // Iterative wildcard match with one backtrack point for the most recent "*".
  size_t t = 0, p = 0, star = std::string_view::npos, resume = 0;
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  while (t < target.size()) {
    if (p < pattern.size()) {
      const char pc = pattern[p];
      if (pc == '*') {
        star = p++;
        resume = t;
        continue;
      }
      if (pc == '?' || pc == target[t] || (is_sep(pc) && is_sep(target[t]))) {
        ++p;
        ++t;
        continue;
      }
    }
    // On a mismatch the latest star absorbs one more target character and matching resumes after
    // it. Keeping a single backtrack point bounds the work by about the product of the two
    // lengths, so "*a*a*a*a*a*a*a*c" against a long run of "a" fails quickly.
    if (star == std::string_view::npos) return false;
    p = star + 1;
    t = ++resume;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Once the target is used up only stars may remain: "main_dll" matches "main_dll*", but "ac"
  // fails "a?c" with "c" left over.
  return p == pattern.size();
}

std::string_view ModuleNameOf(std::string_view file) {
  const size_t slash = file.find_last_of("/\\");
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  const size_t dot = file.rfind('.');
  if (dot != std::string_view::npos) file = file.substr(0, dot);
  constexpr std::string_view kInl = "-inl";
  if (file.size() >= kInl.size() && file.substr(file.size() - kInl.size()) == kInl) {
    file.remove_suffix(kInl.size());
  }
  return file;
}

// --- settings -----------------------------------------------------------------------------------

void SetMinLogLevel(LogSeverity level) { g_min_log_level.store(level); }
LogSeverity GetMinLogLevel() { return g_min_log_level.load(); }
uint32_t GetLoggingDestination() { return g_logging_destination.load(); }
// FATAL always passes, even when a "v" of the lowest int32 has raised the minimum to the highest
// int32.
bool ShouldLog(LogSeverity severity) { return severity >= g_min_log_level.load() || severity >= LOGGING_FATAL; }

int32_t VerboseLevelFor(std::string_view file) {
  const VerboseModuleTable* table = g_vlog_table.load(std::memory_order_acquire);
  if (table) return table->GetVerboseLevel(file);
  const LogSeverity negated = NegatedLevel(g_min_log_level.load());
  // Without a table, negative results clamp at -1: a minimum of 2 (ERROR) gives -1, turning off
  // every VLOG of level 0 or above.
  return negated >= 0 ? negated : -1;
}

const VerboseModuleTable* GetVerboseModuleTableForTesting() { return g_vlog_table.load(); }

void InitVerboseLoggingFromCommandLine() {
  const base::CommandLine* command_line = base::CommandLine::CurrentIfInitialized();
  if (!command_line || !(command_line->HasSwitch("v") || command_line->HasSwitch("vmodule"))) return;
  // Installed once for the life of the process; a later table is discarded.
  auto table = std::make_unique<VerboseModuleTable>(command_line->GetSwitchValueAscii("v"),
                                                    command_line->GetSwitchValueAscii("vmodule"), &g_min_log_level);
  VerboseModuleTable* expected = nullptr;
  // The unique_ptr gives up ownership only when the exchange succeeds; a losing table is freed at
  // scope end, though its "v" value has already been stored.
  if (g_vlog_table.compare_exchange_strong(expected, table.get(), std::memory_order_acq_rel)) table.release();
}

bool ConfigureLogging(const LogSettings& settings) {
  InitVerboseLoggingFromCommandLine();

  g_logging_destination.store(settings.logging_dest);
  if (!(settings.logging_dest & LOG_TO_FILE)) {
    // A process that moves its log elsewhere (the crash handler) must not keep the file open.
    absl::MutexLock lock(&g_log_file_lock);
    CloseLogFileUnlocked();
    return true;
  }

  // Checked before taking the file lock: a failed check writes a message, which takes it too.
  if (settings.log_file) {
    CHECK(settings.log_file_path.empty());
  } else {
    CHECK(!settings.log_file_path.empty()) << "LOG_TO_FILE set but no log_file_path!";
  }

  absl::MutexLock lock(&g_log_file_lock);
  CloseLogFileUnlocked();
  if (settings.log_file) {
    g_log_file = settings.log_file;
    return true;
  }
  if (!g_log_file_name) g_log_file_name = new std::wstring();
  *g_log_file_name = settings.log_file_path;
  // The delete happens before the file is opened, so DELETE_OLD_LOG_FILE starts a fresh file; a
  // failed delete, as for a missing file, is ignored.
  if (settings.delete_old == DELETE_OLD_LOG_FILE) ::DeleteFileW(g_log_file_name->c_str());
  return InitializeLogFileHandle();
}

ScopedLogAssertHandler::ScopedLogAssertHandler(LogAssertHandler handler)
    : previous_(g_log_assert_handler.exchange(handler)) {}
ScopedLogAssertHandler::~ScopedLogAssertHandler() { g_log_assert_handler.store(previous_); }

std::string SystemErrorCodeToString(DWORD error_code) {
  base::win::ScopedLocalFree<wchar_t*> buffer;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      error_code, 0, reinterpret_cast<wchar_t*>(buffer.Receive()), 0, nullptr);
  if (length == 0) {
    // On failure the first code shown is the formatting call's own error, followed by the code
    // that was asked about.
    return absl::StrFormat("Error (0x%lX) while retrieving error. (0x%lX)", ::GetLastError(), error_code);
  }
  const std::string text = base::WideToUTF8(std::wstring_view(buffer.get(), length));
  buffer.Reset();

  // Runs of white space that hold a line break vanish; other runs become one space.
  std::string collapsed;
  for (size_t i = 0; i < text.size();) {
    if (!isspace(static_cast<unsigned char>(text[i]))) {
      collapsed.push_back(text[i++]);
      continue;
    }
    bool line_break = false;
    const size_t run_start = i;
    for (; i < text.size() && isspace(static_cast<unsigned char>(text[i])); ++i) {
      line_break |= text[i] == '\n' || text[i] == '\r';
    }
    // Runs at the very start or end are dropped too, so "A  B.\r\n" becomes "A B.".
    if (!line_break && run_start != 0 && i != text.size()) collapsed.push_back(' ');
  }
  return absl::StrFormat("%s (0x%lX)", collapsed, error_code);
}

// --- LogMessage ---------------------------------------------------------------------------------

LogMessage::LogMessage(const char* file, int line, LogSeverity severity)
    : file_(file), line_(line), severity_(severity), saved_errno_(errno), saved_last_error_(::GetLastError()) {
  // errno and the last error are captured before this work can change them, and both are put back
  // after the message is written, so logging leaves the caller's error state untouched.
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  char severity_buffer[24];
  stream_ << absl::StrFormat("[%02u%02u/%02u%02u%02u.%03u:%s:%s:%d] ", now.wMonth, now.wDay, now.wHour,
                             now.wMinute, now.wSecond, now.wMilliseconds,
                             SeverityName(severity, severity_buffer), TrimSourcePath(file), line);
  message_start_ = static_cast<size_t>(stream_.tellp());
}

LogMessage::LogMessage(const char* file, int line, const char* condition)
    : LogMessage(file, line, LOGGING_FATAL) {
  stream_ << "Check failed: " << condition << ". ";
}

LogMessage::~LogMessage() {
  Flush();
  // After a Win32ErrorLogMessage destructor has flushed with its error text, this Flush does
  // nothing; a FATAL message crashes only once it has been written everywhere.
  if (severity_ == LOGGING_FATAL) ImmediateCrash();
  errno = saved_errno_;
  ::SetLastError(saved_last_error_);
}

void LogMessage::Flush() {
  if (flushed_) return;
  flushed_ = true;
  stream_ << '\n';
  const std::string line = stream_.str();
  const std::string_view message = std::string_view(line).substr(message_start_);
  // No trace-event facility is wired into this build; "LogMessage" events have no receiver.

  const uint32_t destination = g_logging_destination.load();
  if (destination & LOG_TO_SYSTEM_DEBUG_LOG) ::OutputDebugStringA(line.c_str());
  // Standard error also gets ERROR and FATAL whenever the destination has no bit besides
  // LOG_TO_FILE: the default LOG_TO_FILE and LOG_NONE qualify, debugger-only output does not.
  if ((destination & LOG_TO_STDERR) ||
      (severity_ >= LOGGING_ERROR && (destination & ~static_cast<uint32_t>(LOG_TO_FILE)) == 0)) {
    WriteToStderr(line);
  }
  if (destination & LOG_TO_FILE) {
    HANDLE file = nullptr;
    {
      // The lock covers only finding or lazily opening the handle; the write itself happens
      // outside it.
      absl::MutexLock lock(&g_log_file_lock);
      if (InitializeLogFileHandle()) file = g_log_file;
    }
    if (file) {
      DWORD written = 0;
      ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    }
  }

  if (severity_ == LOGGING_FATAL) {
    AliasFatalMessage(line);
    // Only the most recently installed handler runs, after every destination has been written and
    // before the destructor crashes.
    if (LogAssertHandler handler = g_log_assert_handler.load()) handler(file_, line_, message);
  }
  errno = saved_errno_;
  ::SetLastError(saved_last_error_);
}

Win32ErrorLogMessage::Win32ErrorLogMessage(const char* file, int line, LogSeverity severity, DWORD error)
    : LogMessage(file, line, severity), error_(error) {}

Win32ErrorLogMessage::~Win32ErrorLogMessage() {
  // Runs before the base destructor, so the error text is appended and flushed first.
  stream_ << ": " << SystemErrorCodeToString(error_);
  Flush();
}

[[noreturn]] void ImmediateCrash() {
  // An illegal-instruction fault rather than exit(): the unhandled-exception machinery sees it.
  __builtin_trap();
}

}  // namespace logging
