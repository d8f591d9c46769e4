// Runs the real harrowind.exe under the test's control, with the stand-in companion and main
// libraries reporting what the launcher handed them.
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/strings/utf.h"
#include "skorrel/client/crash_report_database.h"
#include "skorrel/client/settings.h"
#include "testing/temp_dir.h"
#include "testing/test_process.h"
#include "testing/unix_link.h"
#include "testing/upload_receiver/upload_receiver.h"

namespace {

using testing_support::ChildProcess;
using testing_support::LaunchOptions;
using testing_support::UploadReceiver;

// Status a handle verifier violation ends the process with; compared as a raw DWORD exit code from
// Run.
constexpr DWORD kStatusIllegalInstruction = 0xC000001D;
// Exit code the out-of-memory test expects when a failed allocation ends the child.
constexpr DWORD kOutOfMemoryException = 0xE0000008;
// Options passes this value to every child through OSTREL_STANDIN_EXIT, so an exit code equal to
// it shows the main library's entry ran and returned; forwarding senders exit 0 instead.
constexpr int kEntryExitCode = 5;

// --- reading the stand-in's report (one JSON object per line, written by the stand-in) -------

std::optional<std::string> RawValue(const std::string& line, const std::string& key) {
  // Quotes on both sides and the colon mean "pid" matches neither a key such as "ppid" nor a
  // string value "pid".
  const std::string needle = "\"" + key + "\":";
  const size_t at = line.find(needle);
  if (at == std::string::npos) return std::nullopt;
  size_t start = at + needle.size();
  size_t end = start;
  // A string value: scan to the closing quote, skipping the character after each backslash so an
  // escaped quote does not end it. For {"cwd":"C:\\x"} the result is C:\\x, escapes still in
  // place.
  if (line[start] == '"') {
    for (end = start + 1; end < line.size() && line[end] != '"'; ++end) {
      if (line[end] == '\\') ++end;
    }
    // An unterminated string leaves end at the line's length, so the rest of the line is returned.
    return line.substr(start + 1, end - start - 1);
  }
  while (end < line.size() && line[end] != ',' && line[end] != '}') ++end;
  return line.substr(start, end - start);
}

// String value with each backslash escape reduced to the escaped character, so C:\\x becomes C:\x
// and can be compared with a path. An absent key yields "<missing>", which no expected value
// equals.
std::string Str(const std::string& line, const std::string& key) {
  std::string raw = RawValue(line, key).value_or("<missing>");
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
    out.push_back(raw[i]);
  }
  return out;
}

// `text` as a JSON string, as the stand-in writes paths.
std::string Quoted(const std::wstring& text) {
  std::string out = "\"";
  for (char c : base::WideToUTF8(text)) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// An absent key yields -999999, which fails the positive and equality checks; a non-numeric value
// makes std::stoll throw, failing the test.
int64_t Num(const std::string& line, const std::string& key) {
  return std::stoll(RawValue(line, key).value_or("-999999"));
}

// True only for the exact token true; an absent key reads as false, so EXPECT_FALSE also passes
// when the key is missing.
bool Flag(const std::string& line, const std::string& key) { return RawValue(line, key) == "true"; }

// The report file split into lines, each one JSON object whose first key names its kind.
struct Report {
  std::vector<std::string> lines;

  // rfind with position 0 is a prefix test: a line counts only when its first key is `key`, so a
  // "renderer" line that carries "pid" later is not an entry.
  std::vector<std::string> With(const std::string& key) const {
    std::vector<std::string> found;
    for (const std::string& line : lines) {
      if (line.rfind("{\"" + key + "\"", 0) == 0) found.push_back(line);
    }
    return found;
  }
  // Lines opening with "pid" are entries into the main library, one per process that reached it.
  std::vector<std::string> Entries() const { return With("pid"); }
  // True when some "detach" line has this pid as its value, i.e. that process returned from its
  // entry.
  bool Detached(int64_t pid) const {
    for (const std::string& line : With("detach")) {
      if (Num(line, "detach") == pid) return true;
    }
    return false;
  }
};

// Strips a trailing backslash so appended "\\harrowind..." yields a single separator. If the
// lookup fails the buffer stays empty and so does the result.
std::wstring LocalAppData() {
  wchar_t folder[MAX_PATH] = {};
  ::SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder);
  std::wstring result = folder;
  if (!result.empty() && result.back() == L'\\') result.pop_back();
  return result;
}

