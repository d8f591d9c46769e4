/*
 * Pure functions and the verbose table are tested directly, and log lines written to a temporary
 * file are parsed back with a regular expression. Behaviour that rests on once-only process state,
 * the default debug.log, command-line switches and crashing checks, runs in a separate log_child
 * process per scenario, judged by its exit code, standard error and the files it leaves.
 */
#include "base/logging.h"

#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <string>

#include "base/strings/utf.h"
#include "testing/temp_dir.h"
#include "testing/test_process.h"

namespace logging {
namespace {

using testing_support::ReadFileToString;

size_t CountOf(const std::string& text, const std::string& needle) {
  size_t count = 0;
  // Overlapping occurrences count, since each search resumes one character after the last hit.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

TEST(LoggingPatternTest, MatchVlogPattern) {
  const struct {
    const char* target;
    const char* pattern;
    bool match;
  } cases[] = {
      {"main_dll_loader", "main_dll*", true},
      {"main_dll", "main_dll*", true},
      {"other_main_dll", "main_dll*", false},
      {"abc", "a?c", true},
      {"ac", "a?c", false},
      {"abc", "ABC", false},
      {"abc", "ab", false},
      {"", "*", true},
      {"", "", true},
      {"x", "", false},
      {"../../ostrel/app/x.cc", "*/app/*", true},
      {"..\\..\\ostrel\\app\\x.cc", "*/app/*", true},
      {"../../ostrel/app/x.cc", "*\\app\\*", true},
      {"../../ostrel/apps/x.cc", "*/app/*", false},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*c", false},
      {"mississippi", "m*iss*ppi", true},
  };
  // The cases cover case sensitivity, either separator matching the other, "apps" not matching
  // "/app/", and a pattern that would take exponential time if every star were retried but fails
  // quickly here.
  for (const auto& c : cases) {
    EXPECT_EQ(MatchVlogPattern(c.target, c.pattern), c.match) << c.target << " ~ " << c.pattern;
  }
}

TEST(LoggingPatternTest, ModuleNameOf) {
  // Only the last dot and a trailing "-inl" are removed, and a dot in a directory name is ignored.
  EXPECT_EQ(ModuleNameOf("../../base/foo-inl.h"), "foo");
  EXPECT_EQ(ModuleNameOf("..\\..\\ostrel\\app\\main_dll_loader.cc"), "main_dll_loader");
  EXPECT_EQ(ModuleNameOf("a.b.cc"), "a.b");
  EXPECT_EQ(ModuleNameOf("noext"), "noext");
  EXPECT_EQ(ModuleNameOf("dir.d/file"), "file");
}

TEST(VerboseModuleTableTest, LevelsFromVAndVmodule) {
  std::atomic<LogSeverity> min_level{0};
  // "bad" has no "=" yet still yields an entry at level 0, making three; the second holds a slash
  // and so matches whole paths.
  const VerboseModuleTable table("", "main_dll*=1,*/app/*=3,bad", &min_level);
  ASSERT_EQ(table.entries().size(), 3u);
  EXPECT_EQ(table.entries()[0].target, VerboseModuleTable::MatchTarget::kModule);
  EXPECT_EQ(table.entries()[1].target, VerboseModuleTable::MatchTarget::kFile);
  EXPECT_EQ(table.GetVerboseLevel("../../base/main_dll_loader.cc"), 1);
  EXPECT_EQ(table.GetVerboseLevel("../../ostrel/app/main_dll_loader.cc"), 1);  // first match wins
  EXPECT_EQ(table.GetVerboseLevel("..\\..\\ostrel\\app\\x.cc"), 3);
  // No entry matches, so the level falls back to the negated minimum, 0.
  EXPECT_EQ(table.GetVerboseLevel("../../base/other.cc"), 0);
  EXPECT_EQ(min_level.load(), 0);

  const VerboseModuleTable with_v("2", "", &min_level);
  // "v=2" writes -2 into the minimum it was given, and the fallback level becomes 2.
  EXPECT_EQ(min_level.load(), -2);
  EXPECT_EQ(with_v.GetVerboseLevel("../../base/anything.cc"), 2);

  std::atomic<LogSeverity> untouched{0};
  const VerboseModuleTable bad_v("two", "", &untouched);
  EXPECT_EQ(untouched.load(), 0);

  // The lowest integer asks for the quietest setting; negating it must not make it the loudest.
  const VerboseModuleTable lowest("-2147483648", "", &min_level);
  // The stored minimum is the highest int32, whose negation, -2147483647, is the fallback level.
  EXPECT_EQ(min_level.load(), std::numeric_limits<int32_t>::max());
  EXPECT_LT(lowest.GetVerboseLevel("../../base/anything.cc"), 0);
  const VerboseModuleTable highest("2147483647", "", &min_level);
  EXPECT_EQ(min_level.load(), -std::numeric_limits<int32_t>::max());
  EXPECT_EQ(highest.GetVerboseLevel("../../base/anything.cc"), std::numeric_limits<int32_t>::max());
}

TEST(LoggingTest, VerboseLevelWithoutTableFollowsMinimumSeverity) {
  // A table, once installed, would override the minimum-severity fallback, so none may exist in
  // this test process.
  ASSERT_EQ(GetVerboseModuleTableForTesting(), nullptr);
  const LogSeverity saved = GetMinLogLevel();
  SetMinLogLevel(0);
  EXPECT_EQ(VerboseLevelFor(__FILE__), 0);
  EXPECT_FALSE(VLOG_IS_ON(1));
  SetMinLogLevel(-2);
  EXPECT_EQ(VerboseLevelFor(__FILE__), 2);
  EXPECT_TRUE(VLOG_IS_ON(2));
  EXPECT_FALSE(VLOG_IS_ON(3));
  SetMinLogLevel(2);
  // A minimum of ERROR gives -1 rather than -2, because the fallback without a table clamps at -1.
  EXPECT_EQ(VerboseLevelFor(__FILE__), -1);
  EXPECT_FALSE(ShouldLog(LOGGING_WARNING));
  EXPECT_TRUE(ShouldLog(LOGGING_ERROR));
  SetMinLogLevel(std::numeric_limits<int32_t>::min());
  EXPECT_EQ(VerboseLevelFor(__FILE__), std::numeric_limits<int32_t>::max());
  SetMinLogLevel(saved);
}

TEST(LoggingTest, LinePrefixSeveritiesAndLastErrorKept) {
  testing_support::ScopedTempDir dir;
  LogSettings settings;
  settings.logging_dest = LOG_TO_FILE;
  settings.log_file_path = dir.Append(L"prefix.log");
  // Sends this process's log to a file in the temporary directory so that its lines can be read
  // back.
  ASSERT_TRUE(ConfigureLogging(settings));

  ::SetLastError(1234);
  errno = 33;
  LOG(WARNING) << "hello " << 42;
  EXPECT_EQ(::GetLastError(), 1234u);
  EXPECT_EQ(errno, 33);
  // LogMessage objects made directly skip ShouldLog, so severity -3 is written though below the
  // minimum, and 9, above FATAL, is written as UNKNOWN without crashing.
  LogMessage(__FILE__, 7, -3).stream() << "deep";
  LogMessage(__FILE__, 8, 9).stream() << "odd";
  ::SetLastError(ERROR_ACCESS_DENIED);
  // ERROR_ACCESS_DENIED is 5, so the line must end with " (0x5)", and PLOG must leave the last
  // error as it found it.
  PLOG(ERROR) << "opening";
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  const std::string text = ReadFileToString(settings.log_file_path);
  const std::regex line(R"(\[\d{4}/\d{6}\.\d{3}:([A-Z0-9]+):base/logging_test\.cc:(\d+)\] (.*))");
  std::vector<std::string> severities, messages;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::smatch m;
    const std::string one = text.substr(start, end - start);
    ASSERT_TRUE(std::regex_match(one, m, line)) << one;
    severities.push_back(m[1]);
    messages.push_back(m[3]);
  }
  EXPECT_EQ(start, text.size()) << "every line ends with a newline";
  EXPECT_EQ(severities, (std::vector<std::string>{"WARNING", "VERBOSE3", "UNKNOWN", "ERROR"}));
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0], "hello 42");
  EXPECT_EQ(messages[3].rfind("opening: ", 0), 0u) << messages[3];
  EXPECT_NE(messages[3].find(" (0x5)"), std::string::npos) << messages[3];
}

