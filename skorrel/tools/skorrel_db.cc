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
#include <memory>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/strings/utf.h"
#include "skorrel/client/crash_report_database_win.h"
#include "skorrel/client/prune_crash_reports.h"
#include "skorrel/client/settings.h"

namespace skorrel {
namespace {

constexpr int kExitUsage = 1;
constexpr int kExitNoDatabase = 2;
constexpr int kExitFailed = 3;

constexpr char kUsage[] =
    "usage: skorrel_db --database=PATH COMMAND [ARGUMENT]\n"
    "commands:\n"
    "  list               every report, one JSON object per line\n"
    "  show UUID          one report as JSON\n"
    "  add FILE           a new pending report whose minidump is a copy of FILE; prints its UUID\n"
    "  mark UUID          asks for the report to be uploaded\n"
    "  remove UUID        deletes the report and its files\n"
    "  sweep SECONDS      removes orphaned files older than SECONDS and stale records; prints the count\n"
    "  prune              one pruning pass with the default rule; prints the count\n"
    "  uploads on|off|status\n"
    "  client-id          prints the database's client id\n"
    "The database must exist, except for add and uploads on|off, which create it. Commands that only\n"
    "read (list, show, client-id, uploads status) create and change nothing.\n";

void Out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void Err(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
      out += escaped;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

std::string ToJson(const ReportRecord& record) {
  const Report& r = record.report;
  std::string json = "{";
  json += "\"uuid\":" + JsonString(r.uuid.ToString());
  json += ",\"state\":" + JsonString(ReportStateName(record.state));
  json += ",\"creation_time\":" + std::to_string(r.creation_time);
  json += std::string(",\"uploaded\":") + (r.uploaded ? "true" : "false");
  json += ",\"upload_attempts\":" + std::to_string(r.upload_attempts);
  json += ",\"last_upload_attempt_time\":" + std::to_string(r.last_upload_attempt_time);
  json += std::string(",\"upload_explicitly_requested\":") + (r.upload_explicitly_requested ? "true" : "false");
  json += ",\"id\":" + JsonString(r.id);
  json += ",\"total_size\":" + std::to_string(r.total_size);
  json += ",\"file_path\":" + JsonString(base::WideToUTF8(r.file_path.value()));
  return json + "}\n";
}

bool ParseUUID(const std::wstring& text, UUID* uuid) {
  if (uuid->InitializeFromString(text)) return true;
  Err("malformed UUID: " + base::WideToUTF8(text) + "\n");
  return false;
}

int StatusExit(DatabaseStatus status, const UUID& uuid) {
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
  if (status != DatabaseStatus::kOk) return StatusExit(status, UUID());
  for (const ReportRecord& record : records) Out(ToJson(record));
  return 0;
}

int Show(CrashReportDatabaseWin* database, const UUID& uuid) {
  std::vector<ReportRecord> records;
  const DatabaseStatus status = database->ListAllReports(&records);
  if (status != DatabaseStatus::kOk) return StatusExit(status, uuid);
  for (const ReportRecord& record : records) {
    if (record.report.uuid == uuid) {
      Out(ToJson(record));
      return 0;
    }
  }
  return StatusExit(DatabaseStatus::kNotFound, uuid);
}

int Add(CrashReportDatabaseWin* database, const std::wstring& source_path) {
  FileReader source;
  if (!source.Open(base::FilePath(source_path))) {
    Err("cannot open " + base::WideToUTF8(source_path) + "\n");
    return kExitUsage;
  }
  std::unique_ptr<CrashReportDatabase::ReportWriter> writer;
  DatabaseStatus status = database->PrepareNewCrashReport(&writer);
  if (status != DatabaseStatus::kOk) return StatusExit(status, UUID());
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const int64_t read = source.Read(buffer.data(), buffer.size());
    if (read < 0) {
      Err("cannot read " + base::WideToUTF8(source_path) + "\n");
      return kExitFailed;  // the unfinished writer takes its file with it
    }
    if (read == 0) break;
    if (!writer->Writer()->Write(buffer.data(), static_cast<size_t>(read))) {
      Err("cannot write the minidump\n");
      return kExitFailed;
    }
  }
  UUID uuid;
  status = database->FinishedWritingCrashReport(std::move(writer), &uuid);
  if (status != DatabaseStatus::kOk) return StatusExit(status, uuid);
  Out(uuid.ToString() + "\n");
  return 0;
}

// The settings as they are on disk: a reader must not create or repair the file.
bool ReadSettings(CrashReportDatabaseWin* database, Settings::Data* data) {
  if (Settings::ReadExisting(database->Directory().Append(L"settings.dat"), data)) return true;
  Err("cannot read the settings file\n");
  return false;
}

int Uploads(CrashReportDatabaseWin* database, const std::wstring& mode) {
  if (mode == L"status") {
    Settings::Data data;
    if (!ReadSettings(database, &data)) return kExitFailed;
    Out(data.options & Settings::kUploadsEnabled ? "enabled\n" : "disabled\n");
    return 0;
  }
  Settings* settings = database->SettingsFile();
  if (!settings->SetUploadsEnabled(mode == L"on")) {
    Err("cannot write the settings file\n");
    return kExitFailed;
  }
  Out(mode == L"on" ? "enabled\n" : "disabled\n");
  return 0;
}

bool ParseSeconds(const std::wstring& text, int64_t* seconds) {
  if (text.empty() || text.size() > 18) return false;
  int64_t value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    value = value * 10 + (c - L'0');
  }
  *seconds = value;
  return true;
}

int Run(const std::vector<std::wstring>& args) {
  std::wstring database_path;
  std::vector<std::wstring> rest;
  for (const std::wstring& arg : args) {
    if (arg.rfind(L"--database=", 0) == 0 && database_path.empty() && rest.empty()) {
      database_path = arg.substr(11);
    } else if (arg == L"--help" || arg == L"-h") {
      Out(kUsage);
      return 0;
    } else {
      rest.push_back(arg);
    }
  }
  if (database_path.empty() || rest.empty()) {
    Err(kUsage);
    return kExitUsage;
  }
  const std::wstring& command = rest[0];
  // What a command may do to the database directory: only read it, change a database that is
  // there, or create one where there is none.
  enum class Access { kRead, kChange, kCreate };
  struct Shape {
    const wchar_t* name;
    size_t arguments;
    Access access;
  };
  static constexpr Shape kCommands[] = {
      {L"list", 0, Access::kRead},    {L"show", 1, Access::kRead},     {L"add", 1, Access::kCreate},
      {L"mark", 1, Access::kChange},  {L"remove", 1, Access::kChange}, {L"sweep", 1, Access::kChange},
      {L"prune", 0, Access::kChange}, {L"uploads", 1, Access::kCreate}, {L"client-id", 0, Access::kRead},
  };
  const Shape* shape = nullptr;
  for (const Shape& candidate : kCommands) {
    if (command == candidate.name) shape = &candidate;
  }
  if (!shape) {
    Err("unknown command: " + base::WideToUTF8(command) + "\n" + kUsage);
    return kExitUsage;
  }
  if (rest.size() != shape->arguments + 1) {
    Err("wrong number of arguments for " + base::WideToUTF8(command) + "\n" + kUsage);
    return kExitUsage;
  }
  const std::wstring argument = shape->arguments ? rest[1] : std::wstring();

  // Arguments are checked before the database is touched, so a typo changes nothing.
  UUID uuid;
  int64_t seconds = 0;
  if (command == L"show" || command == L"mark" || command == L"remove") {
    if (!ParseUUID(argument, &uuid)) return kExitUsage;
  } else if (command == L"sweep" && !ParseSeconds(argument, &seconds)) {
    Err("sweep needs a number of seconds\n");
    return kExitUsage;
  } else if (command == L"uploads" && argument != L"on" && argument != L"off" && argument != L"status") {
    Err("uploads takes on, off or status\n");
    return kExitUsage;
  }

  Access access = shape->access;
  if (command == L"uploads" && argument == L"status") access = Access::kRead;
  const base::FilePath path(database_path);
  std::unique_ptr<CrashReportDatabaseWin> database;
  if (access == Access::kRead) {
    database = CrashReportDatabaseWin::OpenReadOnly(path);
  } else if (access == Access::kCreate || CrashReportDatabaseWin::IsDatabaseDirectory(path)) {
    database = CrashReportDatabaseWin::Open(path, access == Access::kCreate);
  }
  if (!database) {
    Err("no crash report database at " + base::WideToUTF8(database_path) + "\n");
    return kExitNoDatabase;
  }

  if (command == L"list") return List(database.get());
  if (command == L"show") return Show(database.get(), uuid);
  if (command == L"add") return Add(database.get(), argument);
  if (command == L"mark") return StatusExit(database->MarkForUpload(uuid), uuid);
  if (command == L"remove") return StatusExit(database->RemoveReport(uuid), uuid);
  if (command == L"sweep") {
    Out(std::to_string(database->SweepDatabase(seconds)) + "\n");
    return 0;
  }
  if (command == L"prune") {
    auto rule = MakeDefaultPruneRule();
    Out(std::to_string(PruneCrashReportDatabase(database.get(), rule.get())) + "\n");
    return 0;
  }
  if (command == L"uploads") return Uploads(database.get(), argument);
  // client-id
  Settings::Data settings;
  if (!ReadSettings(database.get(), &settings)) return kExitFailed;
  Out(settings.client_id.ToString() + "\n");
  return 0;
}

}  // namespace
}  // namespace skorrel

int wmain(int argc, wchar_t** argv) {
  logging::LogSettings settings;
  settings.logging_dest = logging::LOG_TO_STDERR;
  logging::ConfigureLogging(settings);
  // JSON lines and UUIDs end in a bare newline, whatever the console would make of them.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::wstring> args(argv + 1, argv + argc);
  return skorrel::Run(args);
}
