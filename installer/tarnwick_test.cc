// Runs packaged tarnwick.exe installers under the system and watches what their setup program
// (the project's setup_recorder) was given.
#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings/utf.h"
#include "testing/temp_dir.h"
#include "testing/test_process.h"

namespace {

using base::UTF8ToWide;
using base::WideToUTF8;
using testing_support::BinPath;
using testing_support::ReadFileToString;
using testing_support::ScopedTempDir;

// The installer's registry key. DeleteInstallerKeys removes it around each test so no values leak
// between tests.
constexpr wchar_t kKey[] = L"Software\\Quellmar";

// What one run of the setup program recorded.
struct SetupRecord {
  // The setup program's command line exactly as it received it.
  std::string command_line;
  // Full path of the running setup program; directory() derives the work directory from it.
  std::string module;
  unsigned long attributes = 0;
  // Every file the recorder saw beside itself when it ran.
  std::map<std::string, std::string> files;  // name -> "size=N hash=H"

  // Keeps the trailing backslash, so appending a file name gives a full path. With no backslash,
  // rfind's npos plus one is 0 and the result is empty.
  std::string directory() const { return module.substr(0, module.rfind('\\') + 1); }
};

// Each "command_line=" line starts a new record, and later lines fill the newest record. Lines
// before the first record are skipped. Each substr offset equals its prefix's length, for example
// 13 for "command_line=".
std::vector<SetupRecord> ParseLog(const std::string& log) {
  std::vector<SetupRecord> records;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("command_line=", 0) == 0) {
      records.emplace_back().command_line = line.substr(13);
    } else if (records.empty()) {
      continue;
    } else if (line.rfind("module=", 0) == 0) {
      records.back().module = line.substr(7);
    } else if (line.rfind("module_attributes=", 0) == 0) {
      // The recorder writes the attributes in hexadecimal, hence base 16.
      records.back().attributes = std::stoul(line.substr(18), nullptr, 16);
    } else if (line.rfind("file=", 0) == 0) {
      const size_t space = line.find(' ');
      // The file name runs up to the first space; the rest is the size and hash description.
      records.back().files[line.substr(5, space - 5)] = line.substr(space + 1);
    }
  }
  return records;
}

// The recorder's description of a file: its size and FNV-1a hash.
std::string Describe(const std::wstring& path) {
  const std::string bytes = ReadFileToString(path);
  // 64-bit FNV offset basis. Each byte is XORed in, then the running value is multiplied by the
  // 64-bit FNV prime.
  unsigned long long hash = 14695981039346656037ull;
  for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
  char text[64];
  // Same text form as the recorder's file= lines, so expected maps compare with SetupRecord::files
  // directly.
  snprintf(text, sizeof(text), "size=%zu hash=%016llx", bytes.size(), hash);
  return text;
}

std::wstring Part(const std::wstring& name) { return BinPath(L"tarnwick_fixtures\\parts\\" + name); }

void DeleteInstallerKeys() {
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    // Both registry views of both roots are cleared. A failure because the key is absent is
    // ignored.
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) ::RegDeleteKeyExW(root, kKey, view, 0);
  }
}

