/*
 * Tests configuration reading, argument passing, uninstall-string lookup and setup launching
 * against the real registry, environment and process creation. The fixture clears the installer
 * key, under both roots and both registry views, and the machine variable before and after each
 * test. Configure rebuilds an InstallerConfig from a command line the fixture keeps alive. Values
 * are written with SetString in the 32-bit view that FindPreviousSetup reads. Launch tests use a
 * temporary directory holding missing files, missing folders and a text file that cannot start, so
 * the exit code shows how far the installer got without any real setup running.
 */
#include "installer/installer_flow.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testing/temp_dir.h"
#include "testing/test_process.h"

namespace installer {
namespace {

using testing_support::ScopedTempDir;

// Must match the key the installer reads, or the tests would set and clear values that nothing
// looks at.
constexpr wchar_t kKey[] = L"Software\\Quellmar";

void DeleteInstallerKeys() {
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    // Results are ignored because the key is usually absent. Every root and view is cleared so no
    // value written by one test reaches the next.
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) ::RegDeleteKeyExW(root, kKey, view, 0);
  }
}

void SetString(HKEY root, const wchar_t* name, const std::wstring& value, DWORD type = REG_SZ,
               bool with_terminator = true) {
  HKEY key = nullptr;
  // Writes in the 32-bit view, the one FindPreviousSetup queries. An ASSERT failure here returns
  // from this helper only, and the calling test goes on.
  ASSERT_EQ(::RegCreateKeyExW(root, kKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // Byte count: "0" with its terminator is 4 bytes and without it 2, so tests can store strings
  // unterminated, as a registry value may hold them.
  const DWORD bytes = static_cast<DWORD>((value.size() + (with_terminator ? 1 : 0)) * sizeof(wchar_t));
  ASSERT_EQ(::RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()), bytes), ERROR_SUCCESS);
  ::RegCloseKey(key);
}

// Every test starts and ends without the installer's registry values or environment variable.
class InstallerFlowTest : public testing::Test {
 protected:
  void SetUp() override {
    DeleteInstallerKeys();
    ::SetEnvironmentVariableW(L"DovraneUpdateIsMachine", nullptr);
  }
  void TearDown() override {
    DeleteInstallerKeys();
    ::SetEnvironmentVariableW(L"DovraneUpdateIsMachine", nullptr);
  }

  InstallerConfig& Configure(const std::wstring& command_line, HMODULE module = ::GetModuleHandleW(nullptr)) {
    // InstallerConfig keeps a pointer to the command line, so the text is stored in the fixture.
    // emplace destroys the previous config, freeing its argument array, before the new one is
    // read.
    command_line_ = command_line;
    config_.emplace();
    const ExitResult result = ReadConfiguration(module, command_line_.c_str(), &*config_);
    EXPECT_TRUE(result.ok());
    // The reference is good only until the next Configure call replaces the config.
    return *config_;
  }

  std::wstring command_line_;
  std::optional<InstallerConfig> config_;
};

TEST_F(InstallerFlowTest, ArgumentsAfterTheProgramNameArePassedOn) {
  // The expected text keeps the whitespace that followed the program name, a space or a tab. A
  // quoted name joined to its arguments gets a space added, and an unterminated quote passes
  // nothing on.
  const struct {
    const wchar_t* command_line;
    const wchar_t* passed_on;
  } cases[] = {
      {L"tarnwick.exe", L""},
      {L"tarnwick.exe --system-level --do-not-launch", L" --system-level --do-not-launch"},
      {L"\"C:\\My Files\\tarnwick.exe\" --a \"b c\"", L" --a \"b c\""},
      {L"\"C:\\tarnwick.exe\"--a", L" --a"},
      {L"tarnwick.exe\t--a", L"\t--a"},
      {L"\"C:\\tarnwick.exe\"", L""},
      {L"\"C:\\unterminated.exe --a", L""},
  };
  // Each case starts from the same quoted setup name of 11 units, so the expected result is that
  // name plus the passed-on text.
  for (const auto& c : cases) {
    wchar_t buffer[kCommandLineCapacity] = L"\"setup.exe\"";
    EXPECT_TRUE(AppendInstallerArguments(c.command_line, buffer, kCommandLineCapacity))
        << testing::PrintToString(std::wstring(c.command_line));
    EXPECT_EQ(std::wstring(buffer), L"\"setup.exe\"" + std::wstring(c.passed_on))
        << testing::PrintToString(std::wstring(c.command_line));
  }
}

