/*
 * Parses the handler's command line into HandlerOptions and runs the exception handler server
 * until it stops. One table of option rows drives the long-option parser, the help text and the
 * setters that fill HandlerOptions. ParseHandlerOptions maps each parser code back to its row,
 * then checks the options that depend on each other. RunHandler first installs the crash filter,
 * console handler and session-end watcher so that crashes, console events and session ends record
 * a lifetime milestone. It then parses, optionally launches a second handler over itself, opens
 * the database, starts the upload and prune threads and serves. Once Serve returns, objects are
 * torn down so that nothing outlives what it points to, before the final milestone and histogram
 * flush.
 */
#include "skorrel/handler/handler_main.h"

#include <windows.h>

#include <array>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string_view>

#include "base/files/file_path.h"
#include "base/logging.h"
#include "base/strings/utf.h"
#include "base/win/module_path.h"
#include "skorrel/client/crash_report_database.h"
#include "skorrel/client/prune_crash_reports.h"
#include "skorrel/client/skorrel_client_win.h"
#include "skorrel/client/skorrel_info.h"
#include "skorrel/handler/exception_handler_server.h"
#include "skorrel/handler/crash_report_exception_handler.h"
#include "skorrel/handler/handler_metrics.h"
#include "skorrel/handler/option_parser.h"
#include "skorrel/handler/prune_thread.h"
#include "skorrel/handler/session_end_watcher.h"

