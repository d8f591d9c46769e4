// skorrel_db: inspects and changes a crash report database from the command line.
//
//   skorrel_db --database=PATH COMMAND [ARGUMENT]
//
// Exit codes: 0 done, 1 bad usage or a malformed argument, 2 the database cannot be opened,
// 3 the operation failed (an unknown report, a busy one, a file system or database error).
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cwchar>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/logging.h"
#include "base/strings/utf.h"
#include "skorrel/client/crash_report_database_win.h"
#include "skorrel/client/prune_crash_reports.h"
#include "skorrel/client/settings.h"
#include "skorrel/snapshot/minidump/minidump_stack_stream.h"
#include "skorrel/snapshot/minidump/process_snapshot_minidump.h"
#include "skorrel/util/file_io.h"

namespace skorrel {
namespace {

// These values match the exit codes listed in kUsage.
constexpr int kExitUsage = 1;
constexpr int kExitNoDatabase = 2;
constexpr int kExitFailed = 3;

constexpr char kVersion[] = "skorrel_db (Skorrel) 0.8.0\nCopyright 2026 The Harrowind Authors\n";

// Printed by --help; the command list must stay in step with the kCommands table in Run.
constexpr char kUsage[] =
    "usage: skorrel_db --database=PATH COMMAND [ARGUMENT]\n"
    "       (--database PATH also works, before or after the command)\n"
    "commands:\n"
    "  list               every report, one JSON object per line\n"
    "  show UUID          one report as JSON (with its crash signature when the minidump has one)\n"
    "  stack UUID [--text]\n"
    "                     the stacks the handler unwound, one JSON object per thread, the crashed\n"
    "                     thread first; --text prints them for reading; fails when the minidump has\n"
    "                     no stack stream\n"
    "  add FILE           a new pending report whose minidump is a copy of FILE; prints its UUID\n"
    "  request UUID       asks for the report to be uploaded, even with uploads off or throttled: a\n"
    "                     handler with --url and periodic tasks sends it at its start or within 15\n"
    "                     minutes (mark UUID is the older name)\n"
    "  remove UUID        deletes the report and its files\n"
    "  sweep SECONDS      removes orphaned files older than SECONDS and stale records; prints the count\n"
    "  prune              one pruning pass with the default rule; prints the count\n"
    "  uploads on|off|status\n"
    "  client-id          prints the database's client id\n"
    "The database must exist, except for add and uploads on|off, which create it. Commands that only\n"
    "read (list, show, stack, client-id, uploads status) create and change nothing.\n"
    "options:\n"
    "  --help, -h         this text\n"
    "  --version          the program's version\n"
    "exit codes:\n"
    "  0  done\n"
    "  1  bad usage or a malformed argument (nothing was touched)\n"
    "  2  there is no crash report database at PATH, or it cannot be opened\n"
    "  3  the operation failed (an unknown report, a busy one, a file system or database error)\n";

// One line that says what is wrong; the details are in --help.
int UsageError(const std::string& what) {
  // 12 is the length of "skorrel_db: ".
  std::fwrite("skorrel_db: ", 1, 12, stderr);
  std::fwrite(what.data(), 1, what.size(), stderr);
  static constexpr char kHint[] = " (see skorrel_db --help)\n";
  // sizeof counts the terminating NUL, so one is subtracted.
  std::fwrite(kHint, 1, sizeof(kHint) - 1, stderr);
  std::fflush(stderr);
  // Returning the exit code lets callers write return UsageError(...).
  return kExitUsage;
}

void Out(const std::string& text) {
  // Flushed after each write so that output on stdout and stderr appears in call order.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void Err(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// One line per report, the fields in a fixed order for the people and scripts that read it.
std::string ToJson(const ReportRecord& record, const std::string& crash_signature = std::string()) {
  const Report& r = record.report;
  // ordered_json keeps insertion order, so the keys appear as assigned below.
  nlohmann::ordered_json json;
  json["uuid"] = r.uuid.ToString();
  json["state"] = ReportStateName(record.state);
  json["creation_time"] = r.creation_time;
  json["uploaded"] = r.uploaded;
  json["upload_attempts"] = r.upload_attempts;
  json["last_upload_attempt_time"] = r.last_upload_attempt_time;
  json["upload_explicitly_requested"] = r.upload_explicitly_requested;
  json["id"] = r.id;
  json["total_size"] = r.total_size;
  json["file_path"] = base::WideToUTF8(r.file_path.value());
  // Only show passes a signature; list output never has this key.
  if (!crash_signature.empty()) json["crash_signature"] = crash_signature;
  // A report id read from disk may hold bytes that are not UTF-8; they must not end the listing.
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

bool ParseUUID(const std::wstring& text, UUID* uuid) {
  // Reports malformed input itself; callers then return kExitUsage without another line.
  if (uuid->InitializeFromString(text)) return true;
  Err("malformed UUID: " + base::WideToUTF8(text) + "\n");
  return false;
}

int StatusExit(DatabaseStatus status, const UUID& uuid) {
  // kNotFound names the report and any other failure names the status; both give kExitFailed.
  if (status == DatabaseStatus::kOk) return 0;
  if (status == DatabaseStatus::kNotFound) {
    Err("no report " + uuid.ToString() + "\n");
  } else {
    Err(std::string("failed: ") + DatabaseStatusName(status) + "\n");
  }
  return kExitFailed;
}

int List(CrashReportDatabaseWin* database) {
  std::vector<ReportRecord> records;
  const DatabaseStatus status = database->ListAllReports(&records);
  // No report is involved here, so an empty UUID is passed.
  if (status != DatabaseStatus::kOk) return StatusExit(status, UUID());
  for (const ReportRecord& record : records) Out(ToJson(record));
  return 0;
}

bool FindRecord(CrashReportDatabaseWin* database, const UUID& uuid, ReportRecord* found, int* exit_code) {
  std::vector<ReportRecord> records;
  // A linear scan of the full listing; exit_code is written only when false is returned.
  const DatabaseStatus status = database->ListAllReports(&records);
  if (status != DatabaseStatus::kOk) {
    *exit_code = StatusExit(status, uuid);
    return false;
  }
  for (const ReportRecord& record : records) {
    if (record.report.uuid == uuid) {
      *found = record;
      return true;
    }
  }
  *exit_code = StatusExit(DatabaseStatus::kNotFound, uuid);
  return false;
}

// The report's minidump read back; false when it cannot be opened or read.
bool ReadMinidump(const ReportRecord& record, ProcessSnapshotMinidump* minidump) {
  FileReader reader;
  // Open short-circuits, so Initialize never sees a reader that failed to open.
  return reader.Open(record.report.file_path) && minidump->Initialize(&reader);
}

int Show(CrashReportDatabaseWin* database, const UUID& uuid) {
  ReportRecord record;
  int exit_code = 0;
  if (!FindRecord(database, uuid, &record, &exit_code)) return exit_code;
  std::string signature;
  ProcessSnapshotMinidump minidump;
  // A report whose minidump is missing or unreadable is still shown, without a signature, and
  // without the reader's complaints: they are not what was asked.
  const logging::LogSeverity level = logging::GetMinLogLevel();
  // Everything below fatal is muted during the read, and the previous level is restored right
  // after.
  logging::SetMinLogLevel(logging::LOGGING_FATAL);
  const bool read = ReadMinidump(record, &minidump);
  logging::SetMinLogLevel(level);
  // A stack stream with no signature frames gives no signature.
  if (read && minidump.Stack() && minidump.Stack()->signature_frame_count != 0) {
    signature = CrashSignatureText(minidump.Stack()->crash_signature);
  }
  Out(ToJson(record, signature));
  return 0;
}

std::string Hex(uint64_t value) {
  char text[24];
  // 24 bytes fit "0x", up to 16 hex digits and the NUL, 19 in all.
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// Names come from the crashed process: its control characters must not reach a terminal.
std::string Printable(std::string text) {
  for (char& c : text) {
    // Bytes of 0x80 and above are kept, so UTF-8 names pass through; only C0 controls and DEL
    // become '?'.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}

int Stack(CrashReportDatabaseWin* database, const UUID& uuid, bool text) {
  ReportRecord record;
  int exit_code = 0;
  if (!FindRecord(database, uuid, &record, &exit_code)) return exit_code;
  ProcessSnapshotMinidump minidump;
  if (!ReadMinidump(record, &minidump)) {
    Err("cannot read the minidump of report " + uuid.ToString() + "\n");
    return kExitFailed;
  }
  const StackStream* stack = minidump.Stack();
  if (!stack) {
    Err("report " + uuid.ToString() + " has no stack stream\n");
    return kExitFailed;
  }
  std::vector<std::string> modules;
  // Built in the minidump's module order, which frame.module_index indexes.
  for (const ModuleSnapshot* module : minidump.Modules()) modules.push_back(ModuleBaseName(module->Name()));
  std::map<uint64_t, std::string> names;
  // Threads absent from the thread list later get an empty name.
  for (const ThreadSnapshot* thread : minidump.Threads()) names[thread->ThreadID()] = thread->ThreadName();
  // Invalid UTF-8 in names is replaced rather than throwing partway through the output.
  const auto error_handler = nlohmann::ordered_json::error_handler_t::replace;
  for (const StackStreamThread& thread : stack->threads) {
    const bool crashed = thread.flags & kMinidumpStackThreadCrashed;
    const auto name = names.find(thread.thread_id);
    const std::string thread_name = name == names.end() ? std::string() : name->second;
    if (text) {
      std::string header = "thread " + std::to_string(thread.thread_id);
      if (!thread_name.empty()) header += " \"" + Printable(thread_name) + "\"";
      if (crashed) header += " (crashed)";
      if (thread.flags & kMinidumpStackThreadTruncated) header += " (truncated)";
      Out(header + "\n");
      for (size_t i = 0; i < thread.frames.size(); ++i) {
        const MinidumpStackFrame& frame = thread.frames[i];
        // A frame without a module prints its raw PC; otherwise the module name plus the offset,
        // e.g. "app.exe+0x1a2b".
        const std::string where = frame.module_index == kMinidumpStackNoModule
                                      ? Hex(frame.instruction_pointer)
                                      : Printable(modules[frame.module_index]) + "+" + Hex(frame.module_offset);
        Out("#" + std::to_string(i) + " " + where + "\n");
      }
      // Text mode skips the JSON form of the thread.
      continue;
    }
    nlohmann::ordered_json json;
    json["thread_id"] = thread.thread_id;
    json["crashed"] = crashed;
    json["name"] = thread_name;
    json["frames"] = nlohmann::ordered_json::array();
    for (const MinidumpStackFrame& frame : thread.frames) {
      nlohmann::ordered_json entry;
      if (frame.module_index == kMinidumpStackNoModule) {
        // A null module and a zero offset keep every frame object the same shape.
        entry["module"] = nullptr;
        entry["offset"] = 0;
      } else {
        entry["module"] = modules[frame.module_index];
        entry["offset"] = frame.module_offset;
      }
      entry["pc"] = Hex(frame.instruction_pointer);
      entry["sp"] = Hex(frame.stack_pointer);
      entry["trust"] = FrameTrustName(frame.trust);
      json["frames"].push_back(std::move(entry));
    }
    // One JSON object per line, one line per thread.
    Out(json.dump(-1, ' ', false, error_handler) + "\n");
  }
  return 0;
}

int Add(CrashReportDatabaseWin* database, FileReader& source, const std::wstring& source_path) {
  std::unique_ptr<CrashReportDatabase::ReportWriter> writer;
  DatabaseStatus status = database->PrepareNewCrashReport(&writer);
  if (status != DatabaseStatus::kOk) return StatusExit(status, UUID());
  // The copy goes in 64 KiB chunks (1 << 16 = 65536 bytes).
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const int64_t read = source.Read(buffer.data(), buffer.size());
    if (read < 0) {
      Err("cannot read " + base::WideToUTF8(source_path) + "\n");
      return kExitFailed;  // the unfinished writer takes its file with it
    }
    // A read of 0 marks the end of the source file.
    if (read == 0) break;
    if (!writer->Writer()->Write(buffer.data(), static_cast<size_t>(read))) {
      Err("cannot write the minidump\n");
      return kExitFailed;
    }
  }
  UUID uuid;
  // The report's UUID is known only once writing is finished.
  status = database->FinishedWritingCrashReport(std::move(writer), &uuid);
  if (status != DatabaseStatus::kOk) return StatusExit(status, uuid);
  Out(uuid.ToString() + "\n");
  return 0;
}

// The settings as they are on disk: a reader must not create or repair the file.
bool ReadSettings(CrashReportDatabaseWin* database, Settings::Data* data) {
  // The settings file is looked up in the database directory itself.
  const base::FilePath path = database->Directory().Append(L"settings.dat");
  // No handler has used the database yet: a state of the database, said in the tool's own line
  // rather than as a failed system call.
  if (!PathExists(path)) {
    Err("no settings file: " + base::WideToUTF8(path.value()) + "\n");
    return false;
  }
  if (Settings::ReadExisting(path, data)) return true;
  Err("cannot read the settings file\n");
  return false;
}

int Uploads(CrashReportDatabaseWin* database, const std::wstring& mode) {
  // status only reads; on and off go through SettingsFile, which writes the file.
  if (mode == L"status") {
    Settings::Data data;
    if (!ReadSettings(database, &data)) return kExitFailed;
    Out(data.options & Settings::kUploadsEnabled ? "enabled\n" : "disabled\n");
    return 0;
  }
  Settings* settings = database->SettingsFile();
  // Any mode other than "on" disables uploads; Run has already limited the mode to on, off or
  // status.
  if (!settings->SetUploadsEnabled(mode == L"on")) {
    Err("cannot write the settings file\n");
    return kExitFailed;
  }
  Out(mode == L"on" ? "enabled\n" : "disabled\n");
  return 0;
}

bool ParseSeconds(const std::wstring& text, int64_t* seconds) {
  // At most 18 digits, so the largest value, 999,999,999,999,999,999, stays below the int64 limit
  // of about 9.22e18. Signs, spaces and an empty string are refused, and "0" is accepted.
  if (text.empty() || text.size() > 18) return false;
  int64_t value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    value = value * 10 + (c - L'0');
  }
  *seconds = value;
  return true;
}

// One pass collects the options and positional words; the command and its argument are checked
// only after that.
int Run(const std::vector<std::wstring>& args) {
  std::optional<std::wstring> database_path;
  std::vector<std::wstring> rest;
  bool text = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::wstring& arg = args[i];
    // Accepted anywhere on the line and checked once the command is known.
    if (arg == L"--text") {
      text = true;
      continue;
    }
    // Handled when reached, so an earlier malformed option still fails first.
    if (arg == L"--help" || arg == L"-h") {
      Out(kUsage);
      return 0;
    }
    if (arg == L"--version") {
      Out(kVersion);
      return 0;
    }
    if (arg == L"--database" || arg.rfind(L"--database=", 0) == 0) {
      if (database_path) return UsageError("--database is given more than once");
      if (arg == L"--database") {
        if (i + 1 == args.size()) return UsageError("--database needs a path");
        database_path = args[++i];
      } else {
        // 11 is the length of "--database=".
        database_path = arg.substr(11);
      }
      if (database_path->empty()) return UsageError("--database needs a path");
    } else if (arg.size() > 1 && arg[0] == L'-' && rest.empty()) {
      return UsageError("unknown option " + base::WideToUTF8(arg));
    } else {
      rest.push_back(arg);
    }
  }
  if (!database_path) return UsageError("missing --database=PATH");
  if (rest.empty()) return UsageError("missing command");
  const std::wstring& command = rest[0];
  // What a command may do to the database directory: only read it, change a database that is
  // there, or create one where there is none.
  enum class Access { kRead, kChange, kCreate };
  struct Shape {
    const wchar_t* name;
    size_t arguments;
    Access access;
  };
  // mark and request share one shape and one action below.
  static constexpr Shape kCommands[] = {
      {L"list", 0, Access::kRead},    {L"show", 1, Access::kRead},     {L"add", 1, Access::kCreate},
      {L"mark", 1, Access::kChange},  {L"request", 1, Access::kChange}, {L"remove", 1, Access::kChange},
      {L"sweep", 1, Access::kChange},
      {L"prune", 0, Access::kChange}, {L"uploads", 1, Access::kCreate}, {L"client-id", 0, Access::kRead},
      {L"stack", 1, Access::kRead},
  };
  const Shape* shape = nullptr;
  for (const Shape& candidate : kCommands) {
    // There is no break; names in the table are unique, so at most one entry matches.
    if (command == candidate.name) shape = &candidate;
  }
  if (!shape) return UsageError("unknown command " + base::WideToUTF8(command));
  // The count is exact: rest holds the command plus its argument, if any.
  if (rest.size() != shape->arguments + 1) {
    return UsageError(base::WideToUTF8(command) + (shape->arguments ? " takes one argument" : " takes no argument"));
  }
  const std::wstring argument = shape->arguments ? rest[1] : std::wstring();
  if (text && command != L"stack") return UsageError("--text is for the stack command");

  // Arguments are checked before the database is touched, so a typo changes nothing.
  UUID uuid;
  int64_t seconds = 0;
  FileReader source;
  // These five commands take a UUID, which is parsed here before any database access.
  if (command == L"show" || command == L"stack" || command == L"mark" || command == L"request" || command == L"remove") {
    if (!ParseUUID(argument, &uuid)) return kExitUsage;
  } else if (command == L"sweep" && !ParseSeconds(argument, &seconds)) {
    return UsageError("sweep needs a number of seconds");
  } else if (command == L"uploads" && argument != L"on" && argument != L"off" && argument != L"status") {
    return UsageError("uploads takes on, off or status");
  } else if (command == L"add" && !source.Open(base::FilePath(argument))) {
    // Before the database is opened: a missing file must not leave a new database behind.
    return UsageError("cannot open " + base::WideToUTF8(argument));
  }

  Access access = shape->access;
  // uploads status only reads, although uploads as a command may create the database.
  if (command == L"uploads" && argument == L"status") access = Access::kRead;
  const base::FilePath path(*database_path);
  std::unique_ptr<CrashReportDatabaseWin> database;
  // Asked first, so that a plain "there is none" is not preceded by the database's own log line.
  const bool exists = CrashReportDatabaseWin::IsDatabaseDirectory(path);
  // Read access needs an existing database and opens it read-only; create opens or creates one;
  // change opens only an existing one. Any other case leaves database null.
  if (access == Access::kRead && exists) {
    database = CrashReportDatabaseWin::OpenReadOnly(path);
  } else if (access == Access::kCreate || exists) {
    database = CrashReportDatabaseWin::Open(path, access == Access::kCreate);
  }
  // A failed open and an absent database both end here with exit code 2.
  if (!database) {
    Err("skorrel_db: no crash report database at " + base::WideToUTF8(*database_path) + "\n");
    return kExitNoDatabase;
  }

  if (command == L"list") return List(database.get());
  if (command == L"show") return Show(database.get(), uuid);
  if (command == L"stack") return Stack(database.get(), uuid, text);
  if (command == L"add") return Add(database.get(), source, argument);
  // The older name mark and request do the same thing.
  if (command == L"mark" || command == L"request") return StatusExit(database->MarkForUpload(uuid), uuid);
  if (command == L"remove") return StatusExit(database->RemoveReport(uuid), uuid);
  if (command == L"sweep") {
    // Prints the number of items SweepDatabase removed.
    Out(std::to_string(database->SweepDatabase(seconds)) + "\n");
    return 0;
  }
  if (command == L"prune") {
    // Applies the default rule once and prints how many reports were pruned.
    auto rule = MakeDefaultPruneRule();
    Out(std::to_string(PruneCrashReportDatabase(database.get(), rule.get())) + "\n");
    return 0;
  }
  if (command == L"uploads") return Uploads(database.get(), argument);
  // client-id
  Settings::Data settings;
  // Reaching here means the command is client-id, the only one left in the table.
  if (!ReadSettings(database.get(), &settings)) return kExitFailed;
  Out(settings.client_id.ToString() + "\n");
  return 0;
}

}  // namespace
}  // namespace skorrel

int wmain(int argc, wchar_t** argv) {
  logging::LogSettings settings;
  // Log lines go to stderr, leaving stdout for command output.
  settings.logging_dest = logging::LOG_TO_STDERR;
  logging::ConfigureLogging(settings);
  // JSON lines and UUIDs end in a bare newline, whatever the console would make of them.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // The program name is dropped; Run sees only the arguments.
  std::vector<std::wstring> args(argv + 1, argv + argc);
  return skorrel::Run(args);
}
