// Runs the real skorrel_db program against databases in temporary directories.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/strings/utf.h"
#include "skorrel/client/crash_report_database_win.h"
#include "skorrel/client/settings.h"
#include "skorrel/minidump/minidump_file_writer.h"
#include "skorrel/snapshot/minidump/minidump_stack_stream.h"
#include "skorrel/snapshot/test/test_snapshots.h"
#include "skorrel/util/string_file.h"
#include "testing/temp_dir.h"
#include "testing/test_process.h"

namespace skorrel {
namespace {

// What one run of the program left behind: its exit code and everything it wrote to standard
// output and standard error, read back from the files they were sent to.
struct Result {
  // Starts with all bits set, a value none of the tests expect as an exit code.
  DWORD exit_code = ~0u;
  std::string out;
  std::string err;
};

// Each test gets its own temporary directory in temp_, so the database at DatabasePath and the
// output files start out absent in every test.
class SkorrelDbTest : public testing::Test {
 protected:
  std::wstring DatabasePath() const { return temp_.Append(L"db"); }

  // The program's standard output and error go to files; it runs in a kill-on-close job.
  Result Run(const std::vector<std::wstring>& args, bool with_database = true) {
    // Every part of the command line is wrapped in double quotes, so paths with spaces reach the
    // program as one argument.
    std::wstring command = L"\"" + testing_support::BinPath(L"skorrel_db.exe") + L"\"";
    // The database option goes before the command's own arguments; tests that check where the
    // option may stand pass with_database false and put it in args themselves.
    if (with_database) command += L" \"--database=" + DatabasePath() + L"\"";
    for (const std::wstring& arg : args) command += L" \"" + arg + L"\"";
    testing_support::LaunchOptions options;
    options.stdout_path = temp_.Append(L"out.txt");
    options.stderr_path = temp_.Append(L"err.txt");
    Result result;
    // The output files are read only after RunToExit returns; every run reuses the same two file
    // names.
    result.exit_code = testing_support::RunToExit(command, options);
    result.out = testing_support::ReadFileToString(options.stdout_path);
    result.err = testing_support::ReadFileToString(options.stderr_path);
    return result;
  }

  // Adds a 13-byte file (the text "MDMP-contents") through the program's add command and returns
  // the new report's UUID; the first call is what creates the database.
  std::string AddReport() {
    const std::wstring source = temp_.Append(L"source.dmp");
    EXPECT_TRUE(testing_support::WriteStringToFile(source, "MDMP-contents"));
    Result added = Run({L"add", source});
    EXPECT_EQ(added.exit_code, 0u) << added.err;
    // add prints the UUID and a newline: 36 characters plus 1 gives 37.
    EXPECT_EQ(added.out.size(), 37u);
    // The first 36 characters, the UUID without its newline.
    return added.out.substr(0, 36);
  }