TEST_F(InstallerFlowTest, ArgumentsThatDoNotFitFailAndLeaveTheBufferAsItWas) {
  const struct {
    const wchar_t* command_line;
    size_t capacity;
  } cases[] = {
      {L"t.exe --too-long-to-fit", 16},
      {L"\"t.exe\"--a", 12},  // not even the separator fits
      {L"\"t.exe\"--a", 13},  // the separator fits, the arguments do not
  };
  // The buffer holds 11 units plus a terminator. Capacity 12 leaves no room for the added space,
  // 13 fits the space but not "--a", and 16 cannot take the 18 units of " --too-long-to-fit"; each
  // time the terminator returns to unit 11.
  for (const auto& c : cases) {
    wchar_t buffer[32] = L"\"setup.exe\"";
    EXPECT_FALSE(AppendInstallerArguments(c.command_line, buffer, c.capacity))
        << testing::PrintToString(std::wstring(c.command_line));
    EXPECT_EQ(std::wstring(buffer), L"\"setup.exe\"") << testing::PrintToString(std::wstring(c.command_line));
  }
}

TEST_F(InstallerFlowTest, SwitchesAreWholeArgumentsInAnyCase) {
  const struct {
    const wchar_t* command_line;
    bool system_level;
    bool cleanup;
  } cases[] = {
      {L"t.exe", false, false},
      {L"t.exe --SYSTEM-LEVEL", true, false},
      {L"t.exe --CLEANUP", false, true},
      {L"t.exe --Ostrel-Frame", false, true},
      {L"t.exe --system-level=1 --cleanupx", false, false},
      {L"--cleanup --system-level", true, false},  // the program's own name is not an argument
  };
  // The last case shows that argument 0 is never tested as a switch, so "--cleanup" there is only
  // the program name.
  for (const auto& c : cases) {
    const InstallerConfig& config = Configure(c.command_line);
    EXPECT_EQ(config.is_system_level, c.system_level) << testing::PrintToString(std::wstring(c.command_line));
    EXPECT_EQ(config.is_cleanup, c.cleanup) << testing::PrintToString(std::wstring(c.command_line));
  }
}

TEST_F(InstallerFlowTest, MachineVariableMustBeExactlyOne) {
  const struct {
    const wchar_t* value;
    bool system_level;
  } cases[] = {{L"1", true}, {L"11", false}, {L"true", false}, {L"0", false}, {nullptr, false}};
  // A null value removes the variable, which is the unset case.
  for (const auto& c : cases) {
    ::SetEnvironmentVariableW(L"DovraneUpdateIsMachine", c.value);
    // GetEnvironmentVariableW into two units returns 1 only for a one-character value; "11"
    // reports the 3 units it needs, so a value that merely starts with 1 is rejected.
    EXPECT_EQ(Configure(L"t.exe").is_system_level, c.system_level) << (c.value ? testing::PrintToString(std::wstring(c.value)) : "unset");
  }
}

