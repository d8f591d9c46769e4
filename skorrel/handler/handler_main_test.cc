#include "skorrel/handler/handler_main.h"

#include <windows.h>
#include <winternl.h>
#include <psapi.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "base/metrics/histogram.h"
#include "base/strings/utf.h"
#include "skorrel/client/crash_report_database.h"
#include "skorrel/client/skorrel_info.h"
#include "skorrel/handler/handler_metrics.h"
#include "skorrel/util/random_bytes.h"
#include "skorrel/util/registration_protocol_win.h"
#include "testing/temp_dir.h"
#include "testing/test_process.h"

namespace skorrel {
namespace {

using testing_support::BinPath;
using testing_support::ChildProcess;
using testing_support::LaunchOptions;
using testing_support::ReadFileToString;
using testing_support::ScopedTempDir;

// ---------------------------------------------------------------------------------------------
// Options, parsed in this process.

class HandlerOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_path_ = temp_.Append(L"handler.log");
    logging::LogSettings settings;
    settings.logging_dest = logging::LOG_TO_FILE;
    settings.log_file_path = log_path_;
    ASSERT_TRUE(logging::ConfigureLogging(settings));
  }

  OptionsOutcome Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "C:\\dir\\handler.exe");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return ParseHandlerOptions(static_cast<int>(args.size()), argv.data(), &options_);
  }
  std::string Log() { return ReadFileToString(log_path_); }

  ScopedTempDir temp_;
  std::wstring log_path_;
  HandlerOptions options_;
};