namespace skorrel {

namespace {


// Printed by --help and --version only.
constexpr char kBugReportAddress[] = "https://bugs.harrowind.example/new?component=Skorrel";
constexpr char kHomePage[] = "https://harrowind.example/skorrel";
constexpr char kVersion[] = "0.8.0";
constexpr char kVersionNotice[] = "Copyright 2026 The Harrowind Authors";

// The last path component, without a drive prefix.
std::string ProgramName(const char* argv0) {
  // A null argv0 yields an empty name. "C:\tools\h.exe" becomes "h.exe" at the separator step.
  std::string name = argv0 ? argv0 : "";
  const size_t separator = name.find_last_of("/\\");
  if (separator != std::string::npos) name.erase(0, separator + 1);
  // A drive-relative name such as "C:h.exe" has no separator, so it still carries its drive here;
  // dropping the first two characters leaves "h.exe".
  if (name.size() >= 2 && name[1] == ':') name.erase(0, 2);
  return name;
}

void PrintUsageHint(const std::string& program) {
  PrintToStandardError("Try '%s --help' for more information.\n", program.c_str());
}

// "\\.\pipe\" and a name: the only pipes a server can create are local ones, and the prefix
// is case-insensitive. Names are at most 256 characters in all.
bool IsLocalPipeName(const std::string& name) {
  constexpr std::string_view kPrefix = "\\\\.\\pipe\\";
  // A name no longer than the prefix is refused, so "\\.\pipe\" alone fails, as does anything over
  // 256 characters.
  if (name.size() <= kPrefix.size() || name.size() > 256) return false;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    // Only the input is lowercased, which works because kPrefix is all lowercase: "\\.\PIPE\x"
    // passes. Characters after the prefix are not checked.
    if (std::tolower(static_cast<unsigned char>(name[i])) != kPrefix[i]) return false;
  }
  return true;
}

void PrintFailure(const std::string& program, const char* message) {
  PrintToStandardError("%s: %s\n", program.c_str(), message);
  PrintUsageHint(program);
}

// Splits at the first '=', so the value may hold more: "a=b=c" gives key "a" and value "b=c". A
// repeated key keeps the last value and logs the one it drops. Without '=' the option fails, and
// only a log line says why.
bool AddKeyValue(const char* option, const std::string& argument, std::map<std::string, std::string>* map) {
  const size_t equals = argument.find('=');
  if (equals == std::string::npos) {
    LOG(ERROR) << option << " requires KEY=VALUE";
    return false;
  }
  std::string key = argument.substr(0, equals);
  std::string value = argument.substr(equals + 1);
  const auto it = map->find(key);
  if (it != map->end()) {
    LOG(WARNING) << option << " has duplicate key " << key << ", discarding value " << it->second;
    it->second = std::move(value);
  } else {
    map->emplace(std::move(key), std::move(value));
  }
  return true;
}

// Hands one option's argument to `options`; kRun to go on parsing.
using OptionSetter = OptionsOutcome (*)(const std::string& program, const std::string& argument,
                                        HandlerOptions* options);

// One row per option, in the order of the help text; abbreviations are matched in this order.
// The usage form holds the option as typed (continuation lines of a long form after '\n'),
// the description its help text (continuation lines after '\n').
struct HandlerOption {
  // The long option without its leading dashes, as handed to the parser.
  const char* name;
  LongOptionParser::Argument argument;
  const char* usage_form;
  const char* usage_description;
  // Returns kRun to continue; any other outcome stops parsing at once.
  OptionSetter set;
};

std::string BuildUsageText(const std::string& program);

using Argument = LongOptionParser::Argument;
// Rows are index-aligned with kParserOptions and ParserCode, so "help" and "version" must stay the
// last two, as the static_assert below enforces.
constexpr HandlerOption kHandlerOptions[] = {
    {"annotation", Argument::kRequired, "--annotation=KEY=VALUE", "set a process annotation in each crash report",
     [](const std::string&, const std::string& argument, HandlerOptions* options) {
       // A malformed pair ends parsing with failure; no usage hint is printed, only AddKeyValue's
       // log line.
       return AddKeyValue("--annotation", argument, &options->annotations) ? OptionsOutcome::kRun
                                                                           : OptionsOutcome::kExitFailure;
     }},
    {"attachment", Argument::kRequired, "--attachment=FILE_PATH",
     "attach specified file to each crash report\nat the time of the crash",
     [](const std::string&, const std::string& argument, HandlerOptions* options) {
       // Kept in the order given, converted from UTF-8.
       options->attachments.push_back(base::UTF8ToWide(argument));
       return OptionsOutcome::kRun;
     }},
    {"database", Argument::kRequired, "--database=PATH", "store the crash report database at PATH",
     [](const std::string&, const std::string& argument, HandlerOptions* options) {
       options->database = base::UTF8ToWide(argument);
       return OptionsOutcome::kRun;
     }},
    {"initial-client-data", Argument::kRequired,
     "--initial-client-data=HANDLE_request_crash_dump,\n"
     "HANDLE_request_non_crash_dump,\n"
     "HANDLE_non_crash_dump_completed,\n"
     "HANDLE_pipe,\n"
     "HANDLE_client_process,\n"
     "Address_crash_exception_information,\n"
     "Address_non_crash_exception_information,\n"
     "Address_debug_critical_section",
     "use precreated data to register initial client",
     [](const std::string& program, const std::string& argument, HandlerOptions* options) {
       // Parse failure prints a message and the usage hint. A value that parses is checked further
       // only in RunHandler (IsPipeServerEnd).
       if (options->initial_client_data.InitializeFromString(argument)) return OptionsOutcome::kRun;
       PrintFailure(program, "failed to parse --initial-client-data");
       return OptionsOutcome::kExitFailure;
     }},
    {"metrics-dir", Argument::kRequired, "--metrics-dir=DIR", "store metrics files in DIR (only in Quellmar)",
     [](const std::string&, const std::string& argument, HandlerOptions* options) {
       options->metrics_dir = base::UTF8ToWide(argument);
       return OptionsOutcome::kRun;
     }},
    {"monitor-self", Argument::kNone, "--monitor-self", "run a second handler to catch crashes in the first",
     [](const std::string&, const std::string&, HandlerOptions* options) {
       options->monitor_self = true;
       return OptionsOutcome::kRun;
     }},
    {"monitor-self-annotation", Argument::kRequired, "--monitor-self-annotation=KEY=VALUE",
     "set a module annotation in the handler",
     [](const std::string&, const std::string& argument, HandlerOptions* options) {
       return AddKeyValue("--monitor-self-annotation", argument, &options->monitor_self_annotations)
                  ? OptionsOutcome::kRun
                  : OptionsOutcome::kExitFailure;
     }},
    {"monitor-self-argument", Argument::kRequired, "--monitor-self-argument=ARGUMENT",
     "provide additional arguments to the second handler",
     [](const std::string&, const std::string& argument, HandlerOptions* options) {
       // Passed on unchanged; MonitorSelf refuses the whole list if one of them is
       // "--monitor-self".
       options->monitor_self_arguments.push_back(argument);
       return OptionsOutcome::kRun;
     }},
    {"no-identify-client-via-url", Argument::kNone, "--no-identify-client-via-url",
     "when uploading crash report, don't add\nclient-identifying arguments to URL",
     [](const std::string&, const std::string&, HandlerOptions* options) {
       options->identify_client_via_url = false;
       return OptionsOutcome::kRun;
     }},
    {"no-periodic-tasks", Argument::kNone, "--no-periodic-tasks", "don't scan for new reports or prune the database",
     [](const std::string&, const std::string&, HandlerOptions* options) {
       options->periodic_tasks = false;
       return OptionsOutcome::kRun;
     }},
    {"no-rate-limit", Argument::kNone, "--no-rate-limit", "don't rate limit crash uploads",
     [](const std::string&, const std::string&, HandlerOptions* options) {
       options->rate_limit = false;
       return OptionsOutcome::kRun;
     }},
    {"no-upload-gzip", Argument::kNone, "--no-upload-gzip", "don't use gzip compression when uploading",
     [](const std::string&, const std::string&, HandlerOptions* options) {
       options->upload_gzip = false;
       return OptionsOutcome::kRun;
     }},
    {"pipe-name", Argument::kRequired, "--pipe-name=PIPE", "communicate with the client over PIPE",
     [](const std::string&, const std::string& argument, HandlerOptions* options) {
       // Kept in UTF-8 here; validated by IsLocalPipeName after parsing and widened only in
       // RunHandler.
       options->pipe_name = argument;
       return OptionsOutcome::kRun;
     }},
    {"url", Argument::kRequired, "--url=URL",
     "send crash reports to this Corvane server URL,\nonly if uploads are enabled for the database",
     [](const std::string&, const std::string& argument, HandlerOptions* options) {
       options->url = argument;
       return OptionsOutcome::kRun;
     }},
    {"help", Argument::kNone, "--help", "display this help and exit",
     [](const std::string& program, const std::string&, HandlerOptions*) {
       // Returning kExitSuccess stops parsing, so options after --help are never looked at and the
       // required-option checks are skipped.
       PrintToStandardError("%s", BuildUsageText(program).c_str());
       PrintToStandardError("\nReport %s bugs to\n%s\n%s home page: <%s>\n", program.c_str(), kBugReportAddress,
                            "Skorrel", kHomePage);
       return OptionsOutcome::kExitSuccess;
     }},
    {"version", Argument::kNone, "--version", "output version information and exit",
     [](const std::string& program, const std::string&, HandlerOptions*) {
       PrintToStandardError("%s (%s) %s\n%s\n", program.c_str(), "Skorrel", kVersion, kVersionNotice);
       return OptionsOutcome::kExitSuccess;
     }},
};

// The parser's codes: 256 on for the options that fill HandlerOptions, -2 and -3 for the two
// that answer and exit, which close the table.
constexpr size_t kFirstExitingOption = std::size(kHandlerOptions) - 2;
static_assert(std::string_view(kHandlerOptions[kFirstExitingOption].name) == "help" &&
              std::string_view(kHandlerOptions[kFirstExitingOption + 1].name) == "version");

// With the 16 rows above, kFirstExitingOption is 14: index 0 gives 256, index 13 gives 269, help
// (14) gives -2 and version (15) gives -3. Codes the parser returns for its own errors match no
// row.
constexpr int ParserCode(size_t index) {
  return index < kFirstExitingOption ? 256 + static_cast<int>(index)
                                     : -2 - static_cast<int>(index - kFirstExitingOption);
}

// Constexpr, so kParserOptions is fixed at compile time and stays index-aligned with
// kHandlerOptions.
constexpr std::array<LongOptionParser::Option, std::size(kHandlerOptions)> MakeParserOptions() {
  std::array<LongOptionParser::Option, std::size(kHandlerOptions)> options = {};
  for (size_t i = 0; i < options.size(); ++i) {
    options[i] = {kHandlerOptions[i].name, kHandlerOptions[i].argument, ParserCode(i)};
  }
  return options;
}
constexpr auto kParserOptions = MakeParserOptions();

// The row a parser code stands for, or none for the parser's own errors.
const HandlerOption* OptionForCode(int code) {
  // A linear scan of the 16 rows, once per option on the command line.
  for (size_t i = 0; i < std::size(kHandlerOptions); ++i) {
    if (ParserCode(i) == code) return &kHandlerOptions[i];
  }
  return nullptr;
}

std::string BuildUsageText(const std::string& program) {
  // Forms start at column 6, their continuation lines at 28, and descriptions at column 30.
  constexpr size_t kFormIndent = 6;
  constexpr size_t kFormContinuationIndent = 28;
  constexpr size_t kDescriptionColumn = 30;
  std::string text = "Usage: " + program + " [OPTION]...\nSkorrel's exception handler server.\n\n";
  for (const HandlerOption& option : kHandlerOptions) {
    std::string_view form = option.usage_form;
    // A form that spans lines always puts its description on a line of its own.
    const bool multi_line_form = form.find('\n') != std::string_view::npos;
    std::string line(kFormIndent, ' ');
    size_t newline;
    while ((newline = form.find('\n')) != std::string_view::npos) {
      text += line;
      text.append(form.substr(0, newline));
      text += '\n';
      form.remove_prefix(newline + 1);
      line.assign(kFormContinuationIndent, ' ');
    }
    line.append(form);
    // At least two blanks between form and description, or the description moves down.
    if (multi_line_form || line.size() + 2 > kDescriptionColumn) {
      text += line + '\n';
      line.assign(kDescriptionColumn, ' ');
    } else {
      line.resize(kDescriptionColumn, ' ');
    }
    std::string_view description = option.usage_description;
    while ((newline = description.find('\n')) != std::string_view::npos) {
      text += line;
      text.append(description.substr(0, newline));
      text += '\n';
      description.remove_prefix(newline + 1);
      line.assign(kDescriptionColumn, ' ');
    }
    text += line;
    text.append(description);
    text += '\n';
  }
  return text;
}

// Only the variable's presence matters: a zero-sized buffer makes the call return nonzero whenever
// it exists, whatever its value.
bool PosixlyCorrect() { return ::GetEnvironmentVariableW(L"POSIXLY_CORRECT", nullptr, 0) != 0; }

// The filter in force before the handler's own; the handler's filter chains to it.
LPTOP_LEVEL_EXCEPTION_FILTER g_previous_filter = nullptr;

// Runs on the crashing thread, which may hold any lock of this process (the histogram registry's
// among them): it records through atomics kept ready and never locks or allocates.
LONG WINAPI UnhandledExceptionHandler(EXCEPTION_POINTERS* exception_pointers) {
  // Recorded before chaining, so the milestone is kept even if the previous filter ends the
  // process.
  RecordExitMilestone(LifetimeMilestone::kCrashed);
  RecordHandlerCrashExceptionCode(exception_pointers->ExceptionRecord->ExceptionCode);
  // The previous filter's verdict is returned as this filter's own.
  if (g_previous_filter) return g_previous_filter(exception_pointers);
  return EXCEPTION_CONTINUE_SEARCH;
}

// Returning FALSE lets later handlers, and finally the default termination, run.
BOOL WINAPI ConsoleHandler(DWORD) {
  RecordExitMilestone(LifetimeMilestone::kTerminated);
  // The default handling (termination) follows.
  return FALSE;
}

class HandlerSessionEndWatcher : public SessionEndWatcher {
 protected:
  // A session end is recorded like a console close, as kTerminated.
  void SessionEnding() override { RecordExitMilestone(LifetimeMilestone::kTerminated); }
};

void MonitorSelf(const HandlerOptions& options) {
  const std::wstring executable = base::win::GetModulePath(nullptr);
  if (executable.empty()) {
    PLOG(ERROR) << "GetModuleFileName";
    return;
  }
  for (const std::string& argument : options.monitor_self_arguments) {
    // Passing it on would make the second handler monitor itself in turn, so the whole
    // self-monitor is skipped.
    if (argument == "--monitor-self") {
      LOG(ERROR) << "--monitor-self-argument=--monitor-self is not supported";
      return;
    }
  }
  std::vector<std::string> extra_arguments = options.monitor_self_arguments;
  if (!options.identify_client_via_url) extra_arguments.push_back("--no-identify-client-via-url");
  // The first handler already keeps the database in order.
  extra_arguments.push_back("--no-periodic-tasks");
  if (!options.rate_limit) extra_arguments.push_back("--no-rate-limit");
  if (!options.upload_gzip) extra_arguments.push_back("--no-upload-gzip");
  // The second handler receives these as its own --monitor-self-annotation options and sets them
  // in its simple annotations (see RunHandler).
  for (const auto& [key, value] : options.monitor_self_annotations) {
    extra_arguments.push_back("--monitor-self-annotation=" + key + "=" + value);
  }

  // The client replaces the abort handler as well as the exception filter; without a second
  // handler both would only end this process with the client's own code.
  void (*const previous_abort_handler)(int) = std::signal(SIGABRT, SIG_DFL);
  std::signal(SIGABRT, previous_abort_handler);

  SkorrelClient client;
  if (!client.LaunchHandler(executable, options.database, std::wstring(), options.url,
                            options.annotations, extra_arguments, false, {})) {
    // Ours chains to the filter that was in force before, and records the crash milestone.
    ::SetUnhandledExceptionFilter(&UnhandledExceptionHandler);
    // LaunchHandler may have replaced the abort handler before failing; the one saved above is
    // restored.
    std::signal(SIGABRT, previous_abort_handler);
    return;
  }
  // The client's filter, which has the second handler dump this process, now runs after ours.
  g_previous_filter = ::SetUnhandledExceptionFilter(&UnhandledExceptionHandler);
}

// The pipe handle of --initial-client-data is inherited from whoever started this process; a
// handle of another kind (a file, the client end of a pipe) can never be listened on.
bool IsPipeServerEnd(HANDLE handle) {
  // FILE_TYPE_REMOTE is masked off so a remote pipe still counts as a pipe; files and other
  // handles fail here.
  if ((::GetFileType(handle) & ~FILE_TYPE_REMOTE) != FILE_TYPE_PIPE) return false;
  DWORD flags = 0;
  // Only a server-end handle reports PIPE_SERVER_END; a client end of the same pipe is refused.
  return ::GetNamedPipeInfo(handle, &flags, nullptr, nullptr, nullptr) && (flags & PIPE_SERVER_END);
}

}  // namespace