TEST_F(InstallerFlowTest, OnlyASingleZeroKeepsTheExtractedFiles) {
  const struct {
    std::optional<std::wstring> value;
    DWORD type;
    bool with_terminator;
    bool deletes;
  } cases[] = {
      {L"0", REG_SZ, true, false},
      {L"0", REG_SZ, false, false},
      {L"00", REG_SZ, true, true},
      {L"1", REG_SZ, true, true},
      {L"0", REG_EXPAND_SZ, true, true},
      {std::nullopt, REG_SZ, true, true},
  };
  // "00" with its terminator is 6 bytes, too long for the installer's two-unit buffer, so the
  // query fails and the files are deleted. REG_EXPAND_SZ fails the type check even when it holds
  // "0".
  for (const auto& c : cases) {
    // Each case starts from no key, so the nullopt case reads a missing value and deletes by
    // default.
    DeleteInstallerKeys();
    if (c.value) SetString(HKEY_CURRENT_USER, L"OstrelInstallerCleanup", *c.value, c.type, c.with_terminator);
    EXPECT_EQ(Configure(L"t.exe").delete_extraction_directory, c.deletes)
        << testing::PrintToString(c.value.value_or(L"(none)")) << " type " << c.type;
  }
}

TEST_F(InstallerFlowTest, PreviousVersionComesFromTheInstallersOwnResource) {
  // The test executable has no such resource, so the version is null.
  EXPECT_EQ(Configure(L"t.exe").previous_version, nullptr);
  // Loaded only as data and image resource, so the fixture's resources can be read without running
  // its code.
  HMODULE module = ::LoadLibraryExW(testing_support::BinPath(L"tarnwick_fixtures\\previous_version.exe").c_str(),
                                    nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr);
  const InstallerConfig& config = Configure(L"t.exe", module);
  ASSERT_NE(config.previous_version, nullptr);
  EXPECT_EQ(std::wstring(config.previous_version), L"24.0.1803.377");
  // previous_version points into the fixture's mapped image, so the config must go before
  // FreeLibrary unmaps it.
  config_.reset();
  ::FreeLibrary(module);
}

TEST_F(InstallerFlowTest, FindPreviousSetupReadsUninstallString) {
  // 300 units plus a terminator is 602 bytes, over the 520-byte (kPathCapacity units) buffer
  // FindPreviousSetup queries into, giving ERROR_MORE_DATA.
  const std::wstring long_value(300, L'x');
  const struct {
    const char* what;
    std::optional<std::wstring> value;
    DWORD type;
    const wchar_t* version;
    DWORD exit_code;
    DWORD error;
    const wchar_t* path;
  } cases[] = {
      {"quoted", L"\"C:\\Old Version\\setup.exe\"", REG_SZ, nullptr, 0, 0, L"C:\\Old Version\\setup.exe"},
      {"bare", L"C:\\old\\setup.exe --uninstall", REG_SZ, nullptr, 0, 0, L"C:\\old\\setup.exe --uninstall"},
      {"UNC", L"\\\\server\\share\\setup.exe", REG_SZ, nullptr, 0, 0, L"\\\\server\\share\\setup.exe"},
      {"forward slashes", L"c:/old/setup.exe", REG_SZ, nullptr, 0, 0, L"c:/old/setup.exe"},
      // Anything that depends on the current folder or drive is no installed setup.
      {"file name only", L"setup.exe", REG_SZ, nullptr, kUninstallStringUnreadable, ERROR_BAD_PATHNAME, L""},
      {"quoted relative", L"\"old\\setup.exe\"", REG_SZ, nullptr, kUninstallStringUnreadable, ERROR_BAD_PATHNAME,
       L""},
      {"dot relative", L".\\setup.exe", REG_SZ, nullptr, kUninstallStringUnreadable, ERROR_BAD_PATHNAME, L""},
      {"root of the current drive", L"\\old\\setup.exe", REG_SZ, nullptr, kUninstallStringUnreadable,
       ERROR_BAD_PATHNAME, L""},
      {"current folder of a drive", L"C:setup.exe", REG_SZ, nullptr, kUninstallStringUnreadable, ERROR_BAD_PATHNAME,
       L""},
      {"quote inside", L"\"\"C:\\setup.exe\"\"", REG_SZ, nullptr, kUninstallStringUnreadable, ERROR_BAD_PATHNAME,
       L""},
      {"single quote", L"\"", REG_SZ, nullptr, kUninstallStringUnreadable, ERROR_BAD_PATHNAME, L""},
      {"empty", L"", REG_SZ, nullptr, kUninstallStringUnreadable, ERROR_BAD_PATHNAME, L""},
      {"version present", L"C:\\App\\24.0.1803.377\\Installer\\setup.exe", REG_SZ, L"24.0.1803.377", 0, 0,
       L"C:\\App\\24.0.1803.377\\Installer\\setup.exe"},
      {"version in other case", L"C:\\App\\V1-BETA\\setup.exe", REG_SZ, L"v1-beta", 0, 0,
       L"C:\\App\\V1-BETA\\setup.exe"},
      {"version absent", L"C:\\App\\23.0\\setup.exe", REG_SZ, L"24.0.1803.377", kUninstallStringLacksVersion, 0,
       L""},
      {"not a string", L"C:\\setup.exe", REG_EXPAND_SZ, nullptr, kUninstallStringUnreadable, ERROR_NOT_SUPPORTED, L""},
      {"too long", long_value, REG_SZ, nullptr, kUninstallStringUnreadable, ERROR_MORE_DATA, L""},
      {"no value", std::nullopt, REG_SZ, nullptr, kUninstallStringUnreadable, ERROR_FILE_NOT_FOUND, L""},
  };
  for (const auto& c : cases) {
    // For the no-value case the key does not exist at all, so opening it fails with
    // ERROR_FILE_NOT_FOUND.
    DeleteInstallerKeys();
    if (c.value) SetString(HKEY_CURRENT_USER, L"UninstallString", *c.value, c.type);
    InstallerConfig& config = Configure(L"t.exe");
    // Set after Configure, because Configure takes the version from the test executable, which has
    // none.
    config.previous_version = c.version;
    wchar_t path[kPathCapacity];
    // `path` must read empty on every failure, which FindPreviousSetup ensures by clearing it
    // first.
    const ExitResult result = FindPreviousSetup(config, path);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.what;
    EXPECT_EQ(result.windows_error, c.error) << c.what;
    EXPECT_EQ(std::wstring(path), c.path) << c.what;
  }
}