TEST(LoggingTest, SystemErrorText) {
  const std::string known = SystemErrorCodeToString(ERROR_FILE_NOT_FOUND);
  // Code 2 has a system message, which must end in " (0x2)" with line breaks, tabs, doubled and
  // leading spaces gone.
  EXPECT_TRUE(known.size() > 6 && known.substr(known.size() - 6) == " (0x2)") << known;
  EXPECT_EQ(known.find_first_of("\r\n\t"), std::string::npos) << known;
  EXPECT_EQ(known.find("  "), std::string::npos) << known;
  EXPECT_NE(known.front(), ' ');

  // A code without system text makes FormatMessageW fail, giving the fallback string with both
  // codes.
  const std::string unknown = SystemErrorCodeToString(0x2345ABCD);
  EXPECT_TRUE(std::regex_match(unknown, std::regex(R"(Error \(0x[0-9A-F]+\) while retrieving error\. \(0x2345ABCD\))")))
      << unknown;
}

// The log_child program runs each scenario in a process of its own, from a private copy, so
// that the "debug.log" it writes beside itself belongs to the test.
class LoggingChildTest : public ::testing::Test {
 protected:
  DWORD Run(const std::wstring& arguments) {
    testing_support::LaunchOptions options;
    options.current_directory = dir_.path();
    options.stderr_path = dir_.Append(L"stderr.txt");
    const std::wstring program = testing_support::CopyProgramTo(L"log_child.exe", dir_.path());
    const DWORD code = testing_support::RunToExit(L"\"" + program + L"\" " + arguments, options);
    // Standard error is in the C runtime's text mode, which writes line ends as CR LF.
    stderr_ = std::regex_replace(ReadFileToString(options.stderr_path), std::regex("\r\n"), "\n");
    return code;
  }
  std::string DebugLog() { return ReadFileToString(dir_.Append(L"debug.log")); }