TEST_F(HandlerOptionsTest, FillsEveryField) {
  ASSERT_EQ(Parse({"--database=C:\\db", "--pipe-name=\\\\.\\pipe\\p", "--url=https://u/", "--metrics-dir=C:\\m",
                   "--annotation=a=b=c", "--annotation=x=", "--monitor-self-annotation=k=v", "--attachment=C:\\a1",
                   "--attachment=C:\\a2", "--monitor-self", "--monitor-self-argument=--x",
                   "--monitor-self-argument=--y", "--no-identify-client-via-url", "--no-periodic-tasks",
                   "--no-rate-limit", "--no-upload-gzip"}),
            OptionsOutcome::kRun);
  EXPECT_EQ(options_.database, L"C:\\db");
  EXPECT_EQ(options_.pipe_name, "\\\\.\\pipe\\p");
  EXPECT_EQ(options_.url, "https://u/");
  EXPECT_EQ(options_.metrics_dir, L"C:\\m");
  EXPECT_EQ(options_.annotations, (std::map<std::string, std::string>{{"a", "b=c"}, {"x", ""}}));
  EXPECT_EQ(options_.monitor_self_annotations, (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(options_.attachments, (std::vector<std::wstring>{L"C:\\a1", L"C:\\a2"}));
  EXPECT_EQ(options_.monitor_self_arguments, (std::vector<std::string>{"--x", "--y"}));
  EXPECT_TRUE(options_.monitor_self);
  EXPECT_FALSE(options_.identify_client_via_url);
  EXPECT_FALSE(options_.periodic_tasks);
  EXPECT_FALSE(options_.rate_limit);
  EXPECT_FALSE(options_.upload_gzip);
  EXPECT_FALSE(options_.initial_client_data.IsValid());
}

TEST_F(HandlerOptionsTest, DefaultsAndInitialClientData) {
  ASSERT_EQ(Parse({"--database=D", "--initial-client-data=0x10,0x11,0x12,0x13,0x14,0x1000,0x2000,0"}),
            OptionsOutcome::kRun);
  EXPECT_TRUE(options_.initial_client_data.IsValid());
  EXPECT_TRUE(options_.identify_client_via_url);
  EXPECT_FALSE(options_.monitor_self);
  EXPECT_TRUE(options_.periodic_tasks);
  EXPECT_TRUE(options_.rate_limit);
  EXPECT_TRUE(options_.upload_gzip);
}

TEST_F(HandlerOptionsTest, DuplicateKeyKeepsTheLaterValueAndWarns) {
  ASSERT_EQ(Parse({"--pipe-name=\\\\.\\pipe\\p", "--database=D", "--annotation=k=1", "--annotation=k=2",
                   "--monitor-self-annotation=m=old", "--monitor-self-annotation=m=new"}),
            OptionsOutcome::kRun);
  EXPECT_EQ(options_.annotations.at("k"), "2");
  EXPECT_EQ(options_.monitor_self_annotations.at("m"), "new");
  const std::string log = Log();
  EXPECT_NE(log.find("--annotation has duplicate key k, discarding value 1"), std::string::npos) << log;
  EXPECT_NE(log.find("--monitor-self-annotation has duplicate key m, discarding value old"), std::string::npos)
      << log;
}

TEST_F(HandlerOptionsTest, KeyValueWithoutEqualsFails) {
  for (const char* option : {"--annotation", "--monitor-self-annotation"}) {
    HandlerOptions fresh;
    options_ = fresh;
    EXPECT_EQ(Parse({"--pipe-name=\\\\.\\pipe\\p", "--database=D", std::string(option) + "=novalue"}),
              OptionsOutcome::kExitFailure);
    EXPECT_NE(Log().find(std::string(option) + " requires KEY=VALUE"), std::string::npos) << option;
  }
}

TEST_F(HandlerOptionsTest, PosixlyCorrectStopsAtTheFirstStrayArgument) {
  // Permuted, the stray argument alone is wrong; in order, the options after it are never seen.
  EXPECT_EQ(Parse({"stray", "--pipe-name=\\\\.\\pipe\\p", "--database=D"}), OptionsOutcome::kExitFailure);
  EXPECT_EQ(options_.pipe_name, "\\\\.\\pipe\\p");
  options_ = HandlerOptions();
  ASSERT_TRUE(::SetEnvironmentVariableW(L"POSIXLY_CORRECT", L"1"));
  EXPECT_EQ(Parse({"stray", "--pipe-name=\\\\.\\pipe\\p", "--database=D"}), OptionsOutcome::kExitFailure);
  ::SetEnvironmentVariableW(L"POSIXLY_CORRECT", nullptr);
  EXPECT_EQ(options_.pipe_name, "");
}

// ---------------------------------------------------------------------------------------------
// Lifetime milestones. Every test runs in a process of its own, so the once-only flag is fresh.

TEST(HandlerLifetime, OnlyTheFirstExitMilestoneIsRecorded) {
  std::atomic<int> recorded{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&recorded, i] {
      if (RecordExitMilestone(i % 2 ? LifetimeMilestone::kTerminated : LifetimeMilestone::kCrashed)) ++recorded;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(recorded, 1);
  EXPECT_EQ(GetLifetimeMilestoneCountForTesting(LifetimeMilestone::kTerminated) +
                GetLifetimeMilestoneCountForTesting(LifetimeMilestone::kCrashed),
            1);
  EXPECT_FALSE(RecordExitMilestone(LifetimeMilestone::kExitedNormally));
  // The start is not an exit and is never guarded.
  RecordStartedMilestone();
  RecordStartedMilestone();
  EXPECT_EQ(GetLifetimeMilestoneCountForTesting(LifetimeMilestone::kStarted), 2);
}

TEST(HandlerLifetime, HelpRecordsExitedEarly) {
  char program[] = "handler.exe";
  char help[] = "--help";
  char* argv[] = {program, help, nullptr};
  EXPECT_EQ(RunHandler(2, argv, nullptr), 0);
  EXPECT_EQ(GetLifetimeMilestoneCountForTesting(LifetimeMilestone::kExitedEarly), 1);
  EXPECT_EQ(GetLifetimeMilestoneCountForTesting(LifetimeMilestone::kStarted), 0);
  const base::metrics::Histogram* histogram =
      base::metrics::HistogramRegistry::Get()->Find("Skorrel.HandlerLifetimeMilestone");
  ASSERT_NE(histogram, nullptr);
  EXPECT_EQ(histogram->CountFor(2), 1);
  EXPECT_EQ(histogram->TotalCount(), 1);
  EXPECT_EQ(histogram->BucketCounts().size(), 7u);
}

TEST(HandlerLifetime, BadOptionsRecordFailed) {
  char program[] = "handler.exe";
  char pipe[] = "--pipe-name=x";
  char* argv[] = {program, pipe, nullptr};
  EXPECT_EQ(RunHandler(2, argv, nullptr), 1);
  EXPECT_EQ(GetLifetimeMilestoneCountForTesting(LifetimeMilestone::kFailed), 1);
}

// The handler run in this process, started with initial client data for a sleeping child.
class InProcessHandler {
 public:
  // Returns once the handler serves the client's pipe.
  void Start(const ScopedTempDir& temp) {
    uint64_t suffix;
    RandomBytes(&suffix, sizeof(suffix));
    const std::wstring pipe_name = L"\\\\.\\pipe\\skorrel_lifetime_test_" + std::to_wstring(suffix);
    base::win::ScopedHandle pipe = CreatePipeInstance(pipe_name, true);
    ASSERT_TRUE(pipe.is_valid());
    ASSERT_TRUE(client_.Start(L"\"" + BinPath(L"skorrel_test_client.exe") + L"\" sleep"));
    HANDLE process = nullptr;
    ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), client_.process(), ::GetCurrentProcess(), &process, 0,
                                  FALSE, DUPLICATE_SAME_ACCESS));
    const InitialClientData data(::CreateEventW(nullptr, FALSE, FALSE, nullptr),
                                 ::CreateEventW(nullptr, FALSE, FALSE, nullptr),
                                 ::CreateEventW(nullptr, FALSE, FALSE, nullptr), pipe.Take(), process, 0x1000,
                                 0x2000, 0);
    args_ = {"handler.exe", "--database=" + base::WideToUTF8(temp.Append(L"db")),
             "--initial-client-data=" + data.StringRepresentation(), "--monitor-self-annotation=role=watched",
             "--no-periodic-tasks"};
    for (std::string& arg : args_) argv_.push_back(arg.data());
    argv_.push_back(nullptr);

    thread_ = std::thread([this] { result_ = RunHandler(static_cast<int>(args_.size()), argv_.data(), nullptr); });
    PipeMessage ping = {};
    ping.type = static_cast<uint32_t>(MessageType::kPing);
    PipeReply reply;
    bool answered = false;
    for (int i = 0; i < 1500 && !answered; ++i) {
      answered = SendToHandlerServer(pipe_name, ping, &reply);
      if (!answered) ::Sleep(20);
    }
    ASSERT_TRUE(answered);
  }

  // Ends the client, which stops the handler; returns the handler's result.
  int Stop() {
    client_.Terminate();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  ~InProcessHandler() { Stop(); }

 private:
  ChildProcess client_;
  std::vector<std::string> args_;
  std::vector<char*> argv_;
  std::atomic<int> result_{-1};
  std::thread thread_;
};

// The whole start-up and shut-down in this process, with a client of its own that ends.
TEST(HandlerLifetime, RunsUntilItsInitialClientEndsThenExitsNormally) {
  ScopedTempDir temp;
  InProcessHandler handler;
  ASSERT_NO_FATAL_FAILURE(handler.Start(temp));
  EXPECT_EQ(GetLifetimeMilestoneCountForTesting(LifetimeMilestone::kStarted), 1);
  const auto* annotations = reinterpret_cast<const SimpleStringDictionary*>(GetSkorrelInfo()->simple_annotations);
  ASSERT_NE(annotations, nullptr);
  EXPECT_STREQ(annotations->GetValueForKey("role"), "watched");
  // The database was opened, and made.
  EXPECT_NE(::GetFileAttributesW(temp.Append(L"db\\reports").c_str()), INVALID_FILE_ATTRIBUTES);

  EXPECT_EQ(handler.Stop(), 0);
  EXPECT_EQ(GetLifetimeMilestoneCountForTesting(LifetimeMilestone::kExitedNormally), 1);
}

// The end of the session is the handler's end as far as its lifetime goes, even though it goes
// on serving until the system ends it.
TEST(HandlerLifetime, SessionEndRecordsTerminatedAndNoLaterExit) {
  ScopedTempDir temp;
  InProcessHandler handler;
  ASSERT_NO_FATAL_FAILURE(handler.Start(temp));
  HWND watcher = nullptr;
  while ((watcher = ::FindWindowExW(nullptr, watcher, L"skorrel_SessionEndWatcher", nullptr)) != nullptr) {
    DWORD pid = 0;
    ::GetWindowThreadProcessId(watcher, &pid);
    if (pid == ::GetCurrentProcessId()) break;
  }
  ASSERT_NE(watcher, nullptr);
  ::SendMessageW(watcher, WM_ENDSESSION, TRUE, 0);
  EXPECT_EQ(GetLifetimeMilestoneCountForTesting(LifetimeMilestone::kTerminated), 1);

  EXPECT_EQ(handler.Stop(), 0);
  EXPECT_EQ(GetLifetimeMilestoneCountForTesting(LifetimeMilestone::kExitedNormally), 0);
}

HANDLE g_console_event_seen = nullptr;

// Stands for the default handling, which would end the test.
BOOL WINAPI SwallowConsoleEvent(DWORD) {
  ::SetEvent(g_console_event_seen);
  return TRUE;
}

TEST(HandlerLifetime, ConsoleEventRecordsTerminatedAndPassesTheEventOn) {
  g_console_event_seen = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // A console of its own, whatever the test was started with.
  ::FreeConsole();
  ASSERT_TRUE(::AllocConsole()) << ::GetLastError();
  // Installed first, so asked last: only if the handler's own passes the event on.
  ASSERT_TRUE(::SetConsoleCtrlHandler(&SwallowConsoleEvent, TRUE));
  ScopedTempDir temp;
  InProcessHandler handler;
  ASSERT_NO_FATAL_FAILURE(handler.Start(temp));

  // Ctrl+C may have been switched off for this process by whoever started it.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << ::GetLastError();
  ASSERT_EQ(::WaitForSingleObject(g_console_event_seen, 30000), WAIT_OBJECT_0);
  EXPECT_EQ(GetLifetimeMilestoneCountForTesting(LifetimeMilestone::kTerminated), 1);

  EXPECT_EQ(handler.Stop(), 0);
  EXPECT_EQ(GetLifetimeMilestoneCountForTesting(LifetimeMilestone::kExitedNormally), 0);
}

// ---------------------------------------------------------------------------------------------
// The real handler, started as the launcher starts it.

std::wstring HandlerProgram() { return BinPath(L"harrowind.exe"); }
std::wstring Quote(const std::wstring& text) { return L"\"" + text + L"\""; }

std::wstring UniquePipeName() {
  uint64_t value;
  RandomBytes(&value, sizeof(value));
  return L"\\\\.\\pipe\\skorrel_handler_test_" + std::to_wstring(value);
}

struct Outcome {
  DWORD exit_code;
  std::string stderr_text;
};

Outcome RunHandlerProcess(const std::wstring& arguments, std::vector<std::wstring> environment = {}) {
  ScopedTempDir temp;
  LaunchOptions options;
  options.stderr_path = temp.Append(L"stderr.txt");
  options.environment = std::move(environment);
  options.current_directory = temp.path();
  const DWORD code = testing_support::RunToExit(Quote(HandlerProgram()) + L" --type=skorrel-handler " + arguments,
                                                options);
  return {code, ReadFileToString(options.stderr_path)};
}

constexpr char kProgram[] = "harrowind.exe";

std::string ExpectedHelp() {
  const std::string p = kProgram;
  return "Usage: " + p +
         " [OPTION]...\n"
         "Skorrel's exception handler server.\n"
         "\n"
         "      --annotation=KEY=VALUE  set a process annotation in each crash report\n"
         "      --attachment=FILE_PATH  attach specified file to each crash report\n"
         "                              at the time of the crash\n"
         "      --database=PATH         store the crash report database at PATH\n"
         "      --initial-client-data=HANDLE_request_crash_dump,\n"
         "                            HANDLE_request_non_crash_dump,\n"
         "                            HANDLE_non_crash_dump_completed,\n"
         "                            HANDLE_pipe,\n"
         "                            HANDLE_client_process,\n"
         "                            Address_crash_exception_information,\n"
         "                            Address_non_crash_exception_information,\n"
         "                            Address_debug_critical_section\n"
         "                              use precreated data to register initial client\n"
         "      --metrics-dir=DIR       store metrics files in DIR (only in Quellmar)\n"
         "      --monitor-self          run a second handler to catch crashes in the first\n"
         "      --monitor-self-annotation=KEY=VALUE\n"
         "                              set a module annotation in the handler\n"
         "      --monitor-self-argument=ARGUMENT\n"
         "                              provide additional arguments to the second handler\n"
         "      --no-identify-client-via-url\n"
         "                              when uploading crash report, don't add\n"
         "                              client-identifying arguments to URL\n"
         "      --no-periodic-tasks     don't scan for new reports or prune the database\n"
         "      --no-rate-limit         don't rate limit crash uploads\n"
         "      --no-upload-gzip        don't use gzip compression when uploading\n"
         "      --pipe-name=PIPE        communicate with the client over PIPE\n"
         "      --url=URL               send crash reports to this Corvane server URL,\n"
         "                              only if uploads are enabled for the database\n"
         "      --help                  display this help and exit\n"
         "      --version               output version information and exit\n"
         "\n"
         "Report " + p + " bugs to\n"
         "https://bugs.harrowind.example/new?component=Skorrel\n"
         "Skorrel home page: <https://harrowind.example/skorrel>\n";
}

TEST(HandlerProcess, HelpAndVersionTextsOnStandardError) {
  const Outcome help = RunHandlerProcess(L"--help");
  EXPECT_EQ(help.exit_code, 0u);
  EXPECT_EQ(help.stderr_text, ExpectedHelp());
  // An abbreviation, and help wins over options that would fail later.
  const Outcome abbreviated = RunHandlerProcess(L"--he --bogus");
  EXPECT_EQ(abbreviated.exit_code, 0u);
  EXPECT_EQ(abbreviated.stderr_text, ExpectedHelp());

  const Outcome version = RunHandlerProcess(L"--version");
  EXPECT_EQ(version.exit_code, 0u);
  EXPECT_EQ(version.stderr_text,
            std::string(kProgram) + " (Skorrel) 0.8.0\nCopyright 2026 The Harrowind Authors\n");
}

TEST(HandlerProcess, OptionErrorsAndChecksInTheirOrder) {
  const std::string p = kProgram;
  // The parser's own messages name the program exactly as it was started.
  const std::string full = base::WideToUTF8(HandlerProgram());
  const std::string hint = "Try '" + p + " --help' for more information.\n";
  const std::string icd = "--initial-client-data=0x10,0x11,0x12,0x13,0x14,0x1000,0x2000,0";
  struct Case {
    std::string arguments;
    std::string expected;
  };
  const Case cases[] = {
      // Incompatibility is reported even though the database is missing too.
      {icd + " --pipe-name=x", p + ": --initial-client-data and --pipe-name are incompatible\n" + hint},
      {"--database=D", p + ": --initial-client-data or --pipe-name is required\n" + hint},
      {"", p + ": --initial-client-data or --pipe-name is required\n" + hint},
      {"--pipe-name=x", p + ": --database is required\n" + hint},
      {"--pipe-name=x --database=D stray", hint},
      // After "--" even an option is a stray argument.
      {"--pipe-name=x -- --database=D", p + ": --database is required\n" + hint},
      {"--initial-client-data=1,2,3", p + ": failed to parse --initial-client-data\n" + hint},
      {"--mon", full + ": option `--mon' is ambiguous (could be `--monitor-self' or `--monitor-self-annotation')\n" +
                    hint},
      {"--bogus", full + ": invalid option -- `-b'\n" + hint},
      {"--pipe-name=x --database", full + ": argument required for option `--database'\n" + hint},
      // Logged, not printed, and without a usage hint.
      {"--pipe-name=x --database=D --annotation=novalue", ""},
      // A name the server could never create is refused here, not by a fatal check later.
      {"--pipe-name=plainname --database=D", p + ": --pipe-name must be a local pipe name: \\\\.\\pipe\\NAME\n" + hint},
      {"--pipe-name=\\\\.\\pipe\\ --database=D", p + ": --pipe-name must be a local pipe name: \\\\.\\pipe\\NAME\n" + hint},
      {"--pipe-name=\\\\server\\pipe\\x --database=D", p + ": --pipe-name must be a local pipe name: \\\\.\\pipe\\NAME\n" + hint},
  };
  for (const Case& c : cases) {
    const Outcome outcome = RunHandlerProcess(base::UTF8ToWide(c.arguments));
    EXPECT_EQ(outcome.exit_code, 1u) << c.arguments;
    EXPECT_EQ(outcome.stderr_text, c.expected) << c.arguments;
  }
}

TEST(HandlerProcess, LaunchersOwnSwitchesNeverReachTheParser) {
  // Would be stray arguments, or unknown options, if they were passed on.
  const Outcome outcome = RunHandlerProcess(L"--user-data-dir=C:\\u /prefetch:5 --version");
  EXPECT_EQ(outcome.exit_code, 0u);
  EXPECT_EQ(outcome.stderr_text.rfind(std::string(kProgram) + " (Skorrel) 0.8.0\n", 0), 0u) << outcome.stderr_text;
}

// Polls for the pipe of a handler that is starting; fails if the handler ends first.
bool WaitForPipe(const std::wstring& pipe_name, HANDLE handler) {
  for (int i = 0; i < 1500; ++i) {
    if (::WaitNamedPipeW(pipe_name.c_str(), 0) || ::GetLastError() == ERROR_SEM_TIMEOUT) return true;
    if (::WaitForSingleObject(handler, 20) == WAIT_OBJECT_0) return false;
  }
  return false;
}

bool Ping(const std::wstring& pipe_name, PipeReply* reply) {
  PipeMessage message = {};
  message.type = static_cast<uint32_t>(MessageType::kPing);
  return SendToHandlerServer(pipe_name, message, reply);
}

class HandlerWithPipeTest : public ::testing::Test {
 protected:
  void StartHandler(const std::wstring& extra = L"") {
    pipe_name_ = UniquePipeName();
    database_ = temp_.Append(L"db");
    ASSERT_TRUE(handler_.Start(Quote(HandlerProgram()) + L" --type=skorrel-handler --pipe-n=" + pipe_name_ +
                               L" --datab=" + Quote(database_) + L" " + extra));
    ASSERT_TRUE(WaitForPipe(pipe_name_, handler_.process()));
  }

  ScopedTempDir temp_;
  std::wstring pipe_name_;
  std::wstring database_;
  ChildProcess handler_;
};

TEST_F(HandlerWithPipeTest, ServesPingAndRegistrationAndSurvivesBadRequests) {
  StartHandler();
  PipeReply reply = {1, 1, 1};
  ASSERT_TRUE(Ping(pipe_name_, &reply));
  EXPECT_EQ(reply.request_crash_dump_event, 0u);
  EXPECT_EQ(reply.request_non_crash_dump_event, 0u);
  EXPECT_EQ(reply.non_crash_dump_completed_event, 0u);
  const DWORD attributes = ::GetFileAttributesW(database_.c_str());
  EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY));

  PipeMessage forged_pid = {};
  forged_pid.type = static_cast<uint32_t>(MessageType::kRegister);
  forged_pid.registration.version = 1;
  forged_pid.registration.client_process_id = handler_.pid();
  PipeMessage wrong_version = forged_pid;
  wrong_version.registration.client_process_id = ::GetCurrentProcessId();
  wrong_version.registration.version = 2;
  PipeMessage unknown = {};
  unknown.type = 3;
  PipeMessage forged_shutdown = {};
  forged_shutdown.type = static_cast<uint32_t>(MessageType::kShutdown);
  forged_shutdown.shutdown.token = 0;
  for (const PipeMessage& message : {forged_pid, wrong_version, unknown, forged_shutdown}) {
    EXPECT_FALSE(SendToHandlerServer(pipe_name_, message, &reply)) << message.type;
    EXPECT_TRUE(Ping(pipe_name_, &reply));
  }

  // A real client registers, is handed usable events, and its crash request (which points at no
  // exception record) ends it with the code that says no snapshot could be taken.
  ChildProcess client;
  ASSERT_TRUE(client.Start(Quote(BinPath(L"skorrel_test_client.exe")) + L" register " + pipe_name_ + L" crash"));
  EXPECT_EQ(client.Wait(), std::optional<DWORD>(0xFFFF7002));
  EXPECT_TRUE(Ping(pipe_name_, &reply));
  // A persistent handler outlives its clients.
  EXPECT_EQ(handler_.Wait(0), std::nullopt);
}

