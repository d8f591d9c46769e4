/*
 * Tests the path and product helpers against the live system. Policy values are written under a
 * per-case registry key below HKEY_CURRENT_USER, folder expectations come from the shell's own
 * lookups, and install details come from static payload records given to
 * InstallDetails::SetForProcess. One test briefly moves the user's documents folder and restores
 * it before checking any result.
 */
#include "ostrel/app/install_paths.h"

#include <windows.h>
#include <shlobj.h>
#include <wtsapi32.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "base/strings/utf.h"
#include "ostrel/app/install_details.h"
#include "testing/test_process.h"

namespace ostrel {
namespace {

// Gets the reference folder from the same shell call the expansion uses, so expected and actual
// values agree on each machine.
std::wstring Folder(int csidl) {
  wchar_t path[MAX_PATH] = {};
  EXPECT_TRUE(::SHGetSpecialFolderPathW(nullptr, path, csidl, FALSE));
  return path;
}

// A private registry root standing in for HKLM or HKCU, so tests never touch the real policy.
class ScratchRoot {
 public:
  // The key name joins the process id with a counter shared by all instances, so concurrent
  // processes and successive cases each get a key of their own.
  ScratchRoot() {
    static std::atomic<int> counter{0};
    path_ = L"Software\\HarrowindTest\\paths_" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
            std::to_wstring(counter++);
    EXPECT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &root_,
                                nullptr),
              ERROR_SUCCESS);
  }
  // Deleting the whole tree also removes the policy subkey that SetPolicy created.
  ~ScratchRoot() {
    ::RegCloseKey(root_);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
  }
  HKEY root() const { return root_; }