  testing_support::ScopedTempDir dir_;
  std::string stderr_;
};

TEST_F(LoggingChildTest, DefaultsWriteDebugLogBesideTheProgramAndErrorsToStderr) {
  // Under default settings an ERROR also reaches standard error, while INFO does not.
  ASSERT_EQ(Run(L"error"), 0u);
  EXPECT_EQ(CountOf(stderr_, ":ERROR:testing/programs/log_child.cc:"), 1u) << stderr_;
  EXPECT_EQ(CountOf(stderr_, "child info message"), 0u) << stderr_;
  // The second run appends to the same debug.log, so each message appears twice.
  ASSERT_EQ(Run(L"error"), 0u);
  const std::string log = DebugLog();
  EXPECT_EQ(CountOf(log, "] child error message\n"), 2u) << log;
  EXPECT_EQ(CountOf(log, ":INFO:"), 2u) << log;
}

TEST_F(LoggingChildTest, DebuggerOutputOnlyWritesNowhereElse) {
  ASSERT_EQ(Run(L"debugger-only"), 0u);
  // With only debugger output nothing reaches standard error, and since the file opens only for a
  // message bound for it, no debug.log exists.
  EXPECT_EQ(stderr_, "");
  EXPECT_EQ(::GetFileAttributesW(dir_.Append(L"debug.log").c_str()), INVALID_FILE_ATTRIBUTES);
}