// Client ends that connect and never send anything, opened for overlapped reads so that the
// test can wait for the handler to drop them without hanging if it never does.
// Stops at the first connection that fails, with its error in `last_error`.
std::vector<base::win::ScopedHandle> HoldIdleConnections(const std::wstring& pipe_name, DWORD* last_error,
                                                         size_t at_most = 16) {
  std::vector<base::win::ScopedHandle> held;
  while (held.size() < at_most) {
    base::win::ScopedHandle pipe(::CreateFileW(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                               OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
    *last_error = ::GetLastError();
    if (!pipe.is_valid()) break;
    held.push_back(std::move(pipe));
  }
  return held;
}

// The error a read on a client end ends with, once the handler has let the connection go.
std::optional<DWORD> ReadErrorOnceDropped(HANDLE pipe, DWORD timeout_ms) {
  base::win::ScopedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED overlapped = {};
  overlapped.hEvent = event.get();
  uint8_t buffer[64];
  DWORD read = 0;
  if (::ReadFile(pipe, buffer, sizeof(buffer), &read, &overlapped)) return ERROR_SUCCESS;
  if (::GetLastError() != ERROR_IO_PENDING) return ::GetLastError();
  if (::WaitForSingleObject(event.get(), timeout_ms) != WAIT_OBJECT_0) {
    ::CancelIoEx(pipe, &overlapped);
    ::GetOverlappedResult(pipe, &overlapped, &read, TRUE);
    return std::nullopt;
  }
  if (::GetOverlappedResult(pipe, &overlapped, &read, FALSE)) return ERROR_SUCCESS;
  return ::GetLastError();
}

TEST_F(HandlerWithPipeTest, IdleConnectionsAreDroppedAndRegistrationGoesOn) {
  StartHandler();
  // Every instance the handler offers is taken by a connection that never sends.
  DWORD error = 0;
  std::vector<base::win::ScopedHandle> idle = HoldIdleConnections(pipe_name_, &error);
  ASSERT_EQ(error, static_cast<DWORD>(ERROR_PIPE_BUSY));
  ASSERT_GE(idle.size(), 2u);

  PipeMessage message = {};
  message.type = static_cast<uint32_t>(MessageType::kRegister);
  message.registration.version = 1;
  message.registration.client_process_id = ::GetCurrentProcessId();
  message.registration.crash_exception_information = 0x1000;
  message.registration.non_crash_exception_information = 0x2000;
  PipeReply reply = {};
  ASSERT_TRUE(SendToHandlerServer(pipe_name_, message, &reply, 60000));
  EXPECT_NE(reply.request_crash_dump_event, 0u);
  for (uint32_t value : {reply.request_crash_dump_event, reply.request_non_crash_dump_event,
                         reply.non_crash_dump_completed_event}) {
    ::CloseHandle(Uint32ToHandle(value));
  }

  for (size_t i = 0; i < idle.size(); ++i) {
    const std::optional<DWORD> error = ReadErrorOnceDropped(idle[i].get(), 60000);
    ASSERT_TRUE(error.has_value()) << "connection " << i << " was never dropped";
    EXPECT_TRUE(*error == ERROR_BROKEN_PIPE || *error == ERROR_PIPE_NOT_CONNECTED) << i << ": " << *error;
  }
  EXPECT_TRUE(Ping(pipe_name_, &reply));
}

// Processes in a kill-on-close job whose comings and goings the test can follow.
class ProcessTree {
 public:
  ProcessTree() : job_(::CreateJobObjectW(nullptr, nullptr)), port_(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1)) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits));
    JOBOBJECT_ASSOCIATE_COMPLETION_PORT association = {nullptr, port_.get()};
    ::SetInformationJobObject(job_.get(), JobObjectAssociateCompletionPortInformation, &association,
                              sizeof(association));
  }

  bool Start(std::wstring command_line) {
    STARTUPINFOW startup = {sizeof(startup)};
    PROCESS_INFORMATION info = {};
    if (!testing_support::CreateTestProcess(command_line, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &startup,
                                            &info)) {
      return false;
    }
    const bool assigned = ::AssignProcessToJobObject(job_.get(), info.hProcess);
    if (!assigned) ::TerminateProcess(info.hProcess, 1);
    ::ResumeThread(info.hThread);
    ::CloseHandle(info.hThread);
    first_.Set(info.hProcess);
    first_pid_ = info.dwProcessId;
    return assigned;
  }

  // Takes in the job's messages until `timeout_ms` passes without one, or until the job is empty.
  void Drain(DWORD timeout_ms) {
    DWORD message = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    while (!empty_ && ::GetQueuedCompletionStatus(port_.get(), &message, &key, &overlapped, timeout_ms)) {
      const DWORD pid = static_cast<DWORD>(reinterpret_cast<uintptr_t>(overlapped));
      if (message == JOB_OBJECT_MSG_NEW_PROCESS) {
        started_.insert(pid);
        handles_[pid].Set(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
      }
      if (message == JOB_OBJECT_MSG_EXIT_PROCESS || message == JOB_OBJECT_MSG_ABNORMAL_EXIT_PROCESS) {
        ended_.insert(pid);
      }
      if (message == JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO) empty_ = true;
    }
  }
  bool WaitUntilEmpty(DWORD timeout_ms) {
    Drain(timeout_ms);
    return empty_;
  }
  std::set<DWORD> Running() const {
    std::set<DWORD> running;
    for (DWORD pid : started_) {
      if (!ended_.count(pid)) running.insert(pid);
    }
    return running;
  }
  // Exit codes of the processes other than the first that have ended.
  std::vector<DWORD> OtherExitCodes() const {
    std::vector<DWORD> codes;
    for (const auto& [pid, handle] : handles_) {
      DWORD code = STILL_ACTIVE;
      if (pid != first_pid_ && handle.is_valid() && ::GetExitCodeProcess(handle.get(), &code)) codes.push_back(code);
    }
    return codes;
  }
  HANDLE first() const { return first_.get(); }
  DWORD first_pid() const { return first_pid_; }
  std::optional<DWORD> FirstExitCode(DWORD timeout_ms) {
    if (::WaitForSingleObject(first_.get(), timeout_ms) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(first_.get(), &code);
    return code;
  }

 private:
  base::win::ScopedHandle job_;
  base::win::ScopedHandle port_;
  base::win::ScopedHandle first_;
  DWORD first_pid_ = 0;
  std::set<DWORD> started_;
  std::set<DWORD> ended_;
  std::map<DWORD, base::win::ScopedHandle> handles_;
  bool empty_ = false;
};

TEST(HandlerMonitorSelf, StartsASecondHandlerThatWatchesTheFirst) {
  ScopedTempDir temp;
  const std::wstring pipe_name = UniquePipeName();
  ProcessTree tree;
  ASSERT_TRUE(tree.Start(Quote(HandlerProgram()) + L" --type=skorrel-handler --pipe-name=" + pipe_name +
                         L" --database=" + Quote(temp.Append(L"db")) +
                         L" --monitor-self --monitor-self-argument=--type=skorrel-handler"));
  // The second handler is started, and has answered its ping, before the first serves.
  ASSERT_TRUE(WaitForPipe(pipe_name, tree.first()));
  PipeReply reply;
  ASSERT_TRUE(Ping(pipe_name, &reply));
  tree.Drain(500);
  EXPECT_EQ(tree.Running().size(), 2u);
  EXPECT_TRUE(tree.Running().count(tree.first_pid()));
}

// The command line another process was started with, read out of its memory.
std::wstring CommandLineOf(DWORD pid) {
  base::win::ScopedHandle process(::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
  if (!process.is_valid()) return L"";
  PROCESS_BASIC_INFORMATION basic = {};
  if (::NtQueryInformationProcess(process.get(), ProcessBasicInformation, &basic, sizeof(basic), nullptr) != 0) {
    return L"";
  }
  PEB peb = {};
  RTL_USER_PROCESS_PARAMETERS parameters = {};
  if (!::ReadProcessMemory(process.get(), basic.PebBaseAddress, &peb, sizeof(peb), nullptr) ||
      !::ReadProcessMemory(process.get(), peb.ProcessParameters, &parameters, sizeof(parameters), nullptr)) {
    return L"";
  }
  std::wstring text(parameters.CommandLine.Length / sizeof(wchar_t), L'\0');
  if (!::ReadProcessMemory(process.get(), parameters.CommandLine.Buffer, text.data(), parameters.CommandLine.Length,
                           nullptr)) {
    return L"";
  }
  return text;
}

TEST(HandlerMonitorSelf, SecondHandlerGetsItsArgumentsAndDumpsTheFirstWhenItCrashes) {
  ScopedTempDir temp;
  const std::wstring pipe_name = UniquePipeName();
  const std::wstring database = temp.Append(L"db");
  ProcessTree tree;
  ASSERT_TRUE(tree.Start(Quote(HandlerProgram()) + L" --type=skorrel-handler --pipe-name=" + pipe_name +
                         L" --database=" + Quote(database) +
                         L" --monitor-self --monitor-self-argument=--type=skorrel-handler"
                         L" --monitor-self-annotation=b=2 --monitor-self-annotation=a=1 --annotation=p=q"
                         L" --no-rate-limit --no-upload-gzip"));
  ASSERT_TRUE(WaitForPipe(pipe_name, tree.first()));
  tree.Drain(500);
  std::set<DWORD> others = tree.Running();
  others.erase(tree.first_pid());
  ASSERT_EQ(others.size(), 1u);
  const DWORD second = *others.begin();

  // Its own arguments first, then what it inherits from the options, monitor-self annotations
  // in key order; never a periodic-task scan of the database the first handler already keeps.
  // A piece with a backslash is quoted.
  const std::wstring command_line = CommandLineOf(second);
  const std::wstring expected = L" --type=skorrel-handler --no-periodic-tasks --no-rate-limit --no-upload-gzip"
                                L" --monitor-self-annotation=a=1 --monitor-self-annotation=b=2 \"--database=" +
                                database + L"\" --annotation=p=q --initial-client-data=0x";
  EXPECT_NE(command_line.find(expected), std::wstring::npos) << base::WideToUTF8(command_line);
  EXPECT_EQ(command_line.find(L"--monitor-self "), std::wstring::npos) << base::WideToUTF8(command_line);

  // A thread of the first handler faults. Its own filter passes the crash on to the client
  // filter, and the second handler dumps it and ends it with its exception code, then has no
  // client left and stops.
  base::win::ScopedHandle thread(::CreateRemoteThread(tree.first(), nullptr, 0,
                                                      reinterpret_cast<LPTHREAD_START_ROUTINE>(0x10), nullptr, 0,
                                                      nullptr));
  ASSERT_TRUE(thread.is_valid());
  EXPECT_EQ(tree.FirstExitCode(60000), std::optional<DWORD>(EXCEPTION_ACCESS_VIOLATION));
  EXPECT_TRUE(tree.WaitUntilEmpty(60000));
  EXPECT_EQ(tree.OtherExitCodes(), std::vector<DWORD>({0}));
}

// A second handler that does not come up leaves the first with its own crash filter, not
// the client's, which would only end it with the client's code. Its filter passes the crash on
// to the launcher's fallback, which dumps the handler and ends it with the fallback's code.
TEST(HandlerMonitorSelf, FailedSecondHandlerLeavesTheFirstsOwnCrashFilter) {
  ScopedTempDir temp;
  const std::wstring pipe_name = UniquePipeName();
  ProcessTree tree;
  ASSERT_TRUE(tree.Start(Quote(HandlerProgram()) + L" --type=skorrel-handler --pipe-name=" + pipe_name +
                         L" --database=" + Quote(temp.Append(L"db")) +
                         L" --monitor-self --monitor-self-argument=--type=skorrel-handler"
                         L" --monitor-self-argument=--bogus"));
  ASSERT_TRUE(WaitForPipe(pipe_name, tree.first()));
  tree.Drain(500);
  ASSERT_EQ(tree.Running(), std::set<DWORD>({tree.first_pid()}));

  base::win::ScopedHandle thread(::CreateRemoteThread(tree.first(), nullptr, 0,
                                                      reinterpret_cast<LPTHREAD_START_ROUTINE>(0x10), nullptr, 0,
                                                      nullptr));
  ASSERT_TRUE(thread.is_valid());
  EXPECT_EQ(tree.FirstExitCode(60000), std::optional<DWORD>(0xFFFF8001));
}

// Calls raise(SIGABRT) on a new thread of `process`, through the C runtime library that this
// test and the handler share; returns false when that cannot be arranged.
bool RaiseAbortIn(HANDLE process) {
  const HMODULE local = ::GetModuleHandleW(L"msvcrt.dll");
  const auto local_raise = reinterpret_cast<uintptr_t>(::GetProcAddress(local, "raise"));
  if (!local || !local_raise) return false;
  HMODULE modules[512];
  DWORD needed = 0;
  if (!::K32EnumProcessModules(process, modules, sizeof(modules), &needed)) return false;
  for (DWORD i = 0; i < std::min<DWORD>(needed / sizeof(HMODULE), 512); ++i) {
    wchar_t name[MAX_PATH];
    if (!::K32GetModuleBaseNameW(process, modules[i], name, MAX_PATH) || _wcsicmp(name, L"msvcrt.dll") != 0) {
      continue;
    }
    const uintptr_t remote_raise =
        reinterpret_cast<uintptr_t>(modules[i]) + (local_raise - reinterpret_cast<uintptr_t>(local));
    base::win::ScopedHandle thread(::CreateRemoteThread(process, nullptr, 0,
                                                        reinterpret_cast<LPTHREAD_START_ROUTINE>(remote_raise),
                                                        reinterpret_cast<void*>(static_cast<intptr_t>(SIGABRT)), 0,
                                                        nullptr));
    return thread.is_valid();
  }
  return false;
}

// Without a second handler an abort in the first is its own: the C runtime's default ending,
// not the client's code for "crashed with no handler to dump it".
TEST(HandlerMonitorSelf, FailedSecondHandlerLeavesTheAbortHandlingAsItWas) {
  ScopedTempDir temp;
  const std::wstring pipe_name = UniquePipeName();
  ProcessTree tree;
  ASSERT_TRUE(tree.Start(Quote(HandlerProgram()) + L" --type=skorrel-handler --pipe-name=" + pipe_name +
                         L" --database=" + Quote(temp.Append(L"db")) +
                         L" --monitor-self --monitor-self-argument=--type=skorrel-handler"
                         L" --monitor-self-argument=--bogus"));
  ASSERT_TRUE(WaitForPipe(pipe_name, tree.first()));
  PipeReply reply;
  ASSERT_TRUE(Ping(pipe_name, &reply));

  ASSERT_TRUE(RaiseAbortIn(tree.first()));
  EXPECT_EQ(tree.FirstExitCode(60000), std::optional<DWORD>(3));
}

TEST(HandlerMonitorSelf, RefusesToMonitorTheMonitor) {
  ScopedTempDir temp;
  const std::wstring pipe_name = UniquePipeName();
  ProcessTree tree;
  ASSERT_TRUE(tree.Start(Quote(HandlerProgram()) + L" --type=skorrel-handler --pipe-name=" + pipe_name +
                         L" --database=" + Quote(temp.Append(L"db")) +
                         L" --monitor-self --monitor-self-argument=--type=skorrel-handler"
                         L" --monitor-self-argument=--monitor-self"));
  ASSERT_TRUE(WaitForPipe(pipe_name, tree.first()));
  PipeReply reply;
  ASSERT_TRUE(Ping(pipe_name, &reply));
  tree.Drain(500);
  EXPECT_EQ(tree.Running(), std::set<DWORD>({tree.first_pid()}));
}

// The handles of --initial-client-data, made inheritable, with a file where the pipe belongs.
TEST(HandlerInitialClientData, PipeHandleThatIsNotAPipeIsRefusedAtStart) {
  ScopedTempDir temp;
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  base::win::ScopedHandle file(::CreateFileW(temp.Append(L"not-a-pipe").c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                             &inheritable, CREATE_ALWAYS, 0, nullptr));
  ASSERT_TRUE(file.is_valid());
  std::vector<base::win::ScopedHandle> events;
  for (int i = 0; i < 3; ++i) events.emplace_back(::CreateEventW(&inheritable, FALSE, FALSE, nullptr));
  HANDLE self = nullptr;
  ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentProcess(), ::GetCurrentProcess(), &self, 0, TRUE,
                                DUPLICATE_SAME_ACCESS));
  base::win::ScopedHandle self_owner(self);
  const InitialClientData data(events[0].get(), events[1].get(), events[2].get(), file.get(), self, 0x1000, 0x2000,
                               0);

  // A job of its own: the handler inherits this process's handles, which ProcessTree does not pass.
  base::win::ScopedHandle job(::CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ASSERT_TRUE(::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits)));
  std::wstring command_line = Quote(HandlerProgram()) + L" --type=skorrel-handler --database=" +
                              Quote(temp.Append(L"db")) + L" --initial-client-data=" +
                              base::UTF8ToWide(data.StringRepresentation());
  STARTUPINFOW startup = {sizeof(startup)};
  PROCESS_INFORMATION info = {};
  ASSERT_TRUE(testing_support::CreateTestProcess(command_line, TRUE, CREATE_SUSPENDED, nullptr, nullptr, &startup,
                                                 &info));
  base::win::ScopedHandle process(info.hProcess);
  base::win::ScopedHandle thread(info.hThread);
  ASSERT_TRUE(::AssignProcessToJobObject(job.get(), process.get()));
  ::ResumeThread(thread.get());

  // Otherwise it would run, unable to serve anything, for as long as this process lives.
  ASSERT_EQ(::WaitForSingleObject(process.get(), 60000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(::GetExitCodeProcess(process.get(), &code));
  EXPECT_EQ(code, 1u);
  // Nothing was started on the way out.
  EXPECT_EQ(::GetFileAttributesW(temp.Append(L"db").c_str()), INVALID_FILE_ATTRIBUTES);
}

// ---------------------------------------------------------------------------------------------
// A process that starts its own handler with the client.

class ClientStartedHandlerTest : public ::testing::Test {
 protected:
  std::wstring ClientCommand(const std::wstring& mode, const std::wstring& handler = HandlerProgram()) {
    return Quote(BinPath(L"skorrel_client_program.exe")) + L" " + mode + L" " + Quote(handler) + L" " +
           Quote(temp_.Append(L"db")) + L" --type=skorrel-handler";
  }
  ScopedTempDir temp_;
};

TEST_F(ClientStartedHandlerTest, HandlerStopsOnItsOwnWhenItsClientExits) {
  ProcessTree tree;
  ASSERT_TRUE(tree.Start(ClientCommand(L"exit")));
  EXPECT_EQ(tree.FirstExitCode(60000), std::optional<DWORD>(0));
  // The client and the handler it started are both gone, without anyone stopping the handler,
  // and the handler went through its orderly shutdown.
  EXPECT_TRUE(tree.WaitUntilEmpty(60000));
  EXPECT_EQ(tree.OtherExitCodes(), std::vector<DWORD>({0}));
}

// Each crash is dumped into a new report, and the client ends with its own exception code.
TEST_F(ClientStartedHandlerTest, CrashesAreDumpedAndEndWithTheirExceptionCode) {
  const struct {
    const wchar_t* mode;
    DWORD exit_code;
  } kCases[] = {
      {L"crash", EXCEPTION_ACCESS_VIOLATION},
      {L"async-crash", EXCEPTION_ACCESS_VIOLATION},
      {L"abort", 0x40000015},  // fatal application exit
      {L"heap-corruption", 0xC0000374},
      {L"two-thread-crash", EXCEPTION_ACCESS_VIOLATION},
  };
  size_t reports = 0;
  for (const auto& c : kCases) {
    const std::string mode = base::WideToUTF8(c.mode);
    ProcessTree tree;
    ASSERT_TRUE(tree.Start(ClientCommand(c.mode)));
    EXPECT_EQ(tree.FirstExitCode(60000), std::optional<DWORD>(c.exit_code)) << mode;
    // The handler had only this client and stops with it. One that is still running could hold
    // the database's lock, on which the open below would wait for ever.
    ASSERT_TRUE(tree.WaitUntilEmpty(60000)) << mode;
    EXPECT_EQ(tree.OtherExitCodes(), std::vector<DWORD>({0})) << mode;

    std::unique_ptr<CrashReportDatabase> database = OpenCrashReportDatabase(base::FilePath(temp_.Append(L"db")), false);
    ASSERT_TRUE(database) << mode;
    std::vector<Report> pending;
    ASSERT_EQ(database->ListPendingReports(&pending), DatabaseStatus::kOk) << mode;
    ASSERT_EQ(pending.size(), ++reports) << mode;
  }
}

TEST_F(ClientStartedHandlerTest, DumpsWithoutACrashLeaveTheClientRunning) {
  ProcessTree tree;
  ASSERT_TRUE(tree.Start(ClientCommand(L"dump-and-exit")));
  EXPECT_EQ(tree.FirstExitCode(60000), std::optional<DWORD>(0));
  ASSERT_TRUE(tree.WaitUntilEmpty(60000));
  std::unique_ptr<CrashReportDatabase> database = OpenCrashReportDatabase(base::FilePath(temp_.Append(L"db")), false);
  ASSERT_TRUE(database);
  std::vector<Report> pending;
  ASSERT_EQ(database->ListPendingReports(&pending), DatabaseStatus::kOk);
  EXPECT_EQ(pending.size(), 2u);
}

// Each start has its own outcome: the failure of an earlier one does not make a crash during a
// later start give up at once.
TEST_F(ClientStartedHandlerTest, CrashDuringASecondStartWaitsForIt) {
  ProcessTree tree;
  ASSERT_TRUE(tree.Start(ClientCommand(L"retry-async-crash")));
  EXPECT_EQ(tree.FirstExitCode(60000), std::optional<DWORD>(EXCEPTION_ACCESS_VIOLATION));
  EXPECT_TRUE(tree.WaitUntilEmpty(60000));
}

TEST_F(ClientStartedHandlerTest, CrashWithoutAHandlerEndsWithTheClientsOwnCode) {
  ProcessTree tree;
  ASSERT_TRUE(tree.Start(ClientCommand(L"crash", temp_.Append(L"missing.exe"))));
  EXPECT_EQ(tree.FirstExitCode(60000), std::optional<DWORD>(0xFFFF7001));
}

// The "handler" here inherits the pipe and sleeps without ever answering the start-up ping.
TEST_F(ClientStartedHandlerTest, HandlerThatNeverAnswersCountsAsNotStarted) {
  ProcessTree tree;
  ASSERT_TRUE(tree.Start(Quote(BinPath(L"skorrel_client_program.exe")) + L" crash " +
                         Quote(BinPath(L"skorrel_test_client.exe")) + L" " + Quote(temp_.Append(L"db")) + L" sleep"));
  // The start gives up, so the crash that follows finds no handler.
  EXPECT_EQ(tree.FirstExitCode(120000), std::optional<DWORD>(0xFFFF7001));
}

TEST_F(ClientStartedHandlerTest, StartingUnderTheLoaderLockEndsTheProcessWithoutAHandler) {
  ProcessTree tree;
  ASSERT_TRUE(tree.Start(ClientCommand(L"loader-lock")));
  EXPECT_EQ(tree.FirstExitCode(60000), std::optional<DWORD>(0xFFFF7001));
  EXPECT_TRUE(tree.WaitUntilEmpty(60000));
  EXPECT_TRUE(tree.OtherExitCodes().empty());
}

TEST_F(ClientStartedHandlerTest, HandlerPathWithASpaceIsQuoted) {
  const std::wstring directory = temp_.Append(L"dir with space");
  ASSERT_TRUE(::CreateDirectoryW(directory.c_str(), nullptr));
  // The program with what it needs beside it: its companion library and its assembly.
  const std::wstring handler = testing_support::CopyProgramTo(L"harrowind.exe", directory);
  testing_support::CopyProgramTo(L"ostrel_elf.dll", directory);
  testing_support::CopyProgramTo(L"24.0.1803.377.manifest", directory);
  ProcessTree tree;
  ASSERT_TRUE(tree.Start(ClientCommand(L"crash", handler)));
  EXPECT_EQ(tree.FirstExitCode(60000), std::optional<DWORD>(EXCEPTION_ACCESS_VIOLATION));
}

// ---------------------------------------------------------------------------------------------
// Histograms kept in the metrics directory, read back with the metrics reader.

// What skorrel_metrics printed for one file: the file's line, then the histograms by name.
struct MetricsRead {
  DWORD exit_code = ~0u;
  nlohmann::json file;
  std::map<std::string, nlohmann::json> histograms;
  std::string err;
};

MetricsRead ReadMetrics(const std::wstring& path, const ScopedTempDir& temp) {
  LaunchOptions options;
  options.stdout_path = temp.Append(L"metrics_out.txt");
  options.stderr_path = temp.Append(L"metrics_err.txt");
  MetricsRead read;
  read.exit_code = testing_support::RunToExit(Quote(BinPath(L"skorrel_metrics.exe")) + L" " + Quote(path), options);
  read.err = ReadFileToString(options.stderr_path);
  const std::string out = ReadFileToString(options.stdout_path);
  size_t start = 0;
  for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    nlohmann::json line = nlohmann::json::parse(out.substr(start, end - start));
    if (line.contains("file")) {
      read.file = line;
    } else {
      read.histograms[line["name"].get<std::string>()] = line;
    }
  }
  return read;
}