  // Writes raw bytes, so tests can store values that have no terminator or are not text.
  void SetPolicy(DWORD type, const void* data, DWORD bytes) {
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(root_, kPolicyKeyPath, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(::RegSetValueExW(key, kUserDataDirPolicyValue, 0, type, static_cast<const BYTE*>(data), bytes),
              ERROR_SUCCESS);
    ::RegCloseKey(key);
  }
  void SetPolicyText(DWORD type, const std::wstring& text) {
    // The byte count includes the terminator: 1023 characters are stored as 1024 units, which is
    // 2048 bytes.
    SetPolicy(type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  }

 private:
  std::wstring path_;
  HKEY root_ = nullptr;
};

TEST(UserDataDirPolicyTest, ValuesAndTheirTypes) {
  ::SetEnvironmentVariableW(L"HRW_POLICY_TEST_ROOT", L"C:\\expanded");
  ::SetEnvironmentVariableW(L"HRW_POLICY_TEST_LONG", std::wstring(600, L'e').c_str());
  struct Case {
    const char* name;
    DWORD type;
    std::wstring text;
    bool found;
    std::wstring expected;
  };
  // The 1024-unit case stores 1025 units with its terminator, more than the 1024 units
  // ReadPolicyText offers, so the read fails and the path keeps its old value. The long expansion
  // needs 1200 characters and fails the same way.
  const Case cases[] = {
      {"plain", REG_SZ, L"C:\\profiles\\a", true, L"C:\\profiles\\a"},
      {"double quotes removed", REG_SZ, L"\"C:\\profiles\\b\"", true, L"C:\\profiles\\b"},
      {"single quotes removed", REG_SZ, L"'C:\\profiles\\c'", true, L"C:\\profiles\\c"},
      {"leading quote only is kept", REG_SZ, L"\"C:\\profiles\\d", true, L"\"C:\\profiles\\d"},
      {"mixed quotes are kept", REG_SZ, L"\"C:\\profiles\\e'", true, L"\"C:\\profiles\\e'"},
      {"expand type uses the environment first", REG_EXPAND_SZ, L"%HRW_POLICY_TEST_ROOT%\\f", true,
       L"C:\\expanded\\f"},
      {"plain type is not environment-expanded", REG_SZ, L"%HRW_POLICY_TEST_ROOT%\\g", true,
       L"%HRW_POLICY_TEST_ROOT%\\g"},
      {"1023 units fit", REG_SZ, std::wstring(1023, L'h'), true, std::wstring(1023, L'h')},
      {"1024 units do not", REG_SZ, std::wstring(1024, L'i'), false, L"unchanged"},
      {"expansion longer than 1024 units", REG_EXPAND_SZ, L"%HRW_POLICY_TEST_LONG%%HRW_POLICY_TEST_LONG%", false,
       L"unchanged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh key, so no value carries over from the case before.
    ScratchRoot scratch;
    scratch.SetPolicyText(c.type, c.text);
    // The path is preset so that a false answer can be seen to leave it untouched.
    std::wstring path = L"unchanged";
    EXPECT_EQ(ApplyUserDataDirPolicy(scratch.root(), &path), c.found);
    EXPECT_EQ(path, c.expected);
  }
}

TEST(UserDataDirPolicyTest, UnreadableValuesLeaveThePathAlone) {
  std::wstring path = L"unchanged";
  {
    ScratchRoot no_key;
    // The scratch root exists but has no policy subkey beneath it, so opening the key fails.
    EXPECT_FALSE(ApplyUserDataDirPolicy(no_key.root(), &path));
  }
  {
    ScratchRoot wrong_type;
    const DWORD number = 5;
    wrong_type.SetPolicy(REG_DWORD, &number, sizeof(number));
    EXPECT_FALSE(ApplyUserDataDirPolicy(wrong_type.root(), &path));
  }
  {
    // Stored without a terminator: 1024 units fill the whole buffer and count as too long,
    // 1023 still fit.
    const std::wstring text(1024, L'j');
    ScratchRoot unterminated;
    // 1024 units with no terminator fill the offered buffer exactly; wcsnlen then finds no null
    // within 1024 units, and the value is rejected.
    unterminated.SetPolicy(REG_SZ, text.data(), 1024 * sizeof(wchar_t));
    EXPECT_FALSE(ApplyUserDataDirPolicy(unterminated.root(), &path));
    EXPECT_EQ(path, L"unchanged");
    ScratchRoot fits;
    // With 1023 units, the unit after the text is still zero from the buffer's initialisation, so
    // the text ends there.
    fits.SetPolicy(REG_SZ, text.data(), 1023 * sizeof(wchar_t));
    EXPECT_TRUE(ApplyUserDataDirPolicy(fits.root(), &path));
    EXPECT_EQ(path, std::wstring(1023, L'j'));
    path = L"unchanged";
  }

  // The text ends at its first null, whatever follows.
  ScratchRoot embedded_null;
  const wchar_t text[] = L"C:\\first\0C:\\second";
  // The size covers both strings and the final terminator, so the stored bytes carry the embedded
  // null.
  embedded_null.SetPolicy(REG_SZ, text, sizeof(text));
  EXPECT_TRUE(ApplyUserDataDirPolicy(embedded_null.root(), &path));
  EXPECT_EQ(path, L"C:\\first");
}

TEST(ExpandPathVariablesTest, FolderVariables) {
  const std::wstring local = Folder(CSIDL_LOCAL_APPDATA);
  const std::wstring documents = Folder(CSIDL_PERSONAL);
  struct Case {
    std::wstring text;
    std::wstring expected;
  };
  // Each expectation joins the folder and the rest with one separator. Folders other than a drive
  // root have no trailing backslash, so nothing is dropped.
  const Case cases[] = {
      {L"${windows}", Folder(CSIDL_WINDOWS)},
      {L"${program_files}\\x", Folder(CSIDL_PROGRAM_FILES) + L"\\x"},
      {L"${global_app_data}\\x", Folder(CSIDL_COMMON_APPDATA) + L"\\x"},
      {L"${profile}\\x", Folder(CSIDL_PROFILE) + L"\\x"},
      {L"${local_app_data}\\Profiles", local + L"\\Profiles"},
      {L"${roaming_app_data}\\x", Folder(CSIDL_APPDATA) + L"\\x"},
      {L"\"${documents}\\x\"", documents + L"\\x"},
      // Only the first occurrence of each variable is replaced.
      {L"${documents}\\${documents}", documents + L"\\${documents}"},
      {L"${local_app_data}${documents}", local + documents},
      // Other dollar-brace text is left as it is.
      {L"C:\\${unknown}\\$windows\\${windows", L"C:\\${unknown}\\$windows\\${windows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::WideToUTF8(c.text));
    EXPECT_EQ(ExpandPathVariables(c.text), c.expected);
  }

  // A folder that is a drive's root ends in a backslash; the one after the variable is not
  // doubled. The documents folder is pointed at C:\ through the user's shell folder settings,
  // here rather than in a test of its own, so that the cases above never see it moved.
  constexpr wchar_t kShellFolders[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  HKEY key = nullptr;
  // Both query and set access are needed: the current value is saved first and written back after
  // the expansions.
  ASSERT_EQ(::RegOpenKeyExW(HKEY_CURRENT_USER, kShellFolders, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key), ERROR_SUCCESS);
  wchar_t saved[MAX_PATH] = {};
  // One unit is held back so the saved text stays terminated even if it was stored without a
  // terminator.
  DWORD saved_bytes = sizeof(saved) - sizeof(wchar_t);
  DWORD saved_type = REG_NONE;
  ASSERT_EQ(::RegQueryValueExW(key, L"Personal", nullptr, &saved_type, reinterpret_cast<BYTE*>(saved), &saved_bytes),
            ERROR_SUCCESS);
  const wchar_t root[] = L"C:\\";
  ASSERT_EQ(::RegSetValueExW(key, L"Personal", 0, REG_SZ, reinterpret_cast<const BYTE*>(root), sizeof(root)),
            ERROR_SUCCESS);

  wchar_t moved_documents[MAX_PATH] = {};
  const bool looked_up = ::SHGetSpecialFolderPathW(nullptr, moved_documents, CSIDL_PERSONAL, FALSE);
  // All three expansions run while the folder is moved, and the assertions come only after the
  // original value is restored. A failing assertion therefore cannot leave the documents folder
  // pointing at C:\.
  const std::wstring followed = ExpandPathVariables(L"${documents}\\Profiles");
  const std::wstring alone = ExpandPathVariables(L"${documents}");
  const std::wstring other_character = ExpandPathVariables(L"${documents}x");
  ::RegSetValueExW(key, L"Personal", 0, saved_type, reinterpret_cast<const BYTE*>(saved), saved_bytes);
  ::RegCloseKey(key);

  ASSERT_TRUE(looked_up);
  ASSERT_EQ(std::wstring(moved_documents), L"C:\\");
  // When followed by a backslash, the root's own backslash is dropped; on its own, or followed by
  // another character, it is kept.
  EXPECT_EQ(followed, L"C:\\Profiles");
  EXPECT_EQ(alone, L"C:\\");
  EXPECT_EQ(other_character, L"C:\\x");
}

TEST(ExpandPathVariablesTest, NameVariables) {
  wchar_t user[256];
  DWORD user_size = std::size(user);
  ASSERT_TRUE(::GetUserNameW(user, &user_size));
  wchar_t machine[256];
  DWORD machine_size = std::size(machine);
  ASSERT_TRUE(::GetComputerNameExW(ComputerNamePhysicalDnsHostname, machine, &machine_size));
  // User and machine names replace only their first occurrence, so the second ${user_name} stays
  // as literal text.
  EXPECT_EQ(ExpandPathVariables(L"C:\\${user_name}\\${machine_name}\\${user_name}"),
            std::wstring(L"C:\\") + user + L"\\" + machine + L"\\${user_name}");

  // The session variables stay in place when the session cannot be queried (as under Wine).
  for (auto [variable, info_class] : {std::pair{L"${client_name}", WTSClientName},
                                      std::pair{L"${session_name}", WTSWinStationName}}) {
    wchar_t* value = nullptr;
    DWORD bytes = 0;
    std::wstring expected = variable;
    // The expectation follows whatever the session API gives here: its value when the query
    // succeeds, and the literal variable otherwise.
    if (::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, info_class, &value, &bytes)) {
      expected = value;
      ::WTSFreeMemory(value);
    }
    EXPECT_EQ(ExpandPathVariables(std::wstring(L"x\\") + variable), L"x\\" + expected);
  }
}

// Payload records laid out the way the companion library hands them out.
struct PayloadFixture {
  // Fills only the fields the accessors read; all reserved bytes stay zero.
  explicit PayloadFixture(const wchar_t* suffix, const wchar_t* channel_text, size_t channel_length,
                          bool extended) {
    mode.install_suffix = suffix;
    payload.mode = &mode;
    payload.channel = channel_text;
    payload.channel_length = channel_length;
    payload.is_extended_stable_channel = extended ? 1 : 0;
  }
  InstallMode mode = {};
  InstallDetailsPayload payload = {};
};

TEST(InstallDetailsTest, DefaultUserDataDirectoryCarriesTheInstallSuffix) {
  // The fixture is static because InstallDetails keeps the payload pointer for the rest of the
  // process, beyond this test.
  static PayloadFixture fixture(L"-beta", L"", 0, false);
  InstallDetails::SetForProcess(&fixture.payload);
  std::wstring path;
  ASSERT_TRUE(DefaultUserDataDirectory(&path));
  std::wstring local = Folder(CSIDL_LOCAL_APPDATA);
  // The suffix "-beta" follows "harrowind" directly, with no separator.
  EXPECT_EQ(path, local + L"\\harrowind-beta\\User Data");
}

TEST(InstallDetailsTest, ProductInfoFromVersionResources) {
  // The channel text is not terminated where its length ends.
  static PayloadFixture fixture(L"", L"betaXYZ", 4, false);
  InstallDetails::SetForProcess(&fixture.payload);
  struct Case {
    std::wstring file;
    const wchar_t* product;
    const wchar_t* version;
    const wchar_t* special_build;
  };
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  const Case cases[] = {
      {testing_support::BinPath(L"harrowind.exe"), L"Harrowind", L"24.0.1803.377", L""},
      {self, L"Testbed", L"1.2.3.4-devel", L"private"},                         // no "Official Build"
      {testing_support::BinPath(L"ostrel_elf.dll"), L"Ostrel", L"0.0.0.0-devel", L""},  // no version block
      // Strings only under code page 1252: found by the fallback.
      {testing_support::BinPath(L"western_code_page_version.dll"), L"Western", L"5.6.7.8", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::WideToUTF8(c.file));
    // Each output starts non-empty, so the test can see that ReadProductInfo overwrites every one.
    std::wstring product = L"x", version = L"x", special = L"x", channel = L"x";
    ReadProductInfo(c.file, &product, &version, &special, &channel);
    EXPECT_EQ(product, c.product);
    EXPECT_EQ(version, c.version);
    EXPECT_EQ(special, c.special_build);
    EXPECT_EQ(channel, L"beta");
  }

  // With the extended flag set, the channel name is "extended" whatever the channel text says.
  static PayloadFixture extended(L"", L"stable", 6, true);
  InstallDetails::SetForProcess(&extended.payload);
  std::wstring product, version, special, channel;
  ReadProductInfo(self, &product, &version, &special, &channel);
  EXPECT_EQ(channel, L"extended");
}

// The icons live beside the version block in the launcher's resources.
TEST(LauncherResourcesTest, NamedIconGroups) {
  // The launcher is loaded only as data, for its resources, so none of its code runs.
  HMODULE launcher = ::LoadLibraryExW(testing_support::BinPath(L"harrowind.exe").c_str(), nullptr,
                                      LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(launcher, nullptr);
  for (const wchar_t* name :
       {L"IDR_MAINFRAME", L"IDR_X001_APP_LIST", L"IDR_X003_INCOGNITO", L"IDR_X006_HTML_DOC", L"IDR_X007_PDF_DOC"}) {
    SCOPED_TRACE(base::WideToUTF8(name));
    EXPECT_NE(::FindResourceW(launcher, name, RT_GROUP_ICON), nullptr);
  }
  ::FreeLibrary(launcher);
}

}  // namespace
}  // namespace ostrel