TEST_F(InstallerFlowTest, FindPreviousSetupLooksUnderTheMachineWhenSystemLevel) {
  // The two roots hold different paths, so the result shows which root was read.
  SetString(HKEY_LOCAL_MACHINE, L"UninstallString", L"C:\\machine\\setup.exe");
  SetString(HKEY_CURRENT_USER, L"UninstallString", L"C:\\user\\setup.exe");
  wchar_t path[kPathCapacity];
  ASSERT_TRUE(FindPreviousSetup(Configure(L"t.exe --system-level"), path).ok());
  EXPECT_EQ(std::wstring(path), L"C:\\machine\\setup.exe");
  ASSERT_TRUE(FindPreviousSetup(Configure(L"t.exe"), path).ok());
  EXPECT_EQ(std::wstring(path), L"C:\\user\\setup.exe");
}

TEST_F(InstallerFlowTest, SetupThatCannotStartHasItsOwnCodes) {
  ScopedTempDir dir;
  const InstallerConfig& config = Configure(L"t.exe");
  const std::wstring archive = dir.Append(L"OSTREL.PACKED.7Z");
  // setup.exe has not been written yet, so starting it reports file not found; a missing folder
  // gives path not found.
  EXPECT_EQ(LaunchSetup(config, archive.c_str(), dir.Append(L"setup.exe").c_str(), true).exit_code,
            kSetupFileNotFound);
  EXPECT_EQ(LaunchSetup(config, archive.c_str(), dir.Append(L"gone\\setup.exe").c_str(), true).exit_code,
            kSetupPathNotFound);
  const std::wstring not_a_program = dir.Append(L"setup.exe");
  // The file exists but is text, so it cannot start and gives the general start-failure code.
  ASSERT_TRUE(testing_support::WriteStringToFile(not_a_program, "not a program"));
  EXPECT_EQ(LaunchSetup(config, archive.c_str(), not_a_program.c_str(), true).exit_code, kSetupStartFailed);

  // A 1000-character archive path, together with the quoted setup path and the switch, exceeds the
  // 1040-unit command line, so nothing is started.
  const std::wstring long_archive = dir.path() + L"\\" + std::wstring(1000, L'a');
  EXPECT_EQ(LaunchSetup(config, long_archive.c_str(), not_a_program.c_str(), true).exit_code, kCommandLineTooLong);
}