// Samples of `value` in a sparse histogram, or in the bucket starting at `value`.
int64_t SamplesOf(const nlohmann::json& histogram, int64_t value) {
  const bool sparse = histogram["kind"] == "sparse";
  for (const auto& entry : histogram[sparse ? "samples" : "buckets"]) {
    if (entry[sparse ? "value" : "min"].get<int64_t>() == value) return entry["count"].get<int64_t>();
  }
  return 0;
}

bool Exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

class HandlerMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(::CreateDirectoryW(MetricsDir().c_str(), nullptr)); }
  std::wstring MetricsDir() const { return temp_.Append(L"metrics"); }
  std::wstring BaseFile() const { return MetricsDir() + L"\\SkorrelMetrics.pma"; }
  std::wstring ActiveFile() const { return MetricsDir() + L"\\SkorrelMetrics-active.pma"; }

  // A client that starts its handler with the metrics directory, then ends as `mode` says.
  std::wstring ClientCommand(const std::wstring& mode, const std::wstring& extra = L"") {
    return Quote(BinPath(L"skorrel_client_program.exe")) + L" " + mode + L" " + Quote(HandlerProgram()) + L" " +
           Quote(temp_.Append(L"db")) + L" --type=skorrel-handler " + Quote(L"--metrics-dir=" + MetricsDir()) +
           L" " + extra;
  }

  ScopedTempDir temp_;
};