// The returned filter is kept so UnhandledExceptionHandler can chain to whatever was installed
// before.
void InstallHandlerExceptionFilter() { g_previous_filter = ::SetUnhandledExceptionFilter(&UnhandledExceptionHandler); }

OptionsOutcome ParseHandlerOptions(int argc, char* argv[], HandlerOptions* options) {
  const std::string program = ProgramName(argc > 0 ? argv[0] : nullptr);
  LongOptionParser parser(argc, argv, kParserOptions.data(), kParserOptions.size(), PosixlyCorrect());
  // Each code is mapped back to its row; parsing stops at the first setter that returns anything
  // but kRun.
  for (int code; (code = parser.Next()) != LongOptionParser::kEnd;) {
    const HandlerOption* option = OptionForCode(code);
    if (!option) {
      // The parser has printed what was wrong.
      PrintUsageHint(program);
      return OptionsOutcome::kExitFailure;
    }
    const OptionsOutcome outcome = option->set(program, parser.argument(), options);
    // kExitSuccess from --help or --version returns here, before the checks below, so neither
    // needs --database.
    if (outcome != OptionsOutcome::kRun) return outcome;
  }

  // Exactly one of the two must be given: both or neither fail.
  if (options->initial_client_data.IsValid() && !options->pipe_name.empty()) {
    PrintFailure(program, "--initial-client-data and --pipe-name are incompatible");
    return OptionsOutcome::kExitFailure;
  }
  if (!options->initial_client_data.IsValid() && options->pipe_name.empty()) {
    PrintFailure(program, "--initial-client-data or --pipe-name is required");
    return OptionsOutcome::kExitFailure;
  }
  if (options->database.empty()) {
    PrintFailure(program, "--database is required");
    return OptionsOutcome::kExitFailure;
  }
  // Non-option arguments get only the usage hint, with no message of their own.
  if (!parser.non_options().empty()) {
    PrintUsageHint(program);
    return OptionsOutcome::kExitFailure;
  }
  if (!options->pipe_name.empty() && !IsLocalPipeName(options->pipe_name)) {
    // A mistyped name is bad input; the server would otherwise stop at a fatal check.
    PrintFailure(program, "--pipe-name must be a local pipe name: \\\\.\\pipe\\NAME");
    return OptionsOutcome::kExitFailure;
  }
  return OptionsOutcome::kRun;
}