// One value of the user-data-dir policy, removed again when the test ends.
class ScopedPolicy {
 public:
  // Creates the policy key if needed and writes UserDataDir; the size counts the terminating zero,
  // so a 10-character value is written as 22 bytes. EXPECT rather than ASSERT: a failure is
  // recorded and construction still completes.
  ScopedPolicy(HKEY root, DWORD type, const std::wstring& value) : root_(root) {
    HKEY key = nullptr;
    EXPECT_EQ(::RegCreateKeyExW(root_, L"SOFTWARE\\Policies\\Quellmar", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                                nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(::RegSetValueExW(key, L"UserDataDir", 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                               static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    ::RegCloseKey(key);
  }
  // The destructor removes only the value, leaving the key itself in place.
  ~ScopedPolicy() { Remove(root_); }
  // Static so SetUp can clear values left by an earlier, interrupted run; the result is ignored
  // because usually there is nothing to delete.
  static void Remove(HKEY root) { ::RegDeleteKeyValueW(root, L"SOFTWARE\\Policies\\Quellmar", L"UserDataDir"); }

 private:
  HKEY root_;
};

class LauncherTest : public ::testing::Test {
 protected:
  // Which files MakeLayout places: the main library beside the executable, in the version folder,
  // in both, or nowhere (manifest only).
  enum class Layout { kDevelopment, kInstalled, kBoth, kNoLibrary };

  // Clearing both hives first keeps a leftover policy from steering the forwarding tests to
  // another directory.
  void SetUp() override {
    ScopedPolicy::Remove(HKEY_LOCAL_MACHINE);
    ScopedPolicy::Remove(HKEY_CURRENT_USER);
    // The suffix joins this process's id and a counter shared across tests, e.g. "-t4200-3", so
    // each test gets its own default user data directory and event names.
    static std::atomic<int> counter{0};
    suffix_ = L"-t" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(counter++);
  }

  // Every layout copies the executable and ostrel_elf.dll into the temporary folder; the options
  // differ only in where the manifest and ostrel.dll go.
  void MakeLayout(Layout layout) {
    exe_ = testing_support::CopyProgramTo(L"harrowind.exe", dir_.path());
    testing_support::CopyProgramTo(L"ostrel_elf.dll", dir_.path());
    if (layout == Layout::kDevelopment || layout == Layout::kBoth || layout == Layout::kNoLibrary) {
      testing_support::CopyProgramTo(L"24.0.1803.377.manifest", dir_.path());
    }
    if (layout == Layout::kDevelopment || layout == Layout::kBoth) {
      testing_support::CopyProgramTo(L"ostrel.dll", dir_.path());
    }
    if (layout == Layout::kInstalled || layout == Layout::kBoth) {
      // The installed layout's folder name must match the manifest's name, which VersionDir
      // repeats.
      ASSERT_TRUE(::CreateDirectoryW(VersionDir().c_str(), nullptr));
      testing_support::CopyProgramTo(L"ostrel.dll", VersionDir());
      testing_support::CopyProgramTo(L"24.0.1803.377.manifest", VersionDir());
    }
  }

  std::wstring VersionDir() const { return dir_.Append(L"24.0.1803.377"); }
  std::wstring ReportPath() const { return dir_.Append(L"report.jsonl"); }
  std::wstring StderrPath(int n) const { return dir_.Append(L"stderr" + std::to_wstring(n) + L".txt"); }
  // The directory a plain start is expected to pick given OSTREL_ELF_SUFFIX=suffix_; the
  // forwarding tests start their browser there so a plain start finds it.
  std::wstring DefaultUserDataDir() const { return LocalAppData() + L"\\harrowind" + suffix_ + L"\\User Data"; }

  // Every child gets the report path, the suffix and the entry's exit code; test-specific
  // variables are appended after these three.
  LaunchOptions Options(std::vector<std::wstring> extra_env = {}) const {
    LaunchOptions options;
    options.environment = {L"OSTREL_STANDIN_REPORT=" + ReportPath(), L"OSTREL_ELF_SUFFIX=" + suffix_,
                           L"OSTREL_STANDIN_EXIT=" + std::to_wstring(kEntryExitCode)};
    options.environment.insert(options.environment.end(), extra_env.begin(), extra_env.end());
    return options;
  }

  // Runs the copied executable to its end and returns its exit code. The executable path is quoted
  // since the temporary folder may hold spaces.
  DWORD Run(const std::wstring& args, std::vector<std::wstring> extra_env = {}, std::string* stderr_text = nullptr) {
    LaunchOptions options = Options(std::move(extra_env));
    // Counter shared by all tests, so each run writes standard error to a fresh file and never
    // reads an earlier run's text.
    static std::atomic<int> runs{0};
    const std::wstring stderr_path = StderrPath(runs++);
    options.stderr_path = stderr_path;
    const DWORD code = testing_support::RunToExit(L"\"" + exe_ + L"\" " + args, options);
    if (stderr_text) *stderr_text = testing_support::ReadFileToString(stderr_path);
    return code;
  }

  // A browser that owns the running-instance window for `user_data_dir` until the test ends.
  void StartRunningBrowser(const std::wstring& user_data_dir, std::vector<std::wstring> extra_env = {}) {
    static std::atomic<int> browsers{0};
    const std::wstring event_name = L"hrw_ready" + suffix_ + L"-" + std::to_wstring(browsers++);
    HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, event_name.c_str());
    ASSERT_NE(ready, nullptr);
    // Serves for 120 s, longer than any forwarding test below needs.
    extra_env.push_back(L"OSTREL_STANDIN_SERVE_MS=120000");
    extra_env.push_back(L"OSTREL_STANDIN_READY_EVENT=" + event_name);
    ASSERT_TRUE(browser_.Start(L"\"" + exe_ + L"\" \"--user-data-dir=" + user_data_dir + L"\"", Options(extra_env)));
    HANDLE waits[] = {ready, browser_.process()};
    const DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, 60000);
    ::CloseHandle(ready);
    ASSERT_EQ(woke, WAIT_OBJECT_0) << "the running browser did not come up";
  }

  // Splits on '\n'; text after the last newline, such as a half-written line, is dropped. A
  // missing file yields no lines.
  Report ReadReport() const {
    Report report;
    const std::string text = testing_support::ReadFileToString(ReportPath());
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      report.lines.push_back(text.substr(start, end - start));
    }
    return report;
  }

  testing_support::ScopedTempDir dir_;
  std::wstring exe_;
  std::wstring suffix_;
  ChildProcess browser_;
};

// The policy tests and the forwarding tests share the registry and the user data directory a
// plain start computes, so the program runs its tests one at a time (see CMakeLists.txt).

TEST_F(LauncherTest, BrowserStartLoadsTheMainLibraryAndHandsItsEntryWhatItNeeds) {
  MakeLayout(Layout::kDevelopment);
  // An empty argument list is a plain browser start.
  ASSERT_EQ(Run(L""), static_cast<DWORD>(kEntryExitCode));
  const Report report = ReadReport();
  ASSERT_EQ(report.Entries().size(), 1u) << testing::PrintToString(report.lines);
  const std::string entry = report.Entries()[0];
  EXPECT_EQ(Str(entry, "type"), "");
  EXPECT_TRUE(Flag(entry, "instance_is_exe"));
  EXPECT_TRUE(Flag(entry, "broker"));
  EXPECT_FALSE(Flag(entry, "target"));
  EXPECT_FALSE(Flag(entry, "is_sandboxed"));
  // Tick counts: taken in this order, all from the same clock.
  EXPECT_GT(Num(entry, "entry_ticks"), 0);
  EXPECT_LE(Num(entry, "entry_ticks"), Num(entry, "preread_before"));
  EXPECT_LE(Num(entry, "preread_before"), Num(entry, "preread_after"));
  EXPECT_LE(Num(entry, "preread_after"), Num(entry, "now_ticks"));
  EXPECT_EQ(base::UTF8ToWide(Str(entry, "cwd")), dir_.path());
  EXPECT_EQ(base::UTF8ToWide(Str(entry, "module")), dir_.Append(L"ostrel.dll"));
  EXPECT_EQ(Num(entry, "shutdown_level"), 0x280) << "the browser keeps the system's default level";
  // The prefix reports Windows 10 only to programs whose manifest declares they support it.
  EXPECT_EQ(Str(entry, "os_version"), "10.0");
  // Each signal count is exactly one: a second signal would show as 2.
  EXPECT_EQ(Num(entry, "crash_reporting_signals"), 1);
  EXPECT_EQ(Num(entry, "ostrel_elf_signals"), 1);
  // The executable's exports, as the main library finds them.
  EXPECT_TRUE(Flag(entry, "verifier_shared"));
  EXPECT_TRUE(Flag(entry, "pak_contiguous"));
  EXPECT_EQ(Str(entry, "pak_hashes").size(), 192u);

  // Only the browser writes a relaunch line.
  EXPECT_EQ(report.With("relaunch").size(), 1u);
  EXPECT_TRUE(report.Detached(Num(entry, "pid"))) << "the browser returns from its entry normally";
}

TEST_F(LauncherTest, BrokerRecordsTheCompanionsEarlyMitigation) {
  MakeLayout(Layout::kDevelopment);
  ASSERT_EQ(Run(L"--type=renderer"), static_cast<DWORD>(kEntryExitCode));
  // The second run differs only in OSTREL_ELF_EPD=1, and the expected values differ only by
  // 0x1000.
  ASSERT_EQ(Run(L"--type=renderer", {L"OSTREL_ELF_EPD=1"}), static_cast<DWORD>(kEntryExitCode));
  const Report report = ReadReport();
  ASSERT_EQ(report.Entries().size(), 2u);
  EXPECT_EQ(Num(report.Entries()[0], "broker_mitigations"), 0x403);
  EXPECT_EQ(Num(report.Entries()[1], "broker_mitigations"), 0x1403);
}

TEST_F(LauncherTest, InstalledLayoutIsPreferredOverDevelopmentLayout) {
  MakeLayout(Layout::kBoth);
  // With both layouts present the version folder wins, and the child's working directory is that
  // folder.
  ASSERT_EQ(Run(L""), static_cast<DWORD>(kEntryExitCode));
  const Report report = ReadReport();
  ASSERT_EQ(report.Entries().size(), 1u);
  EXPECT_EQ(base::UTF8ToWide(Str(report.Entries()[0], "module")), VersionDir() + L"\\ostrel.dll");
  EXPECT_EQ(base::UTF8ToWide(Str(report.Entries()[0], "cwd")), VersionDir());
}

TEST_F(LauncherTest, InstalledLayoutAloneStarts) {
  MakeLayout(Layout::kInstalled);
  // A renderer start with no ostrel.dll beside the executable still finds the versioned one.
  ASSERT_EQ(Run(L"--type=renderer"), static_cast<DWORD>(kEntryExitCode));
  const Report report = ReadReport();
  ASSERT_EQ(report.Entries().size(), 1u);
  EXPECT_EQ(base::UTF8ToWide(Str(report.Entries()[0], "module")), VersionDir() + L"\\ostrel.dll");
}

TEST_F(LauncherTest, ChildStartsGetTheirSandboxRecordPrereadAndShutdownEnd) {
  struct Case {
    const wchar_t* args;
    bool broker;
    bool prereads;
    DWORD shutdown_level;
    // Matched against Report::Detached for the entry's pid.
    bool returns_normally;  // false: ended by TerminateProcess right after the entry
  };
  const Case cases[] = {
      {L"--type=renderer", true, true, 0x27F, true},
      {L"--type=renderer --no-pre-read-main-dll", true, false, 0x27F, true},
      {L"--no-pre-read-main-dll --lang=en", true, true, 0x280, true},  // the browser always pre-reads
      {L"--type=utility --service-sandbox-type=none", false, true, 0x27F, false},
      {L"--type=utility --service-sandbox-type=network", true, true, 0x27F, false},
      {L"--type=plugin --no-pre-read-main-dll", true, false, 0x27F, false},
      {L"--type=gpu-process --disable-gpu-sandbox", false, true, 0x27F, true},
      {L"--type=gpu-process", true, true, 0x27F, true},
      {L"--type=renderer --no-sandbox", false, true, 0x27F, true},
      // Only the exact type names take the crash handler roads.
      {L"--type=Skorrel-Handler", true, true, 0x27F, true},
  };
  MakeLayout(Layout::kDevelopment);
  for (const Case& c : cases) {
    SCOPED_TRACE(base::WideToUTF8(c.args));
    ::DeleteFileW(ReportPath().c_str());
    ASSERT_EQ(Run(c.args), static_cast<DWORD>(kEntryExitCode));
    const Report report = ReadReport();
    ASSERT_EQ(report.Entries().size(), 1u);
    const std::string entry = report.Entries()[0];
    EXPECT_EQ(Flag(entry, "broker"), c.broker);
    EXPECT_FALSE(Flag(entry, "target"));
    EXPECT_EQ(Num(entry, "preread_before") != 0, c.prereads);
    EXPECT_EQ(Num(entry, "preread_after") != 0, c.prereads);
    EXPECT_EQ(Num(entry, "shutdown_level"), static_cast<int64_t>(c.shutdown_level));
    // A child also asks not to be retried when it does not answer at session end.
    EXPECT_EQ(Num(entry, "shutdown_flags"), c.shutdown_level == 0x27F ? SHUTDOWN_NORETRY : 0);
    EXPECT_EQ(report.Detached(Num(entry, "pid")), c.returns_normally);
    // A relaunch line exists exactly when the entry's type is empty, i.e. for the browser case.
    EXPECT_EQ(report.With("relaunch").size(), Str(entry, "type").empty() ? 1u : 0u);
  }
}

// The browser's main library spawns a sandboxed renderer of the launcher through the broker; the
// renderer lowers itself and makes one brokered open its policy allows and one it does not.
TEST_F(LauncherTest, BrowserSpawnsASandboxedRendererThatLowersItselfAndFollowsItsPolicy) {
  MakeLayout(Layout::kDevelopment);
  const std::wstring allowed = dir_.Append(L"allowed.txt");
  const std::wstring denied = dir_.Append(L"denied.txt");
  ASSERT_TRUE(testing_support::WriteStringToFile(allowed, "yes"));
  ASSERT_TRUE(testing_support::WriteStringToFile(denied, "no"));
  // The renderer may read `allowed` but not `denied`; REFUSE_DIRECT makes it go through the broker
  // for both.
  EXPECT_EQ(Run(L"", {L"OSTREL_STANDIN_SPAWN=renderer", L"OSTREL_STANDIN_ALLOW_READ=" + allowed,
                      L"OSTREL_STANDIN_DENY_READ=" + denied, L"OSTREL_STANDIN_REFUSE_DIRECT=1"}),
            kEntryExitCode);
  const Report report = ReadReport();
  ASSERT_EQ(report.With("spawned").size(), 1u) << testing::PrintToString(report.lines);
  const std::string spawned = report.With("spawned")[0];
  EXPECT_EQ(Num(spawned, "result"), 0) << spawned;
  EXPECT_EQ(Num(spawned, "exit_code"), kEntryExitCode);
  EXPECT_TRUE(Flag(spawned, "in_job"));
  // A lockdown token keeps no privileges, so zero is exact.
  EXPECT_EQ(Num(spawned, "privileges"), 0);
  // Every group but the logon session's is deny-only in the lockdown token. (The user is too, but
  // Wine does not mark it: the token tests check that input through their seam.)
  EXPECT_EQ(Num(spawned, "deny_only_groups"), Num(spawned, "groups")) << spawned;
  EXPECT_GT(Num(spawned, "groups"), 0);
  // At least one process joined and left the job, as reported to the broker.
  EXPECT_GE(Num(spawned, "joined"), 1);
  EXPECT_GE(Num(spawned, "left"), 1);

  ASSERT_EQ(report.With("renderer").size(), 1u);
  const std::string renderer = report.With("renderer")[0];
  EXPECT_EQ(Num(renderer, "pid"), Num(spawned, "pid"));
  EXPECT_TRUE(Flag(renderer, "dropped"));
  EXPECT_EQ(Str(renderer, "allowed_read"), "ok");
  // The refused open reports the Win32 error, not a read result.
  EXPECT_EQ(Num(renderer, "denied_read"), ERROR_ACCESS_DENIED);
  // The renderer's own entry line says it was handed the target, not the broker.
  bool renderer_entry_seen = false;
  // Several entry lines exist (browser and renderer); only the one with the spawned pid is
  // checked.
  for (const std::string& entry : report.Entries()) {
    if (Num(entry, "pid") != Num(spawned, "pid")) continue;
    renderer_entry_seen = true;
    EXPECT_TRUE(Flag(entry, "target"));
    EXPECT_FALSE(Flag(entry, "broker"));
    EXPECT_TRUE(Flag(entry, "is_sandboxed"));
  }
  EXPECT_TRUE(renderer_entry_seen);
}

// The renderer's policy lets it read a folder by a wildcard pattern; links inside that folder
// lead to files outside it, and none of them is read through the broker.
TEST_F(LauncherTest, ARenderersLinksOutOfItsReadableFolderAreNeverFollowed) {
  // The links are made from the Unix side; without that the test cannot set them up.
  if (!testing_support::CanMakeUnixLinks()) GTEST_SKIP() << "links are made through Wine's unix side";
  MakeLayout(Layout::kDevelopment);
  const std::wstring allowed = dir_.Append(L"allowed");
  const std::wstring secret_dir = dir_.Append(L"secretdir");
  ASSERT_TRUE(::CreateDirectoryW(allowed.c_str(), nullptr));
  ASSERT_TRUE(::CreateDirectoryW(secret_dir.c_str(), nullptr));
  ASSERT_TRUE(testing_support::WriteStringToFile(allowed + L"\\ok.txt", "ok"));
  ASSERT_TRUE(testing_support::WriteStringToFile(dir_.Append(L"secret.txt"), "secret"));
  ASSERT_TRUE(testing_support::WriteStringToFile(secret_dir + L"\\x.txt", "secret"));
  // Three kinds of escape: a relative file link, a relative folder link and an absolute file link,
  // all pointing outside `allowed`.
  ASSERT_TRUE(testing_support::MakeUnixLink("../secret.txt", allowed + L"\\file_link"));
  ASSERT_TRUE(testing_support::MakeUnixLink("../secretdir", allowed + L"\\folder_link"));
  ASSERT_TRUE(testing_support::MakeUnixLink(testing_support::UnixPath(dir_.Append(L"secret.txt")),
                                            allowed + L"\\absolute_link"));
  // Paths tried by the renderer, separated by '|', in this order.
  const std::wstring tries = allowed + L"\\ok.txt|" + allowed + L"\\file_link|" + allowed +
                             L"\\folder_link\\x.txt|" + allowed + L"\\absolute_link";
  // The wildcard grants reads inside `allowed` only; a followed link would read a file the pattern
  // does not cover.
  EXPECT_EQ(Run(L"", {L"OSTREL_STANDIN_SPAWN=renderer", L"OSTREL_STANDIN_ALLOW_READ=" + allowed + L"\\*",
                      L"OSTREL_STANDIN_TRY_READ=" + tries, L"OSTREL_STANDIN_REFUSE_DIRECT=1"}),
            kEntryExitCode);
  const Report report = ReadReport();
  ASSERT_EQ(report.With("renderer").size(), 1u) << testing::PrintToString(report.lines);
  const std::string renderer = report.With("renderer")[0];
  // In the order tried: the allowed file reads back, every link is refused.
  const std::string expected = "[{\"path\":" + Quoted(allowed + L"\\ok.txt") + ",\"result\":\"ok\",\"read\":\"ok\"}," +
                               "{\"path\":" + Quoted(allowed + L"\\file_link") + ",\"result\":5}," +
                               "{\"path\":" + Quoted(allowed + L"\\folder_link\\x.txt") + ",\"result\":5}," +
                               "{\"path\":" + Quoted(allowed + L"\\absolute_link") + ",\"result\":5}]";
  // The whole "tried" array must appear verbatim, so order and escaping both count; result 5 is
  // ERROR_ACCESS_DENIED.
  EXPECT_NE(renderer.find("\"tried\":" + expected), std::string::npos) << renderer;
}

// The browser starts a crash handler; its sandboxed renderer registers with it through the
// handler's pipe (a brokered open the policy allows) and crashes; the handler writes its report.
TEST_F(LauncherTest, ASandboxedRendererThatCrashesIsDumpedByTheBrowsersHandler) {
  MakeLayout(Layout::kDevelopment);
  const std::wstring database = dir_.Append(L"crashes");
  // The renderer registers with the browser's handler at `database` and then crashes.
  EXPECT_EQ(Run(L"", {L"OSTREL_STANDIN_SPAWN=renderer", L"OSTREL_STANDIN_CRASH_DB=" + database,
                      L"OSTREL_STANDIN_CRASH=1", L"OSTREL_STANDIN_REFUSE_DIRECT=1"}),
            kEntryExitCode);
  const Report report = ReadReport();
  ASSERT_EQ(report.With("spawned").size(), 1u) << testing::PrintToString(report.lines);
  const std::string spawned = report.With("spawned")[0];
  EXPECT_TRUE(Flag(spawned, "handler_started")) << spawned;
  EXPECT_EQ(Num(spawned, "result"), 0);
  // The renderer's exit code is the access violation it crashed with.
  EXPECT_EQ(static_cast<DWORD>(Num(spawned, "exit_code")), static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
  EXPECT_GE(Num(spawned, "joined"), 1) << "the job's messages reach the broker";
  EXPECT_GE(Num(spawned, "left"), 1);
  ASSERT_EQ(report.With("renderer").size(), 1u);
  EXPECT_TRUE(Flag(report.With("renderer")[0], "registered")) << report.With("renderer")[0];

  WIN32_FIND_DATAW found;
  int dumps = 0;
  // Counts the minidumps under reports; a missing folder leaves the count at zero.
  HANDLE search = ::FindFirstFileW((database + L"\\reports\\*.dmp").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do ++dumps;
    while (::FindNextFileW(search, &found));
    ::FindClose(search);
  }
  EXPECT_EQ(dumps, 1);
}

// With an upload URL the browser's handler sends the renderer's report to the collection server,
// with the browser's annotations as form fields, before the browser (and with it the handler)
// ends.
TEST_F(LauncherTest, ARendererCrashIsUploadedByTheBrowsersHandler) {
  // Skips when no upload receiver is running.
  if (!UploadReceiver::Available()) GTEST_SKIP() << "runs only beside the upload receiver";
  MakeLayout(Layout::kDevelopment);
  const std::wstring database_path = dir_.Append(L"crashes");
  {
    std::unique_ptr<skorrel::CrashReportDatabase> database =
        skorrel::OpenCrashReportDatabase(base::FilePath(database_path), true);
    ASSERT_TRUE(database);
    ASSERT_TRUE(database->SettingsFile()->SetUploadsEnabled(true));
  }
  // A unique key makes the receiver's count and record refer to this run's upload only.
  const std::string key = UploadReceiver::UniqueKey("renderer-crash");
  EXPECT_EQ(Run(L"", {L"OSTREL_STANDIN_SPAWN=renderer", L"OSTREL_STANDIN_CRASH_DB=" + database_path,
                      L"OSTREL_STANDIN_CRASH=1", L"OSTREL_STANDIN_REFUSE_DIRECT=1",
                      L"OSTREL_STANDIN_CRASH_URL=" + base::UTF8ToWide(UploadReceiver::Url("/" + key))}),
            kEntryExitCode);
  const Report report = ReadReport();
  ASSERT_EQ(report.With("spawned").size(), 1u) << testing::PrintToString(report.lines);
  const std::string spawned = report.With("spawned")[0];
  EXPECT_EQ(static_cast<DWORD>(Num(spawned, "exit_code")), static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
  EXPECT_EQ(Num(spawned, "reports_completed"), 1) << spawned;
  EXPECT_EQ(Num(spawned, "reports_uploaded"), 1) << spawned;

  ASSERT_EQ(UploadReceiver::Count(key), 1);
  const std::optional<UploadReceiver::Upload> upload = UploadReceiver::Received(key, 1);
  ASSERT_TRUE(upload);
  // A missing field reads as "<missing>" and fails the comparison.
  EXPECT_EQ(upload->fields.count("prod") ? upload->fields.at("prod") : "<missing>", "Harrowind");
  EXPECT_EQ(upload->fields.count("ver") ? upload->fields.at("ver") : "<missing>", "24.0.1803.377");
  EXPECT_NE(upload->target.find("product=Harrowind&version=24.0.1803.377&guid="), std::string::npos)
      << upload->target;
  ASSERT_EQ(upload->files.count("upload_file_minidump"), 1u);
  const UploadReceiver::Upload::File& minidump = upload->files.at("upload_file_minidump");

  // What arrived is the report's minidump, byte for byte.
  std::unique_ptr<skorrel::CrashReportDatabase> database =
      skorrel::OpenCrashReportDatabase(base::FilePath(database_path), false);
  ASSERT_TRUE(database);
  std::vector<skorrel::Report> completed;
  ASSERT_EQ(database->ListCompletedReports(&completed), skorrel::DatabaseStatus::kOk);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_TRUE(completed[0].uploaded);
  // The minidump is sent under the report's id and matches the file on disk byte for byte.
  EXPECT_EQ(minidump.filename, completed[0].uuid.ToString() + ".dmp");
  EXPECT_EQ(minidump.data, testing_support::ReadFileToString(completed[0].file_path.value()));
  EXPECT_EQ(minidump.data.substr(0, 4), "MDMP");
}

TEST_F(LauncherTest, MainLibraryThatCannotBeLoadedEndsWithSeven) {
  // No ostrel.dll anywhere, only the manifest: the load fails with exit 7 and names the path
  // beside the executable.
  MakeLayout(Layout::kNoLibrary);
  std::string errors;
  EXPECT_EQ(Run(L"--type=renderer", {}, &errors), 7u);
  EXPECT_NE(errors.find("Failed to load Ostrel DLL from " + base::WideToUTF8(dir_.Append(L"ostrel.dll"))),
            std::string::npos)
      << errors;

  // A versioned file that is not a library is chosen, fails to load, and is named.
  ASSERT_TRUE(::CreateDirectoryW(VersionDir().c_str(), nullptr));
  ASSERT_TRUE(testing_support::WriteStringToFile(VersionDir() + L"\\ostrel.dll", "not a library"));
  // Once the version folder has an ostrel.dll it is chosen over the absent one beside the
  // executable, even though it is not a library.
  EXPECT_EQ(Run(L"", {}, &errors), 7u);
  EXPECT_NE(errors.find("Failed to load Ostrel DLL from " + base::WideToUTF8(VersionDir() + L"\\ostrel.dll")),
            std::string::npos)
      << errors;
  // No entry ran, so nothing was reported.
  EXPECT_TRUE(ReadReport().lines.empty());

  // A library without the entry is no main library either.
  ASSERT_TRUE(::CopyFileW(testing_support::BinPath(L"ostrel_elf.dll").c_str(), (VersionDir() + L"\\ostrel.dll").c_str(),
                          FALSE));
  EXPECT_EQ(Run(L"", {}, &errors), 7u);
  EXPECT_NE(errors.find("has no entry OstrelMain"), std::string::npos) << errors;
}

TEST_F(LauncherTest, VerboseLoggingAnnouncesTheLoad) {
  MakeLayout(Layout::kDevelopment);
  // Counts announcements in debug.log across all runs so far, so the second check expects the
  // total to go from 0 to 1.
  auto announcements = [this] {
    const std::string log = testing_support::ReadFileToString(dir_.Append(L"debug.log"));
    int count = 0;
    for (size_t at = log.find("About to load main DLL."); at != std::string::npos;
         at = log.find("About to load main DLL.", at + 1)) {
      ++count;
    }
    return count;
  };
  ASSERT_EQ(Run(L"--type=renderer"), static_cast<DWORD>(kEntryExitCode));
  EXPECT_EQ(announcements(), 0);
  // Only a verbose level for the launcher's module makes it announce the load.
  ASSERT_EQ(Run(L"--type=renderer --vmodule=harrowind_main=1"), static_cast<DWORD>(kEntryExitCode));
  EXPECT_EQ(announcements(), 1);
}

// A child that logs nothing must not create the log file: a locked-down child may not write to
// the install directory, and every child would otherwise hold the file open.
TEST_F(LauncherTest, ChildWithDefaultLoggingCreatesNoLogFile) {
  MakeLayout(Layout::kDevelopment);
  ASSERT_EQ(Run(L"--type=renderer"), static_cast<DWORD>(kEntryExitCode));
  EXPECT_EQ(::GetFileAttributesW(dir_.Append(L"debug.log").c_str()), INVALID_FILE_ATTRIBUTES);
}

// The fallback road's exit code is its only report: nothing on standard error, no log file, no
// main library, and a database it was not asked to fill is not made.
TEST_F(LauncherTest, FallbackHandlerRoadWithoutTheCrashedProcessExitsOneAndWritesNothing) {
  MakeLayout(Layout::kDevelopment);
  std::string errors;
  const std::wstring database = dir_.Append(L"db");
  // Bogus thread and pointer values with no crashed process: the road must give up with exit 1.
  EXPECT_EQ(Run(L"--type=fallback-handler \"--database=" + database + L"\" --thread=1 --exception-pointers=1", {},
                &errors),
            1u);
  EXPECT_EQ(errors, "");
  EXPECT_TRUE(ReadReport().Entries().empty());
  // The database path must not exist afterwards.
  EXPECT_EQ(::GetFileAttributesW(database.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(::GetFileAttributesW(dir_.Append(L"debug.log").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(LauncherTest, CrashHandlerRoadRunsTheHandlerNotTheMainLibrary) {
  MakeLayout(Layout::kDevelopment);
  std::string errors;
  // Without a pipe or a client the handler refuses to start, with its own message.
  EXPECT_EQ(Run(L"--type=skorrel-handler --database=C:\\db", {}, &errors), 1u);
  EXPECT_NE(errors.find("--initial-client-data or --pipe-name is required"), std::string::npos) << errors;
  EXPECT_TRUE(ReadReport().Entries().empty());
}

TEST_F(LauncherTest, SecondStartForwardsItsCommandLineToTheRunningBrowser) {
  MakeLayout(Layout::kDevelopment);
  ASSERT_NO_FATAL_FAILURE(StartRunningBrowser(DefaultUserDataDir()));
  // A forwarding sender exits 0 instead of entering the main library.
  EXPECT_EQ(Run(L"--profile-directory=Work http://example.org/ \"second arg\""), 0u);

  const Report report = ReadReport();
  ASSERT_EQ(report.Entries().size(), 1u) << "only the running browser entered the main library";
  ASSERT_EQ(report.With("forwarded").size(), 1u);
  const std::string forwarded = report.With("forwarded")[0];
  EXPECT_TRUE(Flag(forwarded, "well_formed")) << forwarded;
  // Both values are expected to be zero.
  EXPECT_EQ(Num(forwarded, "dw_data"), 0);
  EXPECT_EQ(Num(forwarded, "wparam"), 0);
  // The sender is a browser, so its current directory is the program's.
  EXPECT_EQ(base::UTF8ToWide(Str(forwarded, "directory")), dir_.path());
  const std::string command_line = Str(forwarded, "command_line");
  EXPECT_NE(command_line.find("--profile-directory=Work"), std::string::npos) << command_line;
  EXPECT_NE(command_line.find("http://example.org/"), std::string::npos) << command_line;
  EXPECT_NE(command_line.find("\"second arg\""), std::string::npos) << command_line;
  EXPECT_EQ(command_line.find("source-shortcut"), std::string::npos) << command_line;
  // The data counts wide characters: 6, the directory, its zero, the command line, its zero, plus
  // one more, times 2 bytes. A 10-character directory and a 40-character command line give 58
  // units and 118 bytes.
  const size_t units = 6 + dir_.path().size() + 1 + base::UTF8ToWide(command_line).size() + 1;
  EXPECT_EQ(Num(forwarded, "cb_data"), static_cast<int64_t>((units + 1) * 2));
}

// Starts the program the way the shell starts it from a shortcut: the startup title names the
// shortcut file.
DWORD RunFromShortcut(const std::wstring& command_line, const std::wstring& shortcut,
                      const std::vector<std::wstring>& environment) {
  testing_support::LaunchOptions options;
  options.environment = environment;
  options.shortcut_title = shortcut;
  return testing_support::RunToExit(command_line, options);
}

TEST_F(LauncherTest, StartFromAShortcutNamesItInTheForwardedCommandLineOnly) {
  MakeLayout(Layout::kDevelopment);
  // ACCEPT=0 makes the running browser refuse, so the sender goes on to its own entry.
  ASSERT_NO_FATAL_FAILURE(StartRunningBrowser(DefaultUserDataDir(), {L"OSTREL_STANDIN_ACCEPT=0"}));
  const std::wstring shortcut = L"C:\\Users\\Public\\Desktop\\Harrowind beta.lnk";
  // Refused, so the sender goes on and shows its own command line to its entry.
  EXPECT_EQ(RunFromShortcut(L"\"" + exe_ + L"\" --profile-directory=Work", shortcut, Options().environment),
            static_cast<DWORD>(kEntryExitCode));
  const Report report = ReadReport();
  ASSERT_EQ(report.With("forwarded").size(), 1u);
  // The shortcut appears quoted in the forwarded text only.
  EXPECT_NE(Str(report.With("forwarded")[0], "command_line").find("--source-shortcut=\"" + base::WideToUTF8(shortcut) + "\""),
            std::string::npos)
      << report.With("forwarded")[0];
  ASSERT_EQ(report.Entries().size(), 2u);
  // Entries()[1] is the sender's own entry, after the running browser's.
  EXPECT_EQ(Str(report.Entries()[1], "command_line").find("source-shortcut"), std::string::npos);
}

TEST_F(LauncherTest, RefusedForwardMakesTheSenderABrowser) {
  MakeLayout(Layout::kDevelopment);
  ASSERT_NO_FATAL_FAILURE(StartRunningBrowser(DefaultUserDataDir(), {L"OSTREL_STANDIN_ACCEPT=0"}));
  // A refused forward still counts one forwarded line, and the sender becomes a second entry.
  EXPECT_EQ(Run(L"http://example.org/"), static_cast<DWORD>(kEntryExitCode));
  const Report report = ReadReport();
  EXPECT_EQ(report.With("forwarded").size(), 1u);
  EXPECT_EQ(report.Entries().size(), 2u);
}

TEST_F(LauncherTest, HungBrowserMakesTheSenderABrowserAfterTheTimeout) {
  MakeLayout(Layout::kDevelopment);
  // Longer than the sender's 20 s time-out; the window stays, so the sender sees a hung browser.
  ASSERT_NO_FATAL_FAILURE(StartRunningBrowser(DefaultUserDataDir(), {L"OSTREL_STANDIN_STALL_MS=30000"}));
  EXPECT_EQ(Run(L""), static_cast<DWORD>(kEntryExitCode));
  const Report report = ReadReport();
  ASSERT_EQ(report.Entries().size(), 2u);
  EXPECT_TRUE(report.With("forwarded").empty()) << "the running browser was still stalled";
}

TEST_F(LauncherTest, OnlyPlainStartsAreForwarded) {
  MakeLayout(Layout::kDevelopment);
  ASSERT_NO_FATAL_FAILURE(StartRunningBrowser(DefaultUserDataDir()));
  const wchar_t* not_forwarded[] = {
      L"--profile-directory=Work --new-window",
      L"--incognito",
      L"/prefetch:5",  // counts as a switch
      L"--profile-directory=Work /prefetch:5",
  };
  for (const wchar_t* args : not_forwarded) {
    SCOPED_TRACE(base::WideToUTF8(args));
    // Each run becomes its own browser.
    EXPECT_EQ(Run(args), static_cast<DWORD>(kEntryExitCode));
  }
  const Report report = ReadReport();
  EXPECT_TRUE(report.With("forwarded").empty());
  // The running browser plus one entry per refused-to-forward run: 1 + 4 = 5.
  EXPECT_EQ(report.Entries().size(), 1u + std::size(not_forwarded));
}

TEST_F(LauncherTest, BrowserOfAnotherUserDataDirectoryIsNotFound) {
  MakeLayout(Layout::kDevelopment);
  // " 2" makes a different directory from the one a plain start computes, so no window is found.
  ASSERT_NO_FATAL_FAILURE(StartRunningBrowser(DefaultUserDataDir() + L" 2"));
  EXPECT_EQ(Run(L""), static_cast<DWORD>(kEntryExitCode));
  EXPECT_TRUE(ReadReport().With("forwarded").empty());
}

TEST_F(LauncherTest, UserDataDirPolicyDecidesWhereToForward) {
  MakeLayout(Layout::kDevelopment);
  const std::wstring machine_dir = dir_.Append(L"machine profile");
  const std::wstring user_dir = dir_.Append(L"user profile");
  struct Case {
    const char* name;
    HKEY root;
    DWORD type;
    std::wstring value;
    std::wstring expected_dir;
  };
  // Per-test variable name, set only in the sender's environment for the expand case.
  const std::wstring root_variable = L"HRW_POLICY_ROOT" + suffix_;
  const Case cases[] = {
      {"machine, quoted", HKEY_LOCAL_MACHINE, REG_SZ, L"\"" + machine_dir + L"\"", machine_dir},
      {"user, environment-expanded", HKEY_CURRENT_USER, REG_EXPAND_SZ, L"%" + root_variable + L"%\\user profile",
       user_dir},
      {"machine, too long: ignored", HKEY_LOCAL_MACHINE, REG_SZ, machine_dir + std::wstring(1100, L'x'),
       DefaultUserDataDir()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedPolicy policy(c.root, c.type, c.value);
    ASSERT_NO_FATAL_FAILURE(StartRunningBrowser(c.expected_dir));
    EXPECT_EQ(Run(L"", {root_variable + L"=" + dir_.path()}), 0u);
    // Ends this case's browser so the next case's browser can own the window.
    browser_.Terminate();
  }
  // One forward per case, three in all.
  EXPECT_EQ(ReadReport().With("forwarded").size(), std::size(cases));
}

TEST_F(LauncherTest, MachinePolicyWinsOverUserPolicy) {
  MakeLayout(Layout::kDevelopment);
  const std::wstring machine_dir = dir_.Append(L"machine profile");
  ScopedPolicy machine(HKEY_LOCAL_MACHINE, REG_SZ, machine_dir);
  // Both hives hold a value; the browser waits only at the machine directory, so a forward proves
  // the machine value won.
  ScopedPolicy user(HKEY_CURRENT_USER, REG_SZ, dir_.Append(L"user profile"));
  ASSERT_NO_FATAL_FAILURE(StartRunningBrowser(machine_dir));
  EXPECT_EQ(Run(L""), 0u);
  EXPECT_EQ(ReadReport().With("forwarded").size(), 1u);
}

TEST_F(LauncherTest, HandleVerifierViolationsEndTheProcessWithACrash) {
  MakeLayout(Layout::kDevelopment);
  const std::pair<const wchar_t*, const char*> violations[] = {
      {L"track-twice", "Handle verifier violation, operation 0"},
      {L"stop-untracked", "Handle verifier violation, operation 1"},
      {L"stop-other-owner", "Handle verifier violation, operation 2"},
      {L"closed-elsewhere", "Handle verifier violation, operation 3"},  // the code the caller reported
      {L"close-closed", "closing a handle failed"},
  };
  // Each misuse must end the child with the illegal instruction status and its message on standard
  // error.
  for (const auto& [mode, message] : violations) {
    SCOPED_TRACE(base::WideToUTF8(mode));
    ::DeleteFileW(ReportPath().c_str());
    std::string errors;
    EXPECT_EQ(Run(L"--type=renderer", {std::wstring(L"OSTREL_STANDIN_VERIFIER=") + mode}, &errors),
              kStatusIllegalInstruction);
    EXPECT_NE(errors.find(message), std::string::npos) << errors;
    // No line may say the process lived past the violation.
    EXPECT_TRUE(ReadReport().With("verifier_survived").empty());
  }
  // A tracked handle closed properly is no violation.
  ::DeleteFileW(ReportPath().c_str());
  // The correct sequence returns normally and reports that it survived.
  EXPECT_EQ(Run(L"--type=renderer", {L"OSTREL_STANDIN_VERIFIER=close-tracked"}), static_cast<DWORD>(kEntryExitCode));
  EXPECT_EQ(ReadReport().With("verifier_survived").size(), 1u);
}

TEST_F(LauncherTest, FailedAllocationEndsTheProcessAsOutOfMemory) {
  MakeLayout(Layout::kDevelopment);
  EXPECT_EQ(Run(L"--type=renderer", {L"OSTREL_STANDIN_ALLOCATE=oom"}), kOutOfMemoryException);
  const Report report = ReadReport();
  ASSERT_EQ(report.With("oom").size(), 1u) << testing::PrintToString(report.lines);
  const std::string oom = report.With("oom")[0];
  // The exception is noncontinuable and carries three parameters, one of them the requested size
  // SIZE_MAX / 4.
  EXPECT_EQ(Num(oom, "flags"), EXCEPTION_NONCONTINUABLE);
  EXPECT_EQ(Num(oom, "parameters"), 3);
  EXPECT_EQ(RawValue(oom, "size"), std::to_string(SIZE_MAX / 4));
  // Nothing ran after the failed allocation.
  EXPECT_TRUE(report.With("oom_survived").empty());
}

}  // namespace