// Each run's active file becomes the next run's base file; the browser's exit code is recorded
// by a handler that watches it, once, and not by one started without periodic tasks.
TEST_F(HandlerMetricsTest, EachRunLeavesItsSamplesForTheNext) {
  struct Run {
    const wchar_t* mode;
    const wchar_t* extra;
    DWORD client_exit_code;
    bool exit_code_recorded;
  };
  const Run runs[] = {
      {L"exit=7", L"", 7, true},
      {L"crash", L"", EXCEPTION_ACCESS_VIOLATION, true},
      {L"exit=11", L"--no-periodic-tasks", 11, false},
  };
  std::optional<MetricsRead> previous;
  for (const Run& run : runs) {
    const std::string what = base::WideToUTF8(run.mode);
    ProcessTree tree;
    ASSERT_TRUE(tree.Start(ClientCommand(run.mode, run.extra))) << what;
    ASSERT_EQ(tree.FirstExitCode(60000), std::optional<DWORD>(run.client_exit_code)) << what;
    ASSERT_TRUE(tree.WaitUntilEmpty(60000)) << what;
    EXPECT_EQ(tree.OtherExitCodes(), std::vector<DWORD>({0})) << what;

    MetricsRead active = ReadMetrics(ActiveFile(), temp_);
    ASSERT_EQ(active.exit_code, 0u) << what << active.err;
    EXPECT_EQ(active.file["allocator"], "SkorrelMetrics");
    EXPECT_EQ(active.file["size"], 0x100000);
    EXPECT_EQ(active.histograms.count("UMA.PersistentAllocator.SkorrelMetrics.UsedPct"), 1u) << what;
    const nlohmann::json& milestones = active.histograms["Skorrel.HandlerLifetimeMilestone"];
    EXPECT_EQ(milestones["kind"], "linear") << what;
    EXPECT_EQ(SamplesOf(milestones, 0), 1) << what;  // started
    EXPECT_EQ(SamplesOf(milestones, 1), 1) << what;  // exited normally
    EXPECT_EQ(milestones["count"], 2) << what;
    // The crash was captured: one capture started and finished, with success and its code.
    const bool crashed = run.client_exit_code == EXCEPTION_ACCESS_VIOLATION;
    EXPECT_EQ(active.histograms.count("Skorrel.ExceptionCaptureResult"), crashed ? 1u : 0u) << what;
    if (crashed) {
      EXPECT_EQ(SamplesOf(active.histograms["Skorrel.ExceptionCaptureResult"], 0), 1) << what;
      EXPECT_EQ(SamplesOf(active.histograms["Skorrel.ExceptionEncountered"], 0), 1) << what;
      EXPECT_EQ(SamplesOf(active.histograms["Skorrel.ExceptionEncountered"], 1), 1) << what;
      EXPECT_EQ(SamplesOf(active.histograms["Skorrel.ExceptionCode.Win"],
                          static_cast<int32_t>(EXCEPTION_ACCESS_VIOLATION)),
                1)
          << what;
    }
    if (run.exit_code_recorded) {
      const nlohmann::json& codes = active.histograms["Stability.BrowserExitCodes"];
      EXPECT_EQ(codes["kind"], "sparse") << what;
      EXPECT_EQ(codes["flags"], 0x43) << what;
      EXPECT_EQ(SamplesOf(codes, static_cast<int32_t>(run.client_exit_code)), 1) << what;
      EXPECT_EQ(codes["count"], 1) << what;
    } else {
      EXPECT_EQ(active.histograms.count("Stability.BrowserExitCodes"), 0u) << what;
    }

    if (previous) {
      // The base file is the previous run's active file, samples and all.
      const MetricsRead base = ReadMetrics(BaseFile(), temp_);
      ASSERT_EQ(base.exit_code, 0u) << what << base.err;
      EXPECT_EQ(base.histograms, previous->histograms) << what;
    } else {
      EXPECT_FALSE(Exists(BaseFile()));
    }
    EXPECT_FALSE(Exists(MetricsDir() + L"\\SkorrelMetrics-spare.pma"));
    previous = std::move(active);
  }
}