int RunHandler(int argc, char* argv[], const UserStreamDataSources* user_stream_sources) {
  logging::LogSettings log_settings;
  // Logs go to the system debug log, not to standard error.
  log_settings.logging_dest = logging::LOG_TO_SYSTEM_DEBUG_LOG;
  logging::ConfigureLogging(log_settings);

  // Installed before parsing, so a crash while parsing is already recorded as kCrashed.
  InstallHandlerExceptionFilter();
  ::SetConsoleCtrlHandler(&ConsoleHandler, TRUE);
  // For the life of the process: the session can end at any moment until it does.
  static SessionEndWatcher* const session_end_watcher = [] {
    // Released from its owner and held by a function-local static, so it is never destroyed.
    SessionEndWatcher* watcher = std::make_unique<HandlerSessionEndWatcher>().release();
    // Not left half-way through creating its window: a process that ends at that moment
    // (after --help, say) can hang in the windowing system's teardown.
    watcher->WaitForStart();
    return watcher;
  }();
  (void)session_end_watcher;

  HandlerOptions options;
  // Early outcomes become exit code 0 or 1, each with its own milestone.
  switch (ParseHandlerOptions(argc, argv, &options)) {
    case OptionsOutcome::kRun:
      break;
    case OptionsOutcome::kExitSuccess:
      RecordExitMilestone(LifetimeMilestone::kExitedEarly);
      return 0;
    case OptionsOutcome::kExitFailure:
      RecordExitMilestone(LifetimeMilestone::kFailed);
      return 1;
  }

  // Checked before anything is started, so a bad inherited handle ends the process with code 1 and
  // no server.
  if (options.initial_client_data.IsValid() && !IsPipeServerEnd(options.initial_client_data.first_pipe_instance())) {
    LOG(ERROR) << "--initial-client-data: the pipe handle is not the server end of a pipe";
    PrintToStandardError("%s: %s\n", ProgramName(argc > 0 ? argv[0] : nullptr).c_str(),
                         "--initial-client-data: the pipe handle is not the server end of a pipe");
    RecordExitMilestone(LifetimeMilestone::kFailed);
    return 1;
  }

  // Runs only after validation, so no second handler is launched for a process that is about to
  // fail.
  if (options.monitor_self) MonitorSelf(options);

  // In a second handler these are the annotations the first passed on; they go into this process's
  // own simple annotations.
  if (!options.monitor_self_annotations.empty()) {
    SimpleStringDictionary* annotations = GetOrCreateSimpleAnnotations();
    for (const auto& [key, value] : options.monitor_self_annotations) annotations->SetKeyValue(key, value);
  }

  // The database is created if missing; failing to open it ends the process with code 1.
  std::unique_ptr<CrashReportDatabase> database =
      OpenCrashReportDatabase(base::FilePath(options.database), /*may_create=*/true);
  if (!database) {
    RecordExitMilestone(LifetimeMilestone::kFailed);
    return 1;
  }

  std::unique_ptr<CrashReportUploadThread> upload_thread;
  // Without a URL there is no upload thread, and the exception handler receives a null pointer for
  // it.
  if (!options.url.empty()) {
    CrashReportUploadThread::UploadOptions upload_options;
    upload_options.identify_client_via_url = options.identify_client_via_url;
    upload_options.rate_limit = options.rate_limit;
    upload_options.upload_gzip = options.upload_gzip;
    // --no-periodic-tasks also stops the upload thread from watching pending reports.
    upload_options.watch_pending_reports = options.periodic_tasks;
    upload_thread = std::make_unique<CrashReportUploadThread>(database.get(), options.url, upload_options);
    upload_thread->Start();
  }
  // The annotations and attachments are passed by address; options lives until RunHandler returns,
  // after exception_handler is gone.
  auto exception_handler = std::make_unique<CrashReportExceptionHandler>(database.get(), upload_thread.get(),
                                                                         &options.annotations,
                                                                         &options.attachments, user_stream_sources);

  std::unique_ptr<PruneThread> prune_thread;
  if (options.periodic_tasks) {
    prune_thread = std::make_unique<PruneThread>(database.get(), MakeDefaultPruneRule());
    prune_thread->Start();
  }

  // Failure is only logged; the handler runs on.
  if (!::SetProcessShutdownParameters(0x100, SHUTDOWN_NORETRY)) PLOG(ERROR) << "SetProcessShutdownParameters";

  // Persistent only when --pipe-name was given; a server started with inherited client data alone
  // stops once that client ends.
  auto server = std::make_unique<ExceptionHandlerServer>(!options.pipe_name.empty());
  if (!options.pipe_name.empty()) server->UsePipeName(base::UTF8ToWide(options.pipe_name));

  StartPersistentHistograms(options.metrics_dir);
  PrepareCrashPathHistograms();
  RecordStartedMilestone();

  // The inherited client must be registered before Serve, which blocks until the server stops.
  if (options.initial_client_data.IsValid()) {
    server->RegisterInitialClient(options.initial_client_data, exception_handler.get());
  }
  server->Serve(exception_handler.get());

  // The server goes first so no request reaches the exception handler after it is freed. The
  // exception handler is reset before the upload thread it points to, and the database last, since
  // every other object holds it.
  server.reset();
  if (prune_thread) prune_thread->Stop();
  prune_thread.reset();
  exception_handler.reset();
  if (upload_thread) upload_thread->Stop();
  upload_thread.reset();
  database.reset();
  // Recorded before FinishPersistentHistograms so the final milestone is included in the flushed
  // histograms.
  RecordExitMilestone(LifetimeMilestone::kExitedNormally);
  FinishPersistentHistograms();
  return 0;
}

}  // namespace skorrel
