/*
 * Tests CreateWorkDirectory through a table of fake system calls, and DeleteWithRetry against real
 * files in temporary directories. The fake functions read and write the FakeSystem that g_fake
 * points to, which only a live CreateWorkDirectoryTest sets, so they must run inside that fixture.
 * Each creation call records the path, whether attributes came with it, their inheritance flag and
 * the DACL text, so the tests can check what was handed to the system. The DeleteWithRetry tests
 * hold handles or leave files in place, then release them from another thread after a delay to
 * reach the retry path.
 */
#include "installer/work_directory.h"

#include <gtest/gtest.h>
#include <sddl.h>

#include <regex>
#include <string>
#include <thread>

#include "base/strings/utf.h"
#include "installer/wide_string.h"
#include "testing/temp_dir.h"
#include "testing/test_process.h"

namespace installer {
namespace {

using testing_support::ScopedTempDir;

// Any readable attributes count, so this is true for files and directories alike.
bool Exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// A scripted stand-in for the system calls CreateWorkDirectory makes.
struct FakeSystem {
  bool volume_known = true;
  DWORD volume_flags = FILE_PERSISTENT_ACLS;
  // High nibble first, these bytes give the digits "3F9A1BC2"; only the first five ("3F9A1") go
  // into the name.
  unsigned char random[4] = {0x3F, 0x9A, 0x1B, 0xC2};
  // Creation call n fails while n <= this value, so 9 lets the tenth call, the last attempt,
  // succeed.
  int failures_before_success = 0;  // -1: every creation fails
  int create_calls = 0;
  std::wstring created_path;
  bool had_attributes = false;
  BOOL inheritable = TRUE;
  std::wstring descriptor_text;
  bool token_opens = true;
};
// Only the fixture sets this; the tests that use the real system never touch it.
FakeSystem* g_fake = nullptr;

bool FakeVolumeFlags(const wchar_t*, DWORD* flags) {
  *flags = g_fake->volume_flags;
  return g_fake->volume_known;
}

// CreateWorkDirectory asks for 4 bytes, the size of the scripted array. Always returning TRUE
// leaves the failed-random branch unexercised here.
BOOLEAN WINAPI FakeRandom(PVOID buffer, ULONG length) {
  memcpy(buffer, g_fake->random, length);
  return TRUE;
}

// State is recorded before the outcome is chosen, so a failing call still shows the path and
// descriptor it was given.
BOOL WINAPI FakeCreateDirectory(LPCWSTR path, LPSECURITY_ATTRIBUTES attributes) {
  ++g_fake->create_calls;
  g_fake->created_path = path;
  g_fake->had_attributes = attributes != nullptr;
  if (attributes) {
    g_fake->inheritable = attributes->bInheritHandle;
    wchar_t* text = nullptr;
    // Only the DACL is converted, so the expected text must be built from the DACL alone.
    if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(attributes->lpSecurityDescriptor, SDDL_REVISION_1,
                                                               DACL_SECURITY_INFORMATION, &text, nullptr)) {
      g_fake->descriptor_text = text;
      ::LocalFree(text);
    }
  }
  // A collision is reported as ERROR_ALREADY_EXISTS; CreateWorkDirectory copies that last error
  // into windows_error.
  if (g_fake->failures_before_success < 0 || g_fake->create_calls <= g_fake->failures_before_success) {
    ::SetLastError(ERROR_ALREADY_EXISTS);
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI FakeOpenProcessToken(HANDLE process, DWORD access, PHANDLE token) {
  // Passes through to the real call, so the descriptor holds the running user's actual owner SID.
  if (g_fake->token_opens) return ::OpenProcessToken(process, access, token);
  ::SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

constexpr WorkDirectorySystem kFakeSystem = {FakeVolumeFlags, FakeRandom, FakeCreateDirectory, FakeOpenProcessToken};

class CreateWorkDirectoryTest : public testing::Test {
 protected:
  CreateWorkDirectoryTest() { g_fake = &fake_; }
  ~CreateWorkDirectoryTest() override { g_fake = nullptr; }

  // Passes kFakeSystem explicitly instead of the default real table.
  ExitResult Create(const std::wstring& directory) { return CreateWorkDirectory(directory.c_str(), work_, kFakeSystem); }

  FakeSystem fake_;
  wchar_t work_[kPathCapacity] = L"";
};

// Bytes 0x3F and 0x9A give "3F9A" and 0x1B adds only its high digit "1", giving ZQ_3F9A1.
TEST_F(CreateWorkDirectoryTest, NameIsFiveHighNibbleFirstHexDigits) {
  ASSERT_TRUE(Create(L"C:\\inst\\").ok());
  EXPECT_EQ(fake_.created_path, L"C:\\inst\\ZQ_3F9A1.tmp");
  EXPECT_EQ(std::wstring(work_), L"C:\\inst\\ZQ_3F9A1.tmp\\");
}

TEST_F(CreateWorkDirectoryTest, CollisionsCostAnAttemptEachUpToTen) {
  fake_.failures_before_success = 9;
  EXPECT_TRUE(Create(L"C:\\inst\\").ok());
  EXPECT_EQ(fake_.create_calls, 10);

  // Resetting fake_ also zeroes create_calls; g_fake still points at it.
  fake_ = {};
  fake_.failures_before_success = -1;
  const ExitResult result = Create(L"C:\\inst\\");
  EXPECT_EQ(result.exit_code, kNoWorkDirectory);
  EXPECT_EQ(result.windows_error, static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(fake_.create_calls, 10);
  // CreateWorkDirectory clears the first unit before trying, so a failed run leaves an empty
  // string.
  EXPECT_EQ(work_[0], L'\0');
}

// Wine accepts a DACL at creation but does not keep it on the directory, so the descriptor is
// checked where it is handed to the system.
TEST_F(CreateWorkDirectoryTest, DescriptorKeepsOthersOut_CheckedAtCreationBecauseWineDropsDirectoryDacls) {
  HANDLE token = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  char buffer[256];
  DWORD size = 0;
  // The owner is read from the same process token the code under test reads; 256 bytes is assumed
  // to hold a TOKEN_OWNER.
  ASSERT_TRUE(::GetTokenInformation(token, TokenOwner, buffer, sizeof(buffer), &size));
  ::CloseHandle(token);
  wchar_t* owner = nullptr;
  ASSERT_TRUE(::ConvertSidToStringSidW(reinterpret_cast<TOKEN_OWNER*>(buffer)->Owner, &owner));
  const std::wstring expected_sddl =
      L"D:PAI(A;;FA;;;BA)(A;OIIOCI;GA;;;BA)(A;;FA;;;SY)(A;OIIOCI;GA;;;SY)(A;OIIOCI;GA;;;CO)(A;;FA;;;" +
      std::wstring(owner) + L")";
  ::LocalFree(owner);
  // Compared in the system's own canonical text, so only the meaning has to match.
  PSECURITY_DESCRIPTOR expected = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(expected_sddl.c_str(), SDDL_REVISION_1,
                                                                     &expected, nullptr));
  wchar_t* expected_text = nullptr;
  ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(expected, SDDL_REVISION_1,
                                                                     DACL_SECURITY_INFORMATION, &expected_text, nullptr));
  const std::wstring canonical(expected_text);
  ::LocalFree(expected_text);
  ::LocalFree(expected);

  ASSERT_TRUE(Create(L"C:\\inst\\").ok());
  ASSERT_TRUE(fake_.had_attributes);
  // The descriptor is passed with bInheritHandle FALSE.
  EXPECT_FALSE(fake_.inheritable);
  EXPECT_EQ(fake_.descriptor_text, canonical);
  // In the canonical text "P" marks the DACL protected and "AI" auto-inherited.
  EXPECT_NE(fake_.descriptor_text.find(L"D:PAI"), std::wstring::npos) << "the DACL must be protected";
}

TEST_F(CreateWorkDirectoryTest, NoDescriptorWhereTheVolumeKeepsNoAcls) {
  // Without FILE_PERSISTENT_ACLS no descriptor is built and create_directory receives null
  // attributes.
  fake_.volume_flags = FILE_CASE_PRESERVED_NAMES;  // as on a FAT volume
  ASSERT_TRUE(Create(L"C:\\inst\\").ok());
  EXPECT_FALSE(fake_.had_attributes);

  fake_ = {};
  // An unknown volume is handled like one without ACLs: creation still succeeds, with no
  // attributes.
  fake_.volume_known = false;
  ASSERT_TRUE(Create(L"C:\\inst\\").ok());
  EXPECT_FALSE(fake_.had_attributes);
}

// Without the owner the descriptor cannot be built; the directory is then not made at all,
// rather than made without protection.
TEST_F(CreateWorkDirectoryTest, UnreadableTokenEndsWith117BeforeAnyDirectoryIsMade) {
  // The token is needed only for the owner SID, so failing to open it ends with 117 before any
  // creation call.
  fake_.token_opens = false;
  const ExitResult result = Create(L"C:\\inst\\");
  EXPECT_EQ(result.exit_code, kSecurityDescriptorFailed);
  EXPECT_EQ(result.windows_error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(fake_.create_calls, 0);
  EXPECT_EQ(work_[0], L'\0');

  // Where the volume keeps no ACLs there is no descriptor to build, so the token is not needed.
  fake_.volume_flags = 0;
  // With flags of 0 the descriptor step returns before opening the token.
  EXPECT_TRUE(Create(L"C:\\inst\\").ok());
  EXPECT_EQ(fake_.create_calls, 1);
}

TEST_F(CreateWorkDirectoryTest, DirectoryWithoutRoomForTheNameFails) {
  // 260 units hold the directory, "ZQ_" and at least 11 more: 5 digits, ".tmp", "\" and the end.
  const size_t most = kPathCapacity - 4 - 3 - 11;  // "C:\" and "\" around the run of a's
  const std::wstring fits = L"C:\\" + std::wstring(most, L'a') + L"\\";
  const std::wstring too_long = L"C:\\" + std::wstring(most + 1, L'a') + L"\\";
  EXPECT_TRUE(Create(fits).ok());
  // 249 + 5 digits + ".tmp" + "\" is 259 units, one short of the capacity for the terminator.
  EXPECT_EQ(WideLength(work_), kPathCapacity - 1);
  // Reset so the next expectation counts only the too-long call, which fails before any creation.
  fake_.create_calls = 0;
  EXPECT_EQ(Create(too_long).exit_code, kPathTooLong);
  EXPECT_EQ(fake_.create_calls, 0);
}

// Uses the real system. A repeated random name would fail to create and be retried, so the two
// paths still differ.
TEST(CreateWorkDirectoryRealTest, CreatesAFreshDirectoryEachTime) {
  ScopedTempDir dir;
  const std::wstring parent = dir.path() + L"\\";
  wchar_t first[kPathCapacity];
  wchar_t second[kPathCapacity];
  ASSERT_TRUE(CreateWorkDirectory(parent.c_str(), first).ok());
  ASSERT_TRUE(CreateWorkDirectory(parent.c_str(), second).ok());
  // kHex yields uppercase digits only, and the returned path keeps its trailing backslash.
  const std::regex name(R"(.*\\ZQ_[0-9A-F]{5}\.tmp\\)");
  EXPECT_TRUE(std::regex_match(base::WideToUTF8(first), name)) << base::WideToUTF8(first);
  EXPECT_NE(std::wstring(first), std::wstring(second));
  EXPECT_TRUE(::GetFileAttributesW(first) & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_TRUE(DeleteWithRetry(first));
  EXPECT_TRUE(DeleteWithRetry(second));
  EXPECT_FALSE(Exists(first));
}

TEST(DeleteWithRetryTest, MissingPathsCountAsDeleted) {
  ScopedTempDir dir;
  // A missing file and a path under missing directories end in ERROR_FILE_NOT_FOUND and
  // ERROR_PATH_NOT_FOUND, both counted as deleted.
  EXPECT_TRUE(DeleteWithRetry(dir.Append(L"absent").c_str()));
  EXPECT_TRUE(DeleteWithRetry(dir.Append(L"absent\\deeper\\file").c_str()));
}

TEST(DeleteWithRetryTest, DeletesReadOnlyFileAndEmptyDirectory) {
  ScopedTempDir dir;
  const std::wstring sub = dir.Append(L"ZQ_00000.tmp");
  ASSERT_TRUE(::CreateDirectoryW(sub.c_str(), nullptr));
  const std::wstring file = sub + L"\\setup.exe";
  ASSERT_TRUE(testing_support::WriteStringToFile(file, "MZ"));
  // The read-only attribute makes the delete fail with ERROR_ACCESS_DENIED, which sends
  // DeleteWithRetry to clear it and try again.
  ASSERT_TRUE(::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));

  EXPECT_TRUE(DeleteWithRetry(file.c_str()));
  EXPECT_FALSE(Exists(file));
  EXPECT_TRUE(DeleteWithRetry((sub + L"\\").c_str())) << "the work directory is named with its backslash";
  EXPECT_FALSE(Exists(sub));
}

TEST(DeleteWithRetryTest, WaitsForABusyFileOrAFullDirectoryToBeReleased) {
  ScopedTempDir dir;
  const std::wstring file = dir.Append(L"busy");
  ASSERT_TRUE(testing_support::WriteStringToFile(file, "data"));
  // Without FILE_SHARE_DELETE the DELETE open fails as a sharing violation; retries every 100 ms
  // outlast the 400 ms hold.
  HANDLE holder = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  std::thread release([holder] {
    ::Sleep(400);
    ::CloseHandle(holder);
  });
  EXPECT_TRUE(DeleteWithRetry(file.c_str()));
  release.join();
  EXPECT_FALSE(Exists(file));

  const std::wstring full = dir.Append(L"full");
  ASSERT_TRUE(::CreateDirectoryW(full.c_str(), nullptr));
  // Marking a directory that still holds a file fails with ERROR_DIR_NOT_EMPTY, which is retried
  // until the thread removes the file.
  ASSERT_TRUE(testing_support::WriteStringToFile(full + L"\\left", "x"));
  std::thread empty([&] {
    ::Sleep(400);
    ::DeleteFileW((full + L"\\left").c_str());
  });
  EXPECT_TRUE(DeleteWithRetry(full.c_str()));
  empty.join();
  EXPECT_FALSE(Exists(full));
}

TEST(DeleteWithRetryTest, GivesUpOnAFileHeldOpenWithoutDeleteSharing) {
  ScopedTempDir dir;
  const std::wstring file = dir.Append(L"held");
  ASSERT_TRUE(testing_support::WriteStringToFile(file, "data"));
  HANDLE holder = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  // The holder stays open throughout, so all 100 attempts, about ten seconds, run before false
  // comes back.
  EXPECT_FALSE(DeleteWithRetry(file.c_str()));
  EXPECT_TRUE(Exists(file));
  ::CloseHandle(holder);
}

// Where a delete-pending file can still be opened, a holder that allows deletion keeps it in
// place after every mark; that must be waited out like a busy file, not retried at full speed.
TEST(DeleteWithRetryTest, FileHeldOpenWithDeleteSharingIsRetriedAndThenLeft) {
  ScopedTempDir dir;
  const std::wstring file = dir.Append(L"held");
  ASSERT_TRUE(testing_support::WriteStringToFile(file, "data"));
  // Sharing delete lets the open and the mark succeed while the file stays in place as long as the
  // holder is open.
  HANDLE holder = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  struct Call {
    std::wstring path;
    bool result = true;
  } call{file};
  // A raw thread is used so the wait below can time out; std::thread offers no timed join.
  HANDLE thread = ::CreateThread(
      nullptr, 0,
      [](void* context) -> DWORD {
        auto* c = static_cast<Call*>(context);
        c->result = DeleteWithRetry(c->path.c_str());
        return 0;
      },
      &call, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  // 30 seconds is about three times the retry budget of 100 attempts at 100 ms.
  const DWORD waited = ::WaitForSingleObject(thread, 30000);
  // Released either way, so that a spinning call can end and the thread be joined.
  ::CloseHandle(holder);
  ::WaitForSingleObject(thread, INFINITE);
  ::CloseHandle(thread);
  ASSERT_EQ(waited, static_cast<DWORD>(WAIT_OBJECT_0)) << "DeleteWithRetry did not give up on a held file";
  // result starts true, so false here shows that the call really reported failure.
  EXPECT_FALSE(call.result);
}

}  // namespace
}  // namespace installer