// A second handler on the same directory takes the active name over; the first goes on
// writing its own file, which stays whole even when the first handler is killed.
TEST_F(HandlerMetricsTest, TwoHandlersOnOneDirectoryKeepTheirOwnFiles) {
  const std::wstring pipe_name = UniquePipeName();
  ChildProcess first;
  ASSERT_TRUE(first.Start(Quote(HandlerProgram()) + L" --type=skorrel-handler --pipe-name=" + pipe_name +
                          L" --database=" + Quote(temp_.Append(L"db")) + L" " +
                          Quote(L"--metrics-dir=" + MetricsDir())));
  ASSERT_TRUE(WaitForPipe(pipe_name, first.process()));
  ASSERT_TRUE(Exists(ActiveFile()));

  ProcessTree second;
  ASSERT_TRUE(second.Start(ClientCommand(L"exit=3")));
  ASSERT_EQ(second.FirstExitCode(60000), std::optional<DWORD>(3));
  ASSERT_TRUE(second.WaitUntilEmpty(60000));
  PipeReply reply;
  EXPECT_TRUE(Ping(pipe_name, &reply));  // the first still serves
  first.Terminate();

  const MetricsRead first_file = ReadMetrics(BaseFile(), temp_);
  ASSERT_EQ(first_file.exit_code, 0u) << first_file.err;
  const nlohmann::json& first_milestones = first_file.histograms.at("Skorrel.HandlerLifetimeMilestone");
  EXPECT_EQ(SamplesOf(first_milestones, 0), 1);
  EXPECT_EQ(first_milestones["count"], 1);  // killed: no exit milestone
  EXPECT_EQ(first_file.histograms.count("Stability.BrowserExitCodes"), 0u);

  const MetricsRead second_file = ReadMetrics(ActiveFile(), temp_);
  ASSERT_EQ(second_file.exit_code, 0u) << second_file.err;
  EXPECT_EQ(second_file.histograms.at("Skorrel.HandlerLifetimeMilestone")["count"], 2);
  EXPECT_EQ(SamplesOf(second_file.histograms.at("Stability.BrowserExitCodes"), 3), 1);
}