void SetString(HKEY root, const wchar_t* name, const std::wstring& value) {
  HKEY key = nullptr;
  // Always written to the 32-bit view, under whichever root the test chooses.
  ASSERT_EQ(::RegCreateKeyExW(root, kKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  ::RegCloseKey(key);
}

struct Options {
  std::wstring arguments;
  int setup_exit_code = 0;
  std::wstring machine_variable;  // empty: unset
  std::wstring current_directory;  // empty: the test's own
};

class TarnwickTest : public testing::Test {
 protected:
  void SetUp() override { DeleteInstallerKeys(); }
  void TearDown() override { DeleteInstallerKeys(); }

  // Runs the packaged installer `name` from a folder of its own, whose name has a space so that
  // every path on setup's command line needs its quotes; returns the installer's exit code.
  DWORD Install(const std::wstring& name, const Options& options = {}) {
    // Each call replaces the temporary directory, so every loop iteration starts in a fresh folder
    // and the previous run's files go away.
    dir_.emplace();
    folder_ = dir_->Append(L"Setup Files");
    EXPECT_TRUE(::CreateDirectoryW(folder_.c_str(), nullptr));
    installer_ = folder_ + L"\\" + name + L".exe";
    EXPECT_TRUE(::CopyFileW(BinPath(L"tarnwick_fixtures\\" + name + L".exe").c_str(), installer_.c_str(), FALSE));
    log_ = folder_ + L"\\setup.log";
    testing_support::LaunchOptions launch;
    // The recorder logs to log_ and exits with the given code, which lets tests check that the
    // installer passes setup's exit code on.
    launch.environment = {L"SETUP_RECORDER_LOG=" + log_,
                          L"SETUP_RECORDER_EXIT_CODE=" + std::to_wstring(options.setup_exit_code),
                          L"DovraneUpdateIsMachine=" + options.machine_variable};
    launch.current_directory = options.current_directory;
    // The installer's path is quoted because the folder name contains a space.
    std::wstring command_line = L"\"" + installer_ + L"\"";
    if (!options.arguments.empty()) command_line += L" " + options.arguments;
    return testing_support::RunToExit(command_line, launch);
  }

  // Tests that expect setup not to run check that this yields no records.
  std::vector<SetupRecord> Records() const { return ParseLog(ReadFileToString(log_)); }

  // Whatever is beside the installer besides itself and the setup log.
  std::vector<std::wstring> LeftOver() const {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileW((folder_ + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
      const std::wstring name = data.cFileName;
      const std::wstring path = folder_ + L"\\" + name;
      // Everything else in the folder, including the work directory, counts as left over.
      if (name != L"." && name != L".." && path != installer_ && path != log_) {
        names.push_back(name);
      }
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
    return names;
  }

  // UTF-8 with a trailing backslash, matching how the recorder writes paths.
  std::string Dir() const { return WideToUTF8(folder_) + "\\"; }

  std::optional<ScopedTempDir> dir_;
  std::wstring folder_;
  std::wstring installer_;
  std::wstring log_;
};

TEST_F(TarnwickTest, ShippedPayloadRunsSetupAgainstTheArchiveAndPassesItsExitCodeOn) {
  // Setup's exit code 60 must come back as the installer's own exit code.
  EXPECT_EQ(Install(L"shipped", {.arguments = L"--system-level --do-not-launch", .setup_exit_code = 60}), 60u);
  const std::vector<SetupRecord> records = Records();
  ASSERT_EQ(records.size(), 1u);
  const SetupRecord& setup = records[0];
  const std::string work = setup.directory();
  // Dir() is regex-escaped, then the work directory must be a direct subfolder of the installer's
  // folder named by this pattern.
  EXPECT_TRUE(std::regex_match(work, std::regex(std::regex_replace(Dir(), std::regex(R"([\\.^$()\[\]{}*+?|])"),
                                                                   R"(\$&)") +
                                                R"(ZQ_[0-9A-F]{5}\.tmp\\)")))
      << work;
  EXPECT_EQ(setup.module, work + "setup.exe");
  // The archive switch comes first and the installer's own arguments follow unchanged.
  EXPECT_EQ(setup.command_line, "\"" + work + "setup.exe\" --install-archive=\"" + work +
                                    "OSTREL.PACKED.7Z\" --system-level --do-not-launch");
  const std::map<std::string, std::string> expected_files = {
      {"OSTREL.PACKED.7Z", Describe(Part(L"archive.7z"))}, {"setup.exe", Describe(Part(L"setup_recorder.exe"))}};
  EXPECT_EQ(setup.files, expected_files);
  // The work directory itself must be gone once setup has finished.
  EXPECT_TRUE(LeftOver().empty()) << WideToUTF8(LeftOver()[0]);
}

TEST_F(TarnwickTest, ArchiveSwitchFollowsTheArchiveResourceType) {
  const struct {
    const wchar_t* installer;
    const char* archive_switch;
  } cases[] = {
      {L"uncompressed", " --uncompressed-archive=\"%sOSTREL.BIN\""},
      // Packed from names given in mixed case; the installer matches them without regard to case.
      {L"mixed_case", " --uncompressed-archive=\"%sOSTREL.7Z\""},
      {L"shipped", " --install-archive=\"%sOSTREL.PACKED.7Z\""},
      // Given as "Ostrel.<sharp s><grinning face>.7z": a letter with no one-to-one upper case and a
      // character outside the Basic Multilingual Plane, both kept as they are.
      {L"unicode_archive_name", " --install-archive=\"%sOSTREL.\xC3\x9F\xF0\x9F\x98\x80.7Z\""},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Install(c.installer), 0u) << WideToUTF8(c.installer);
    const std::vector<SetupRecord> records = Records();
    ASSERT_EQ(records.size(), 1u);
    const std::string work = records[0].directory();
    char archive_switch[400];
    // The case's format inserts the work directory into the expected switch. 400 bytes is enough
    // for these temporary paths.
    snprintf(archive_switch, sizeof(archive_switch), c.archive_switch, work.c_str());
    EXPECT_EQ(records[0].command_line, "\"" + work + "setup.exe\"" + archive_switch) << WideToUTF8(c.installer);
    EXPECT_TRUE(records[0].files.count("setup.exe"));
    EXPECT_TRUE(LeftOver().empty());
  }
}

TEST_F(TarnwickTest, OnlyTheCabinetsFirstFileBecomesSetup) {
  ASSERT_EQ(Install(L"two_file_cabinet"), 0u);
  const std::vector<SetupRecord> records = Records();
  ASSERT_EQ(records.size(), 1u);
  const std::map<std::string, std::string> expected_files = {
      {"OSTREL.PACKED.7Z", Describe(Part(L"archive.7z"))}, {"setup.exe", Describe(Part(L"setup_recorder.exe"))}};
  EXPECT_EQ(records[0].files, expected_files);
  EXPECT_TRUE(LeftOver().empty());
}

TEST_F(TarnwickTest, ReadOnlySetupFromTheCabinetIsStillRemoved) {
  ASSERT_EQ(Install(L"readonly_cabinet"), 0u);
  const std::vector<SetupRecord> records = Records();
  ASSERT_EQ(records.size(), 1u);
  // The recorder reports setup.exe as read-only, yet LeftOver still finds nothing, so cleanup
  // removed a read-only file.
  EXPECT_TRUE(records[0].attributes & FILE_ATTRIBUTE_READONLY) << "the cabinet's attributes reach the file";
  EXPECT_TRUE(LeftOver().empty());
}

TEST_F(TarnwickTest, BadPayloadsEndWithTheirCodeAndLeaveNothing) {
  const struct {
    const wchar_t* installer;
    DWORD exit_code;
  } cases[] = {
      {L"unknown_name_first", 112},    {L"unknown_name_after_archive", 115}, {L"two_archives_one_type", 112},
      {L"two_archives_two_types", 115}, {L"long_name", 115},                 {L"no_archive", 112},
      {L"no_setup", 115},              {L"spanning_cabinet", 115},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Install(c.installer), c.exit_code) << WideToUTF8(c.installer);
    // No records means the setup program never started.
    EXPECT_TRUE(Records().empty()) << WideToUTF8(c.installer);
    EXPECT_TRUE(LeftOver().empty()) << WideToUTF8(c.installer);
  }
}

// A machine-wide install must not quietly become a per-user one because the switches after a
// long argument had no room on setup's command line.
TEST_F(TarnwickTest, ArgumentsThatDoNotFitOnSetupsCommandLineEndAt105WithoutRunningIt) {
  // The switches come before the long argument, yet the whole run is refused rather than cut.
  const std::wstring arguments = L"--system-level --do-not-launch --x=" + std::wstring(900, L'x');
  EXPECT_EQ(Install(L"shipped", {.arguments = arguments}), 105u);
  EXPECT_TRUE(Records().empty());
  EXPECT_TRUE(LeftOver().empty());
}

TEST_F(TarnwickTest, CleanupSwitchEndsAt118WithoutUnpacking) {
  // The switch is matched regardless of case and position; each form must end before anything is
  // unpacked.
  for (const wchar_t* arguments : {L"--CLEANUP", L"--ostrel-frame", L"--do-not-launch --cleanup"}) {
    EXPECT_EQ(Install(L"shipped", {.arguments = arguments}), 118u) << WideToUTF8(arguments);
    EXPECT_TRUE(Records().empty());
    EXPECT_TRUE(LeftOver().empty());
  }
}

TEST_F(TarnwickTest, PerUserCleanupValueOfZeroKeepsTheWorkDirectory) {
  const struct {
    const wchar_t* value;
    bool kept;
  } cases[] = {{L"0", true}, {L"00", false}, {L"1", false}, {nullptr, false}};
  for (const auto& c : cases) {
    // SetUp runs once per test, so each case clears the key itself.
    DeleteInstallerKeys();
    if (c.value) SetString(HKEY_CURRENT_USER, L"OstrelInstallerCleanup", c.value);
    ASSERT_EQ(Install(L"shipped"), 0u);
    const std::vector<std::wstring> left = LeftOver();
    if (!c.kept) {
      EXPECT_TRUE(left.empty()) << WideToUTF8(c.value ? c.value : L"(none)");
      continue;
    }
    // When kept, the only thing beside the installer is the work directory, with both payload
    // files still in it.
    ASSERT_EQ(left.size(), 1u);
    const std::wstring work = folder_ + L"\\" + left[0];
    EXPECT_NE(::GetFileAttributesW((work + L"\\OSTREL.PACKED.7Z").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(::GetFileAttributesW((work + L"\\setup.exe").c_str()), INVALID_FILE_ATTRIBUTES);
  }
}

class TarnwickPatchTest : public TarnwickTest {
 protected:
  // The installed setup program, registered where the installer will look for it.
  std::wstring RegisterPreviousSetup(HKEY root, const std::wstring& folder) {
    // Kept in a temporary directory of its own, apart from the installer's folder, which Install
    // replaces each run.
    const std::wstring prev = previous_dir_.Append(folder);
    ::CreateDirectoryW(prev.c_str(), nullptr);
    const std::wstring path = prev + L"\\setup.exe";
    EXPECT_TRUE(::CopyFileW(BinPath(L"setup_recorder.exe").c_str(), path.c_str(), FALSE));
    // The path is stored quoted, the form the installer reads as a previous setup.
    SetString(root, L"UninstallString", L"\"" + path + L"\"");
    return path;
  }

  // Installs `installer` after registering a previous setup under both roots.
  DWORD InstallOverPrevious(const std::wstring& installer, const Options& options) {
    // Both roots are registered with different paths, so the module in the first record shows
    // which root the installer chose.
    user_setup_ = WideToUTF8(RegisterPreviousSetup(HKEY_CURRENT_USER, L"user"));
    machine_setup_ = WideToUTF8(RegisterPreviousSetup(HKEY_LOCAL_MACHINE, L"machine"));
    return Install(installer, options);
  }

  ScopedTempDir previous_dir_;
  std::string user_setup_;
  std::string machine_setup_;
};

TEST_F(TarnwickPatchTest, PatchIsAppliedByThePreviousSetupThenTheNewSetupRuns) {
  ASSERT_EQ(InstallOverPrevious(L"patch", {.arguments = L"--do-not-launch"}), 0u);
  const std::vector<SetupRecord> records = Records();
  // Two runs: the previous setup applies the patch, then the newly written setup installs.
  ASSERT_EQ(records.size(), 2u);
  const std::string work = records[1].directory();
  EXPECT_EQ(records[0].module, user_setup_);
  EXPECT_EQ(records[0].command_line, "\"" + user_setup_ + "\" --update-setup-exe=\"" + work +
                                         "SETUP.PATCH\" --new-setup-exe=\"" + work + "setup.exe\" --do-not-launch");
  EXPECT_EQ(records[1].module, work + "setup.exe");
  EXPECT_EQ(records[1].command_line,
            "\"" + work + "setup.exe\" --install-archive=\"" + work + "OSTREL.PACKED.7Z\" --do-not-launch");
  // Taken from the second run's file list, so the patch was deleted before the new setup started.
  EXPECT_FALSE(records[1].files.count("SETUP.PATCH")) << "the patch is gone once applied";
  EXPECT_TRUE(LeftOver().empty());
}

TEST_F(TarnwickPatchTest, FailedPatchEndsWithItsCodeAndLeavesNothing) {
  // The previous setup writes the new program before it fails; that must go too.
  EXPECT_EQ(InstallOverPrevious(L"patch", {.setup_exit_code = 7}), 7u);
  // Only the previous setup ran; its failure stopped the new setup from starting.
  EXPECT_EQ(Records().size(), 1u);
  EXPECT_TRUE(LeftOver().empty());
}

TEST_F(TarnwickPatchTest, MachineRootOnlyForTheSwitchOrAVariableOfExactlyOne) {
  const struct {
    const wchar_t* arguments;
    const wchar_t* variable;
    bool machine;
  } cases[] = {
      {L"", L"", false}, {L"--system-level", L"", true}, {L"", L"1", true}, {L"", L"11", false}, {L"", L"true", false},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(InstallOverPrevious(L"patch", {.arguments = c.arguments, .machine_variable = c.variable}), 0u);
    const std::vector<SetupRecord> records = Records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].module, c.machine ? machine_setup_ : user_setup_)
        << WideToUTF8(c.arguments) << " / " << WideToUTF8(c.variable);
  }
}

TEST_F(TarnwickPatchTest, PreviousVersionIsPassedOnAndMustMatchTheInstalledSetup) {
  ASSERT_EQ(InstallOverPrevious(L"previous_version", {.arguments = L"--x"}), 0u);
  std::vector<SetupRecord> records = Records();
  ASSERT_EQ(records.size(), 1u);
  const std::string work = records[0].directory();
  EXPECT_EQ(records[0].command_line, "\"" + work + "setup.exe\" --install-archive=\"" + work +
                                         "OSTREL.PACKED.7Z\" --previous-version=\"24.0.1803.377\" --x");

  // The registered setup's path does not name the version.
  EXPECT_EQ(InstallOverPrevious(L"previous_version_patch", {}), 111u);
  EXPECT_TRUE(Records().empty());
  EXPECT_TRUE(LeftOver().empty());
}

TEST_F(TarnwickPatchTest, ArgumentsThatDoNotFitEndAt105WithoutRunningThePreviousSetup) {
  const std::wstring arguments = L"--do-not-launch --x=" + std::wstring(900, L'x');
  // The length check happens before the previous setup runs, so no record exists at all.
  EXPECT_EQ(InstallOverPrevious(L"patch", {.arguments = arguments}), 105u);
  EXPECT_TRUE(Records().empty());
  EXPECT_TRUE(LeftOver().empty());
}

TEST_F(TarnwickPatchTest, NoRegisteredSetupEndsAt110) {
  // SetUp cleared both roots, so no setup is registered anywhere.
  EXPECT_EQ(Install(L"patch"), 110u);
  EXPECT_TRUE(LeftOver().empty());
}

// A relative "UninstallString" would name whatever program lies in the folder the installer is
// started from; here that folder holds a setup program ready to run.
TEST_F(TarnwickPatchTest, RelativeUninstallStringIsNoPreviousSetup) {
  const std::wstring start_folder = previous_dir_.Append(L"start");
  ASSERT_TRUE(::CreateDirectoryW(start_folder.c_str(), nullptr));
  ASSERT_TRUE(::CopyFileW(BinPath(L"setup_recorder.exe").c_str(), (start_folder + L"\\setup.exe").c_str(), FALSE));
  // Written without a directory, so it could only resolve against the current directory, where a
  // setup.exe is waiting.
  SetString(HKEY_CURRENT_USER, L"UninstallString", L"setup.exe");
  // 110, as with no registration at all, and no record: the setup.exe in the start folder never
  // ran.
  EXPECT_EQ(Install(L"patch", {.current_directory = start_folder}), 110u);
  EXPECT_TRUE(Records().empty());
  EXPECT_TRUE(LeftOver().empty());
}

}  // namespace