  testing_support::ScopedTempDir temp_;
};

// A dump with two modules, two threads (one named, with a terminal escape in its name) and,
// unless asked not to, a stack stream made here: the crashed thread with a frame in the
// executable and one outside every module, the other with a frame in the second module and cut
// short.
std::string DumpWithStack(bool with_stack) {
  // The snapshot is built by hand and serialized through MinidumpFileWriter into memory; the
  // caller writes the bytes to a file for add.
  test::TestProcessSnapshot snapshot;
  snapshot.client_id_.InitializeFromString("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
  // Thread 10 carries a name holding the escape byte 0x1b and thread 11 an empty name; these are
  // the ids the stack stream below refers to.
  for (const auto& [id, name] : {std::pair<uint64_t, const char*>{10, "crash\x1b[2Jmain"}, {11, ""}}) {
    auto thread = std::make_unique<test::TestThreadSnapshot>();
    thread->id_ = id;
    thread->name_ = name;
    snapshot.threads_.push_back(std::move(thread));
  }
  test::TestModuleSnapshot* exe = snapshot.AddModule();
  exe->name_ = "C:\\app\\crash_target.exe";
  exe->address_ = 0x140000000;
  exe->size_ = 0x5000;
  test::TestModuleSnapshot* ntdll = snapshot.AddModule();
  ntdll->name_ = "C:\\windows\\system32\\ntdll.dll";
  ntdll->address_ = 0x7ff000000000;
  ntdll->size_ = 0x100000;
  // Hands the writer one extra stream of type kMinidumpStreamTypeStack, encoded with
  // EncodeStackStream; the snapshot argument goes unused.
  class Source final : public UserStreamDataSource {
   public:
    bool ProduceStreamData(const ProcessSnapshot*, uint32_t* type, std::vector<uint8_t>* data) override {
      StackStream stream;
      stream.signature_frame_count = 2;
      // show prints this as 16 lowercase hex digits with the leading zero kept:
      // "0123456789abcdef".
      stream.crash_signature = 0x0123456789abcdefull;
      StackStreamThread crashed{10, kMinidumpStackThreadCrashed, {}};
      // As the expected output shows, the fields are module index, trust, offset, pc and sp: trust
      // 0 prints as context, 3 as scan and 1 as unwind; the second frame has
      // kMinidumpStackNoModule, so it prints with module null.
      crashed.frames = {{0, 0, 0x1550, 0x140001550, 0x7ff000}, {kMinidumpStackNoModule, 3, 0, 0x1234, 0x7ff008}};
      StackStreamThread other{11, kMinidumpStackThreadTruncated, {}};
      // Module index 1 is ntdll.dll, the second module added, and offset 0x20 is pc 0x7ff000000020
      // minus its base 0x7ff000000000.
      other.frames = {{1, 1, 0x20, 0x7ff000000020, 0x8000}};
      stream.threads = {crashed, other};
      *type = kMinidumpStreamTypeStack;
      *data = EncodeStackStream(stream);
      return true;
    }
  } source;
  MinidumpFileWriter writer;
  writer.InitializeFromSnapshot(&snapshot);
  // Without this call the dump has modules and threads but no stack stream, which the stack
  // command must refuse.
  if (with_stack) writer.AddUserExtensionStream(&source, &snapshot);
  StringFile file;
  EXPECT_TRUE(writer.WriteEverything(&file));
  return file.string();
}

TEST_F(SkorrelDbTest, StackPrintsTheHandlersStacksAndShowItsSignature) {
  // Index 0 holds the report added from plain.dmp, index 1 the one from stack.dmp.
  std::string uuids[2];
  for (int with_stack = 0; with_stack < 2; ++with_stack) {
    const std::wstring path = temp_.Append(with_stack ? L"stack.dmp" : L"plain.dmp");
    ASSERT_TRUE(testing_support::WriteStringToFile(path, DumpWithStack(with_stack)));
    const Result added = Run({L"add", path});
    ASSERT_EQ(added.exit_code, 0u) << added.err;
    uuids[with_stack] = added.out.substr(0, 36);
  }
  const std::wstring with_stack = base::UTF8ToWide(uuids[1]);

  const Result stack = Run({L"stack", with_stack});
  EXPECT_EQ(stack.exit_code, 0u) << stack.err;
  EXPECT_EQ(stack.out,
            "{\"thread_id\":10,\"crashed\":true,\"name\":\"crash\\u001b[2Jmain\",\"frames\":["
            "{\"module\":\"crash_target.exe\",\"offset\":5456,\"pc\":\"0x140001550\",\"sp\":\"0x7ff000\","
            "\"trust\":\"context\"},"
            "{\"module\":null,\"offset\":0,\"pc\":\"0x1234\",\"sp\":\"0x7ff008\",\"trust\":\"scan\"}]}\n"
            "{\"thread_id\":11,\"crashed\":false,\"name\":\"\",\"frames\":["
            "{\"module\":\"ntdll.dll\",\"offset\":32,\"pc\":\"0x7ff000000020\",\"sp\":\"0x8000\","
            "\"trust\":\"unwind\"}]}\n");
  // Success leaves standard error empty.
  EXPECT_EQ(stack.err, "");

  const Result text = Run({L"stack", with_stack, L"--text"});
  EXPECT_EQ(text.exit_code, 0u) << text.err;
  // In text form the escape byte becomes '?', an empty name is left out, the thread's state
  // follows in parentheses and a frame with no module prints only its pc.
  EXPECT_EQ(text.out,
            "thread 10 \"crash?[2Jmain\" (crashed)\n#0 crash_target.exe+0x1550\n#1 0x1234\n"
            "thread 11 (truncated)\n#0 ntdll.dll+0x20\n");

  const Result show = Run({L"show", with_stack});
  EXPECT_EQ(show.exit_code, 0u);
  // The signature is the last field of show's line.
  EXPECT_NE(show.out.find(",\"crash_signature\":\"0123456789abcdef\"}\n"), std::string::npos) << show.out;

  // A dump without the stream: one line, the operation failed; show has no signature.
  const Result none = Run({L"stack", base::UTF8ToWide(uuids[0])});
  EXPECT_EQ(none.exit_code, 3u);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "report " + uuids[0] + " has no stack stream\n");
  // Without a stack stream show leaves the field out entirely.
  EXPECT_EQ(Run({L"show", base::UTF8ToWide(uuids[0])}).out.find("crash_signature"), std::string::npos);

  // --text belongs to stack; list refuses it as bad usage (code 1).
  EXPECT_EQ(Run({L"list", L"--text"}).exit_code, 1u);
}

TEST_F(SkorrelDbTest, AddListShowAndRemove) {
  const std::string uuid = AddReport();
  const std::wstring wide_uuid = base::UTF8ToWide(uuid);
  // add copies the source file to reports\<uuid>.dmp inside the database.
  EXPECT_EQ(testing_support::ReadFileToString(DatabasePath() + L"\\reports\\" + wide_uuid + L".dmp"), "MDMP-contents");

  const Result list = Run({L"list"});
  ASSERT_EQ(list.exit_code, 0u) << list.err;
  const std::string dump_path = base::WideToUTF8(DatabasePath()) + "\\reports\\" + uuid + ".dmp";
  std::string escaped_path;
  // In JSON every backslash of the Windows path is doubled.
  for (char c : dump_path) {
    if (c == '\\') escaped_path += '\\';
    escaped_path += c;
  }
  // The whole line, so a field lost, renamed or misquoted shows.
  const std::string prefix = "{\"uuid\":\"" + uuid + "\",\"state\":\"pending\",\"creation_time\":";
  // creation_time lies between the checked prefix and suffix and is not compared, since it depends
  // on when the report was added.
  ASSERT_EQ(list.out.substr(0, prefix.size()), prefix);
  // total_size 13 is the length of "MDMP-contents"; id is empty because nothing was uploaded.
  const std::string suffix =
      ",\"uploaded\":false,\"upload_attempts\":0,\"last_upload_attempt_time\":0,"
      "\"upload_explicitly_requested\":false,\"id\":\"\",\"total_size\":13,\"file_path\":\"" +
      escaped_path + "\"}\n";
  // Guards the substr below and requires some creation_time value between the two checked parts.
  ASSERT_GT(list.out.size(), prefix.size() + suffix.size());
  EXPECT_EQ(list.out.substr(list.out.size() - suffix.size()), suffix);

  const Result show = Run({L"show", wide_uuid});
  EXPECT_EQ(show.exit_code, 0u);
  // show prints exactly the line list prints for the same report.
  EXPECT_EQ(show.out, list.out);

  const Result removed = Run({L"remove", wide_uuid});
  EXPECT_EQ(removed.exit_code, 0u) << removed.err;
  // With its only report gone, list prints nothing.
  EXPECT_EQ(Run({L"list"}).out, "");
  const Result again = Run({L"remove", wide_uuid});
  // Removing the same report twice fails the operation (3) and names the UUID.
  EXPECT_EQ(again.exit_code, 3u);
  EXPECT_NE(again.err.find("no report " + uuid), std::string::npos) << again.err;
}

// The server's report id is whatever the server sent: quotes, backslashes, control characters
// and text that is not ASCII must all come out as valid JSON for the same string.
TEST_F(SkorrelDbTest, ServerIdIsEscapedAsJson) {
  const struct {
    const char* id;
    const char* json;
  } cases[] = {
      {"a\"b\\c/d\n\t\x01\x1f\x7f\xc3\xa9", "a\\\"b\\\\c/d\\n\\t\\u0001\\u001f\x7f\xc3\xa9"},
      // Not UTF-8: replaced, so that the line stays valid JSON.
      {"x\xffy", "x\xef\xbf\xbdy"},
  };
  // Each case adds its own report, so an earlier case never changes the one checked.
  for (const auto& c : cases) {
    const std::string uuid = AddReport();
    auto database = CrashReportDatabaseWin::Open(base::FilePath(DatabasePath()), false);
    ASSERT_TRUE(database);
    UUID parsed;
    ASSERT_TRUE(parsed.InitializeFromString(uuid));
    std::unique_ptr<const CrashReportDatabase::ReportUpload> upload;
    // The report is checked out and recorded as uploaded directly through the database, with the
    // case's id as the server's id.
    ASSERT_EQ(database->CheckOutForUpload(parsed, &upload, false), DatabaseStatus::kOk);
    ASSERT_EQ(database->RecordUploadComplete(std::move(upload), c.id), DatabaseStatus::kOk);
    // The database is closed before the program runs against it.
    database.reset();

    const Result shown = Run({L"show", base::UTF8ToWide(uuid)});
    ASSERT_EQ(shown.exit_code, 0u) << shown.err;
    EXPECT_NE(shown.out.find("\"uploaded\":true,"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find(std::string(",\"id\":\"") + c.json + "\","), std::string::npos) << shown.out;
  }
}

TEST_F(SkorrelDbTest, MarkShowsInTheListingAndStatesAreNamed) {
  const std::string uuid = AddReport();
  auto database = CrashReportDatabaseWin::Open(base::FilePath(DatabasePath()), false);
  ASSERT_TRUE(database);
  UUID parsed;
  ASSERT_TRUE(parsed.InitializeFromString(uuid));
  // Skipping the upload moves the new pending report to completed.
  ASSERT_EQ(database->SkipUpload(parsed, SkipReason::kUploadsDisabled), DatabaseStatus::kOk);
  EXPECT_NE(Run({L"show", base::UTF8ToWide(uuid)}).out.find("\"state\":\"completed\""), std::string::npos);

  // request puts the completed report back to pending and sets upload_explicitly_requested.
  EXPECT_EQ(Run({L"request", base::UTF8ToWide(uuid)}).exit_code, 0u);
  const std::string shown = Run({L"show", base::UTF8ToWide(uuid)}).out;
  EXPECT_NE(shown.find("\"state\":\"pending\""), std::string::npos) << shown;
  EXPECT_NE(shown.find("\"upload_explicitly_requested\":true"), std::string::npos) << shown;

  std::unique_ptr<const CrashReportDatabase::ReportUpload> upload;
  // While upload holds the checkout the report shows as uploading; it stays checked out until
  // upload is destroyed at the end of the test.
  ASSERT_EQ(database->CheckOutForUpload(parsed, &upload, false), DatabaseStatus::kOk);
  EXPECT_NE(Run({L"list"}).out.find("\"state\":\"uploading\""), std::string::npos);
  // mark is refused for a report checked out for upload: exit 3 and "busy" on standard error.
  const Result busy = Run({L"mark", base::UTF8ToWide(uuid)});
  EXPECT_EQ(busy.exit_code, 3u);
  EXPECT_NE(busy.err.find("busy"), std::string::npos) << busy.err;
}

TEST_F(SkorrelDbTest, BadInputIsRefusedWithoutTouchingTheDatabase) {
  struct Case {
    std::vector<std::wstring> args;
    bool with_database;
    // No database exists during these runs: list, otherwise valid, gets 2 (no database), while
    // every other case gets 1 (bad usage), so its arguments are checked before the database is
    // looked for.
    DWORD exit_code;
  } cases[] = {
      {{L"list"}, true, 2},                                              // missing database
      {{L"show", L"not-a-uuid"}, true, 1},
      {{L"remove", L"00112233-4455-6677-8899-aabbccddeef"}, true, 1},    // 35 characters
      {{L"sweep", L"-5"}, true, 1},
      {{L"uploads", L"maybe"}, true, 1},
      {{L"frobnicate"}, true, 1},
      {{L"show"}, true, 1},
      {{L"list"}, false, 1},
      {{L"add", temp_.Append(L"no-such-file")}, true, 1},               // checked before creating
  };
  for (const Case& c : cases) {
    const Result result = Run(c.args, c.with_database);
    EXPECT_EQ(result.exit_code, c.exit_code) << base::WideToUTF8(c.args[0]);
    EXPECT_FALSE(result.err.empty());
  }
  // Only add and uploads may create the database.
  EXPECT_EQ(::GetFileAttributesW(DatabasePath().c_str()), INVALID_FILE_ATTRIBUTES);

  AddReport();
  // A well-formed UUID that names no report fails the operation (3) instead of being bad usage.
  const Result unknown = Run({L"show", L"00112233-4455-4677-8899-aabbccddeeff"});
  EXPECT_EQ(unknown.exit_code, 3u);
  // With a database present, a missing source file is still bad usage (1).
  const Result missing_file = Run({L"add", temp_.Append(L"no-such-file")});
  EXPECT_EQ(missing_file.exit_code, 1u);
}

TEST_F(SkorrelDbTest, ConsentAndClientIdAreSharedWithTheService) {
  // uploads off creates the database, so status can be read next.
  EXPECT_EQ(Run({L"uploads", L"off"}).exit_code, 0u);
  Result status = Run({L"uploads", L"status"});
  ASSERT_EQ(status.exit_code, 0u) << status.err;
  EXPECT_EQ(status.out, "disabled\n");
  EXPECT_EQ(Run({L"uploads", L"on"}).exit_code, 0u);

  Settings settings;
  // Reads the settings file the program wrote.
  ASSERT_TRUE(settings.OpenSettings(base::FilePath(DatabasePath() + L"\\settings.dat")));
  bool enabled = false;
  ASSERT_TRUE(settings.GetUploadsEnabled(&enabled));
  EXPECT_TRUE(enabled);
  EXPECT_EQ(Run({L"uploads", L"status"}).out, "enabled\n");
  UUID client_id;
  ASSERT_TRUE(settings.GetClientID(&client_id));
  // client-id prints the ID stored in settings.dat and a newline.
  EXPECT_EQ(Run({L"client-id"}).out, client_id.ToString() + "\n");

  EXPECT_EQ(Run({L"uploads", L"off"}).exit_code, 0u);
  ASSERT_TRUE(settings.GetUploadsEnabled(&enabled));
  // The test expects this already-open Settings to see the program's later change.
  EXPECT_FALSE(enabled);
}

// Every name under `path`, with its size for files, so that any file made or changed shows.
std::string Tree(const std::wstring& path, const std::wstring& prefix = L"") {
  std::string out;
  WIN32_FIND_DATAW data;
  // Lists path\*; a missing directory gives no handle, so Tree of an absent path is the empty
  // string.
  HANDLE find = ::FindFirstFileW((path + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return out;
  do {
    const std::wstring name = data.cFileName;
    // Skipping the entries for the directory itself and its parent keeps the recursion from
    // looping.
    if (name == L"." || name == L"..") continue;
    out += base::WideToUTF8(prefix + name);
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      // A directory's line ends in "/" and its contents follow, each name prefixed with its path
      // below the root, e.g. "reports/<uuid>.dmp".
      out += "/\n" + Tree(path + L"\\" + name, prefix + name + L"/");
    } else {
      // Only the low 32 bits of size and of last-write time are kept; a rewrite or change of size
      // in a test shows in one of them.
      out += " " + std::to_string(data.nFileSizeLow) + " " + std::to_string(data.ftLastWriteTime.dwLowDateTime) + "\n";
    }
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
  return out;
}

// Every refusal is one line that says what is wrong, with no log line of the database before it.
TEST_F(SkorrelDbTest, ErrorsAreOneLineAndTheDatabaseMayBeGivenEitherWay) {
  const struct {
    std::vector<std::wstring> args;
    DWORD exit_code;
    const char* says;
  } cases[] = {
      {{L"list"}, 1, "missing --database=PATH"},
      {{L"--database"}, 1, "--database needs a path"},
      {{L"--database="}, 1, "--database needs a path"},
      {{L"--database=a", L"--database=b", L"list"}, 1, "more than once"},
      {{L"--database=a"}, 1, "missing command"},
      {{L"--verbose", L"--database=a", L"list"}, 1, "unknown option --verbose"},
      {{L"--database=a", L"frobnicate"}, 1, "unknown command frobnicate"},
      {{L"--database=a", L"list", L"extra"}, 1, "list takes no argument"},
      {{L"--database=a", L"sweep", L"soon"}, 1, "sweep needs a number of seconds"},
      {{L"--database", temp_.Append(L"none"), L"list"}, 2, "no crash report database at"},
      {{L"list", L"--database=" + temp_.Append(L"none")}, 2, "no crash report database at"},
  };
  for (const auto& c : cases) {
    // Each case carries its own database option, or none.
    const Result result = Run(c.args, /*with_database=*/false);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    // Exactly one line on standard error.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    // The test takes "] " as the mark of a log line printed before the error.
    EXPECT_EQ(result.err.find("] "), std::string::npos) << "a log line: " << result.err;
  }

  // Both spellings, before or after the command, reach the same database.
  const std::string uuid = AddReport();
  // --database PATH as two arguments before the command, and --database=PATH after it.
  for (const auto& args : std::vector<std::vector<std::wstring>>{
           {L"--database", DatabasePath(), L"list"}, {L"list", L"--database=" + DatabasePath()}}) {
    const Result result = Run(args, /*with_database=*/false);
    EXPECT_EQ(result.exit_code, 0u) << result.err;
    EXPECT_NE(result.out.find(uuid), std::string::npos) << result.out;
  }

  const Result version = Run({L"--version"}, false);
  EXPECT_EQ(version.exit_code, 0u);
  // rfind from position 0 can only match at the start, so this checks the output begins with the
  // program's name.
  EXPECT_EQ(version.out.rfind("skorrel_db (Skorrel) ", 0), 0u) << version.out;
  const Result help = Run({L"--help"}, false);
  EXPECT_EQ(help.exit_code, 0u);
  for (const char* code : {"  1  bad usage", "  2  there is no crash report database", "  3  the operation failed"}) {
    EXPECT_NE(help.out.find(code), std::string::npos) << help.out;
  }
}

TEST_F(SkorrelDbTest, CommandsThatReadCreateAndChangeNothing) {
  const std::vector<std::vector<std::wstring>> reads = {
      {L"list"}, {L"show", L"00112233-4455-4677-8899-aabbccddeeff"}, {L"client-id"}, {L"uploads", L"status"}};
  // A plain directory is no database: reading it, or changing it, is refused and adds nothing.
  ASSERT_TRUE(::CreateDirectoryW(DatabasePath().c_str(), nullptr));
  ASSERT_TRUE(testing_support::WriteStringToFile(DatabasePath() + L"\\notes.txt", "mine"));
  const std::string plain = Tree(DatabasePath());
  std::vector<std::vector<std::wstring>> all = reads;
  for (const auto& change : std::vector<std::vector<std::wstring>>{
           {L"mark", L"00112233-4455-4677-8899-aabbccddeeff"},
           {L"remove", L"00112233-4455-4677-8899-aabbccddeeff"},
           {L"sweep", L"0"},
           {L"prune"}}) {
    all.push_back(change);
  }
  // Each command, read or change, gets 2 and leaves every name, size and write time under the
  // directory as it was.
  for (const auto& args : all) {
    const Result result = Run(args);
    EXPECT_EQ(result.exit_code, 2u) << base::WideToUTF8(args[0]) << ": " << result.err;
    EXPECT_EQ(Tree(DatabasePath()), plain) << base::WideToUTF8(args[0]);
  }

  // In a database, reads leave every file as it was: no settings, lock or metadata file appears.
  ASSERT_TRUE(::DeleteFileW((DatabasePath() + L"\\notes.txt").c_str()));
  const std::string uuid = AddReport();
  const std::string before = Tree(DatabasePath());
  // add creates no settings.dat, which the client-id check below relies on.
  ASSERT_EQ(before.find("settings.dat"), std::string::npos) << before;
  // Exit codes are not checked here, since client-id fails in this state; only the file tree
  // matters.
  for (const auto& args : reads) {
    const Result result = Run(args);
    EXPECT_EQ(Tree(DatabasePath()), before) << base::WideToUTF8(args[0]);
  }
  // There is no settings file to read it from: one line says so.
  const Result no_settings = Run({L"client-id"});
  // client-id does not create the settings file it lacks; it fails with 3 and one line naming the
  // path.
  EXPECT_EQ(no_settings.exit_code, 3u);
  EXPECT_EQ(no_settings.err, "no settings file: " + base::WideToUTF8(DatabasePath()) + "\\settings.dat\n");
  EXPECT_EQ(Run({L"show", base::UTF8ToWide(uuid)}).exit_code, 0u);
}

TEST_F(SkorrelDbTest, AHugeDamagedMetadataFileIsLoggedOnceAndKeepsItsMinidumps) {
  const std::string uuid = AddReport();
  // A valid header over 200,000 zeroed records: none of them names its own minidump.
  MetadataFileHeader header = {MetadataFileHeader::kMagic, 1, 200000, 0};
  std::string contents(reinterpret_cast<const char*>(&header), sizeof(header));
  // The zero-filled area is one byte longer than 200,000 records.
  contents.append(size_t{200000} * sizeof(MetadataRecord) + 1, '\0');
  ASSERT_TRUE(testing_support::WriteStringToFile(DatabasePath() + L"\\metadata", contents));

  const Result list = Run({L"list"});
  EXPECT_EQ(list.exit_code, 0u);
  EXPECT_EQ(list.out, "");
  size_t lines = 0;
  for (char c : list.err) lines += c == '\n';
  // Damage is reported in at most two lines, not one per record.
  EXPECT_LE(lines, 2u) << list.err.substr(0, 2000);
  EXPECT_NE(list.err.find("200000 records left out"), std::string::npos) << list.err.substr(0, 2000);

  const Result sweep = Run({L"sweep", L"0"});
  // sweep 0 prints a count of 0 and, as checked below, leaves the report's minidump in place.
  EXPECT_EQ(sweep.out, "0\n");
  lines = 0;
  for (char c : sweep.err) lines += c == '\n';
  EXPECT_LE(lines, 3u) << sweep.err.substr(0, 2000);
  EXPECT_TRUE(IsRegularFile(base::FilePath(DatabasePath() + L"\\reports\\" + base::UTF8ToWide(uuid) + L".dmp")));
}

TEST_F(SkorrelDbTest, SweepAndPrunePrintTheirCounts) {
  const std::string uuid = AddReport();
  // Deleting the first report's minidump leaves its record without a file; the second report stays
  // whole.
  ASSERT_TRUE(::DeleteFileW((DatabasePath() + L"\\reports\\" + base::UTF8ToWide(uuid) + L".dmp").c_str()));
  AddReport();
  // 259200 seconds is three days (3 × 86400).
  Result sweep = Run({L"sweep", L"259200"});
  EXPECT_EQ(sweep.exit_code, 0u);
  EXPECT_EQ(sweep.out, "1\n");  // the record whose minidump is gone
  Result prune = Run({L"prune"});
  EXPECT_EQ(prune.exit_code, 0u);
  EXPECT_EQ(prune.out, "0\n");  // one small, new report: kept
}

}  // namespace
}  // namespace skorrel