// The reader says what it could not read: a file that is no metrics file, and one cut short,
// of which it prints what lies before the cut.
TEST_F(HandlerMetricsTest, ReaderRefusesForeignFilesAndReportsDamage) {
  ProcessTree tree;
  ASSERT_TRUE(tree.Start(ClientCommand(L"exit=5")));
  ASSERT_EQ(tree.FirstExitCode(60000), std::optional<DWORD>(5));
  ASSERT_TRUE(tree.WaitUntilEmpty(60000));
  const MetricsRead whole = ReadMetrics(ActiveFile(), temp_);
  ASSERT_EQ(whole.exit_code, 0u) << whole.err;
  ASSERT_GE(whole.histograms.size(), 3u);

  const std::string bytes = ReadFileToString(ActiveFile());
  const size_t used = whole.file["used"].get<size_t>();
  const std::wstring cut = temp_.Append(L"cut.pma");
  ASSERT_TRUE(testing_support::WriteStringToFile(cut, bytes.substr(0, used / 2)));
  const MetricsRead partial = ReadMetrics(cut, temp_);
  EXPECT_EQ(partial.exit_code, 3u) << partial.err;
  EXPECT_NE(partial.err.find("is damaged"), std::string::npos) << partial.err;
  EXPECT_LT(partial.histograms.size(), whole.histograms.size());
  for (const auto& [name, histogram] : partial.histograms) EXPECT_EQ(histogram, whole.histograms.at(name)) << name;

  // One record in the middle of the list that does not hold up (a type no histogram has): the
  // rest is read, and the reader says a record was left out.
  std::string bad_record = bytes;
  const size_t name_offset = bad_record.find("Skorrel.HandlerLifetimeMilestone");
  ASSERT_NE(name_offset, std::string::npos);
  const size_t type_offset = name_offset - 80;  // the record's first field; its name is at offset 80
  ASSERT_EQ(bad_record.substr(type_offset, 4), std::string("\x01\0\0\0", 4)) << "not the record's type";
  bad_record[type_offset] = 99;
  const std::wstring bad = temp_.Append(L"bad-record.pma");
  ASSERT_TRUE(testing_support::WriteStringToFile(bad, bad_record));
  const MetricsRead skipped = ReadMetrics(bad, temp_);
  EXPECT_EQ(skipped.exit_code, 3u) << skipped.err;
  EXPECT_NE(skipped.err.find("1 record could not be read and was left out"), std::string::npos) << skipped.err;
  EXPECT_EQ(skipped.histograms.size(), whole.histograms.size() - 1);
  EXPECT_EQ(skipped.histograms.count("Skorrel.HandlerLifetimeMilestone"), 0u);
  for (const auto& [name, histogram] : skipped.histograms) EXPECT_EQ(histogram, whole.histograms.at(name)) << name;

  const std::wstring foreign = temp_.Append(L"foreign.pma");
  ASSERT_TRUE(testing_support::WriteStringToFile(foreign, std::string(4096, 'x')));
  const MetricsRead refused = ReadMetrics(foreign, temp_);
  EXPECT_EQ(refused.exit_code, 2u);
  EXPECT_TRUE(refused.histograms.empty());
  EXPECT_EQ(ReadMetrics(temp_.Append(L"missing.pma"), temp_).exit_code, 2u);
}

// Without a usable directory the handler runs on, its histograms in memory.
TEST_F(HandlerMetricsTest, MissingDirectoryLeavesTheHandlerRunning) {
  ProcessTree tree;
  ASSERT_TRUE(tree.Start(Quote(BinPath(L"skorrel_client_program.exe")) + L" exit=0 " + Quote(HandlerProgram()) +
                         L" " + Quote(temp_.Append(L"db")) + L" --type=skorrel-handler " +
                         Quote(L"--metrics-dir=" + temp_.Append(L"missing"))));
  EXPECT_EQ(tree.FirstExitCode(60000), std::optional<DWORD>(0));
  EXPECT_TRUE(tree.WaitUntilEmpty(60000));
  EXPECT_EQ(tree.OtherExitCodes(), std::vector<DWORD>({0}));
}

}  // namespace
}  // namespace skorrel