// The file opened by an earlier message is closed when the process moves its log elsewhere: the
// child can then delete it, which the open handle's sharing would refuse.
TEST_F(LoggingChildTest, MovingTheLogAwayFromTheFileClosesIt) {
  ASSERT_EQ(Run(L"file-then-debugger"), 0u) << stderr_;
  EXPECT_EQ(::GetFileAttributesW(dir_.Append(L"debug.log").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(LoggingChildTest, NamedLogFileIsDeletedOrAppended) {
  const std::wstring path = dir_.Append(L"named.log");
  ASSERT_TRUE(testing_support::WriteStringToFile(path, "old contents\n"));
  // "append" keeps the old contents at the start of the file.
  ASSERT_EQ(Run(L"log-file \"" + path + L"\" append"), 0u);
  std::string text = ReadFileToString(path);
  EXPECT_EQ(text.rfind("old contents\n", 0), 0u) << text;
  EXPECT_EQ(CountOf(text, "to the named file"), 1u);

  // "delete" removes the old file before it is reopened, so only the new line remains.
  ASSERT_EQ(Run(L"log-file \"" + path + L"\" delete"), 0u);
  text = ReadFileToString(path);
  EXPECT_EQ(text.find("old contents"), std::string::npos) << text;
  EXPECT_EQ(CountOf(text, "to the named file"), 1u);
  // A named file replaces the default one.
  EXPECT_EQ(::GetFileAttributesW(dir_.Append(L"debug.log").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(LoggingChildTest, VerboseSwitches) {
  const struct {
    const wchar_t* switches;
    const char* expected;  // which of the three verbose messages appear
  } cases[] = {
      {L"", "---"},
      {L"--v=2", "12-"},
      {L"--vmodule=log_child=1", "1--"},
      {L"--vmodule=log_chi*=2,log_child=3", "12-"},
      {L"--vmodule=*/programs/*=3", "123"},
      {L"--vmodule=other=3 --v=1", "1--"},
      {L"--vmodule=LOG_CHILD=3", "---"},
  };
  // Each case gets a fresh file; the first two messages must also carry their VERBOSE tag, and the
  // third needs level 3. The cases show case-sensitive matching, the first matching entry winning,
  // and "v" applying where no entry matches.
  for (const auto& c : cases) {
    const std::wstring log = dir_.Append(L"verbose.log");
    ::DeleteFileW(log.c_str());
    ASSERT_EQ(Run(std::wstring(c.switches) + L" verbose \"" + log + L"\""), 0u);
    const std::string text = ReadFileToString(log);
    std::string seen;
    seen += CountOf(text, ":VERBOSE1:") && CountOf(text, "verbose one") ? '1' : '-';
    seen += CountOf(text, ":VERBOSE2:") && CountOf(text, "verbose two") ? '2' : '-';
    seen += CountOf(text, "verbose three") ? '3' : '-';
    EXPECT_EQ(seen, c.expected) << base::WideToUTF8(c.switches) << "\n" << text;
  }
}

TEST_F(LoggingChildTest, FailedCheckCrashesAfterLoggingAndCallsTheLatestHandler) {
  const DWORD code = Run(L"check");
  // A failed CHECK ends with the illegal-instruction exception raised by the trap, not a normal
  // exit code.
  EXPECT_EQ(code, static_cast<DWORD>(EXCEPTION_ILLEGAL_INSTRUCTION));
  const std::string expected = "Check failed: answer == 42. the answer was 41\n";
  EXPECT_NE(stderr_.find(":FATAL:testing/programs/log_child.cc:"), std::string::npos) << stderr_;
  // The full line with its prefix reaches standard error, since FATAL counts as at least ERROR
  // under the default destination.
  EXPECT_NE(stderr_.find("] " + expected), std::string::npos) << stderr_;
  // The handler gets the message without its prefix but with its newline; "outer handler" must be
  // absent because only the latest handler runs.
  EXPECT_NE(stderr_.find("assert handler: " + expected), std::string::npos) << stderr_;
  EXPECT_EQ(stderr_.find("outer handler"), std::string::npos) << stderr_;
  EXPECT_NE(DebugLog().find(expected), std::string::npos);
}

TEST_F(LoggingChildTest, FileDestinationWithoutPathIsFatal) {
  // The CHECK in ConfigureLogging fires before the file lock is taken, so writing the fatal
  // message, which takes that lock, can proceed.
  EXPECT_EQ(Run(L"file-without-path"), static_cast<DWORD>(EXCEPTION_ILLEGAL_INSTRUCTION));
  EXPECT_NE(stderr_.find("Check failed: !settings.log_file_path.empty(). LOG_TO_FILE set but no log_file_path!"),
            std::string::npos)
      << stderr_;
}

}  // namespace
}  // namespace logging