// Setup run without part of what the installer was given would do some other install; a program
// that cannot be started shows whether the installer tried.
TEST_F(InstallerFlowTest, ArgumentsThatDoNotFitAreACommandLineFailureAndNothingRuns) {
  ScopedTempDir dir;
  const std::wstring archive = dir.Append(L"OSTREL.PACKED.7Z");
  const std::wstring not_a_program = dir.Append(L"setup.exe");
  ASSERT_TRUE(testing_support::WriteStringToFile(not_a_program, "not a program"));
  // The arguments alone are longer than kCommandLineCapacity.
  const std::wstring long_arguments = L"t.exe --do-not-launch --x=" + std::wstring(kCommandLineCapacity, L'x');

  // Short arguments fit, so the launch is attempted and fails only because the file is not a
  // program; the long case below differs only in length.
  EXPECT_EQ(LaunchSetup(Configure(L"t.exe --do-not-launch"), archive.c_str(), not_a_program.c_str(), true).exit_code,
            kSetupStartFailed);
  const ExitResult launched = LaunchSetup(Configure(long_arguments), archive.c_str(), not_a_program.c_str(), true);
  EXPECT_EQ(launched.exit_code, kCommandLineTooLong);
  // windows_error records why the command line could not be built.
  EXPECT_EQ(launched.windows_error, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  // Points the uninstall string at the unstartable file so FindPreviousSetup succeeds, leaving the
  // command line's length as the only thing that fails.
  SetString(HKEY_CURRENT_USER, L"UninstallString", not_a_program);
  const std::wstring patch = dir.Append(L"SETUP.PATCH");
  const std::wstring new_setup = dir.Append(L"new_setup.exe");
  ASSERT_TRUE(testing_support::WriteStringToFile(patch, "patch"));
  EXPECT_EQ(PatchPreviousSetup(Configure(long_arguments), patch.c_str(), new_setup.c_str()).exit_code,
            kCommandLineTooLong);
  EXPECT_EQ(::GetFileAttributesW(patch.c_str()), INVALID_FILE_ATTRIBUTES) << "the patch goes whatever the outcome";
}

TEST_F(InstallerFlowTest, PatchIsDeletedWhateverTheOutcome) {
  ScopedTempDir dir;
  const std::wstring patch = dir.Append(L"SETUP.PATCH");
  const std::wstring new_setup = dir.Append(L"setup.exe");
  // No uninstall value stops before any launch; a missing file and a missing folder reach process
  // creation and get the previous-setup codes.
  const struct {
    std::optional<std::wstring> uninstall;
    DWORD exit_code;
  } cases[] = {
      {std::nullopt, kUninstallStringUnreadable},
      {L"\"" + dir.Append(L"old.exe") + L"\"", kPreviousSetupFileNotFound},
      {dir.Append(L"gone\\old.exe"), kPreviousSetupPathNotFound},
  };
  for (const auto& c : cases) {
    DeleteInstallerKeys();
    if (c.uninstall) SetString(HKEY_CURRENT_USER, L"UninstallString", *c.uninstall);
    // The patch is written again each round, since every call deletes it.
    ASSERT_TRUE(testing_support::WriteStringToFile(patch, "patch"));
    EXPECT_EQ(PatchPreviousSetup(Configure(L"t.exe"), patch.c_str(), new_setup.c_str()).exit_code, c.exit_code);
    EXPECT_EQ(::GetFileAttributesW(patch.c_str()), INVALID_FILE_ATTRIBUTES);
  }
}

}  // namespace
}  // namespace installer
