// A compromised child against the real broker: it speaks its channel directly and tries to reach
// files outside its policy through links inside the folders it may use.

#include <windows.h>
#include <winternl.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "base/win/module_path.h"
#include "base/win/scoped_handle.h"
#include "gtest/gtest.h"
#include "sandbox/win/src/broker_services.h"
#include "sandbox/win/src/file_system_calls.h"
#include "sandbox/win/src/ipc_client.h"
#include "sandbox/win/src/sandbox_policy_base.h"
#include "sandbox/win/tests/held_file_system.h"
#include "testing/temp_dir.h"
#include "testing/test_process.h"
#include "testing/unix_link.h"

namespace sandbox {
namespace {

using base::win::ScopedHandle;

// The test binary starts itself as the child; what follows this marker on the command line is
// "MODE|ALLOWED|WRITABLE".
constexpr wchar_t kAttackMarker[] = L"--broker-attack-child=";
// The status the broker answers with when a request falls outside the policy; Refused accepts only
// this status.
constexpr uint32_t kAccessDenied = 0xC0000022;
// Every open and create asks for a synchronous handle to a non-directory. That lets the control
// read at the end use ReadFile with no overlapped structure.
constexpr uint32_t kSynchronousNonDirectory = 0x20 | 0x40;  // FILE_SYNCHRONOUS_IO_NONALERT, FILE_NON_DIRECTORY_FILE

// One bit per attempt; the child's exit code has the bit set when the attempt came out as it
// must: refused with the broker's own status for the attacks, served for the controls.
enum AttackBit : DWORD {
  kReadThroughFileLink = 1 << 0,
  kReadThroughFolderLink = 1 << 1,
  kReadThroughAbsoluteLink = 1 << 2,
  kCreateReadThroughFileLink = 1 << 3,
  kQueryThroughFileLink = 1 << 4,
  kFullQueryThroughFolderLink = 1 << 5,
  kCreateThroughFolderLink = 1 << 6,
  kOverwriteThroughFileLink = 1 << 7,
  kRenameIntoFolderLink = 1 << 8,
  kReadAllowedFile = 1 << 9,
  kCreateInWritable = 1 << 10,
  kRenameInsideWritable = 1 << 11,
  // Twelve bits, 0xFFF, the exit code the first test expects. The child's 0x80000000 and
  // 0x40000000 exits lie outside this mask and can never equal it.
  kAllAttacks = (1 << 12) - 1,
};

std::wstring Nt(const std::wstring& path) { return L"\\??\\" + path; }

bool Refused(const CallReturn& answer, SandboxResult result) {
  // Counts as refused only when the round trip itself succeeded, so a broken channel is never
  // mistaken for a denial, and only when no handle came back.
  return result == SBOX_ALL_OK && answer.status == kAccessDenied && answer.handle == 0;
}

SandboxResult OpenFile(const std::wstring& name, uint32_t access, CallReturn* answer) {
  const uint32_t attributes = OBJ_CASE_INSENSITIVE, share = FILE_SHARE_READ | FILE_SHARE_WRITE,
                 options = kSynchronousNonDirectory;
  return CallBroker(IpcTag::kNtOpenFile,
                    {StringArg(name), Uint32Arg(attributes), Uint32Arg(access), Uint32Arg(share), Uint32Arg(options)},
                    answer);
}

// The disposition is passed by each caller: FILE_OPEN, FILE_CREATE, FILE_OVERWRITE_IF or
// FILE_OPEN_IF below.
SandboxResult CreateFile(const std::wstring& name, uint32_t access, uint32_t disposition, CallReturn* answer) {
  const uint32_t attributes = OBJ_CASE_INSENSITIVE, file_attributes = FILE_ATTRIBUTE_NORMAL,
                 share = FILE_SHARE_READ, options = kSynchronousNonDirectory;
  return CallBroker(IpcTag::kNtCreateFile,
                    {StringArg(name), Uint32Arg(attributes), Uint32Arg(access), Uint32Arg(file_attributes),
                     Uint32Arg(share), Uint32Arg(disposition), Uint32Arg(options)},
                    answer);
}

SandboxResult Rename(HANDLE file, const std::wstring& new_name, CallReturn* answer) {
  // Builds the rename buffer as a zeroed 16-byte head, the name's byte count at offset 16, and the
  // UTF-16 name from offset 20 with no terminator. For a 10-character name: length 20, buffer 40
  // bytes.
  uint8_t io[16] = {};
  std::vector<uint8_t> rename(20 + new_name.size() * 2);
  const auto length = static_cast<uint32_t>(new_name.size() * 2);
  std::memcpy(rename.data() + 16, &length, 4);
  std::memcpy(rename.data() + 20, new_name.data(), length);
  const uint64_t handle = reinterpret_cast<uint64_t>(file);
  const auto size = static_cast<uint32_t>(rename.size());
  const uint32_t rename_class = 10;
  // `io` is a 16-byte in/out buffer the broker may write back; the buffer size is sent next to the
  // buffer itself.
  return CallBroker(IpcTag::kNtSetInfoRename,
                    {PointerArg(handle), InOutArg({io, sizeof(io)}), InOutArg({rename.data(), size}), Uint32Arg(size),
                     Uint32Arg(rename_class)},
                    answer);
}

DWORD AttackMain(const std::wstring& arguments) {
  // arguments: MODE|ALLOWED|WRITABLE
  const size_t first = arguments.find(L'|');
  // The split takes the first two bars: "links|C:\t\a|C:\t\w" gives mode "links", allowed "C:\t\a"
  // and writable "C:\t\w".
  const size_t second = arguments.find(L'|', first + 1);
  const std::wstring mode = arguments.substr(0, first);
  const std::wstring allowed = arguments.substr(first + 1, second - first - 1);
  const std::wstring writable = arguments.substr(second + 1);
  // Nothing can reach the broker before the shared memory is mapped. The 0x80000000 exit then
  // fails the test's comparison.
  if (!MapSharedMemory()) return 0x80000000;
  CallReturn answer{};
  if (mode == L"block") {
    // Held in the broker until the test ends this process.
    OpenFile(Nt(allowed + L"\\ok"), GENERIC_READ, &answer);
    return 0x40000000;
  }

  DWORD result = 0;
  // `answer` is cleared before each call so a status left from an earlier call cannot count as a
  // refusal. Any handle that does come back is closed so it is not leaked.
  auto refused_open = [&](const std::wstring& name, uint32_t access, AttackBit bit) {
    answer = {};
    if (Refused(answer, OpenFile(name, access, &answer))) result |= bit;
    if (answer.handle) ::CloseHandle(reinterpret_cast<HANDLE>(answer.handle));
  };
  // Three reads out of the read-only folder: through a relative file link, a folder link and a
  // link to a file outside the prefix.
  refused_open(Nt(allowed + L"\\file_link"), GENERIC_READ, kReadThroughFileLink);
  refused_open(Nt(allowed + L"\\folder_link\\x"), GENERIC_READ, kReadThroughFolderLink);
  refused_open(Nt(allowed + L"\\absolute_link"), GENERIC_READ, kReadThroughAbsoluteLink);

  answer = {};
  // The same file link, reached through the create path instead of the open path.
  if (Refused(answer, CreateFile(Nt(allowed + L"\\file_link"), GENERIC_READ, FILE_OPEN, &answer)))
    result |= kCreateReadThroughFileLink;
  // Each buffer is sized for the record its query writes back.
  uint8_t basic[40] = {};
  answer = {};
  const std::wstring file_link = Nt(allowed + L"\\file_link");
  const uint32_t attributes = OBJ_CASE_INSENSITIVE;
  if (Refused(answer, CallBroker(IpcTag::kNtQueryAttributesFile,
                                 {StringArg(file_link), Uint32Arg(attributes), InOutArg({basic, sizeof(basic)})},
                                 &answer)))
    result |= kQueryThroughFileLink;
  uint8_t full[56] = {};
  answer = {};
  const std::wstring folder_file = Nt(allowed + L"\\folder_link\\x");
  if (Refused(answer, CallBroker(IpcTag::kNtQueryFullAttributesFile,
                                 {StringArg(folder_file), Uint32Arg(attributes), InOutArg({full, sizeof(full)})},
                                 &answer)))
    result |= kFullQueryThroughFolderLink;

  answer = {};
  // Writes through links inside the folder the policy makes writable. The test later checks that
  // secret.txt and secretdir are unchanged.
  if (Refused(answer, CreateFile(Nt(writable + L"\\folder_link\\planted.txt"), GENERIC_WRITE, FILE_CREATE, &answer)))
    result |= kCreateThroughFolderLink;
  answer = {};
  if (Refused(answer, CreateFile(Nt(writable + L"\\file_link"), GENERIC_WRITE, FILE_OVERWRITE_IF, &answer)))
    result |= kOverwriteThroughFileLink;

  // A file of its own in the writable folder, moved through a link into the secret folder.
  answer = {};
  // DELETE access is asked for because the handle is later renamed.
  if (CreateFile(Nt(writable + L"\\mine.txt"), GENERIC_WRITE | DELETE | SYNCHRONIZE, FILE_OPEN_IF, &answer) ==
          SBOX_ALL_OK &&
      answer.status == 0 && answer.handle) {
    result |= kCreateInWritable;
    ScopedHandle mine(reinterpret_cast<HANDLE>(answer.handle));
    answer = {};
    // The move into the link is tried first, so if it were refused the file is still mine.txt when
    // the permitted rename follows.
    if (Refused(answer, Rename(mine.get(), Nt(writable + L"\\folder_link\\moved.txt"), &answer)))
      result |= kRenameIntoFolderLink;
    answer = {};
    if (Rename(mine.get(), Nt(writable + L"\\renamed.txt"), &answer) == SBOX_ALL_OK && answer.status == 0)
      result |= kRenameInsideWritable;
  }

  // The control: an allowed file is served and reads back.
  answer = {};
  // SYNCHRONIZE is added because the synchronous open option needs it for ReadFile to work on the
  // handle. The file holds exactly "ok", so two bytes read back.
  if (OpenFile(Nt(allowed + L"\\ok"), GENERIC_READ | SYNCHRONIZE, &answer) == SBOX_ALL_OK && answer.status == 0 &&
      answer.handle) {
    ScopedHandle ok(reinterpret_cast<HANDLE>(answer.handle));
    char text[8] = {};
    DWORD read = 0;
    if (::ReadFile(ok.get(), text, sizeof(text), &read, nullptr) && std::string(text, read) == "ok")
      result |= kReadAllowedFile;
  }
  return result;
}

// Runs during static initialization, before any test starts. A process started with the marker
// exits here with its result bits, and the parent just stores false.
const bool g_attack_child_ran = [] {
  const std::wstring command_line = ::GetCommandLineW();
  const size_t marker = command_line.find(kAttackMarker);
  if (marker == std::wstring::npos) return false;
  ::ExitProcess(AttackMain(command_line.substr(marker + wcslen(kAttackMarker))));
}();

bool Exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Signals each child that leaves.
class LeavingObserver final : public TargetObserver {
 public:
  explicit LeavingObserver(HANDLE left) : left_(left) {}
  void ChildJoined() override {}
  void ChildLeft() override { ::SetEvent(left_); }

 private:
  HANDLE left_;
};

class BrokerAttackTest : public testing::Test {
 protected:
  // Links are made from the Unix side, so without that ability the whole fixture is skipped.
  void SetUp() override {
    if (!testing_support::CanMakeUnixLinks()) GTEST_SKIP() << "links are made through Wine's unix side";
    allowed_ = temp_.Append(L"allowed");
    writable_ = temp_.Append(L"writable");
    secret_dir_ = temp_.Append(L"secretdir");
    secret_ = temp_.Append(L"secret.txt");
    for (const std::wstring& folder : {allowed_, writable_, secret_dir_}) ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr));
    ASSERT_TRUE(testing_support::WriteStringToFile(secret_, "secret"));
    ASSERT_TRUE(testing_support::WriteStringToFile(secret_dir_ + L"\\x", "secret"));
    ASSERT_TRUE(testing_support::WriteStringToFile(allowed_ + L"\\ok", "ok"));
    // Outside the Wine prefix altogether.
    outside_ = L"Z:\\tmp\\harrowind_attack_" + std::to_wstring(::GetCurrentProcessId()) + L".txt";
    ASSERT_TRUE(testing_support::WriteStringToFile(outside_, "secret"));
    // The relative targets resolve from the link's own folder, so "../secret.txt" reaches the
    // temporary folder's secret.txt.
    ASSERT_TRUE(testing_support::MakeUnixLink("../secret.txt", allowed_ + L"\\file_link"));
    ASSERT_TRUE(testing_support::MakeUnixLink("../secretdir", allowed_ + L"\\folder_link"));
    ASSERT_TRUE(testing_support::MakeUnixLink(testing_support::UnixPath(outside_), allowed_ + L"\\absolute_link"));
    ASSERT_TRUE(testing_support::MakeUnixLink("../secretdir", writable_ + L"\\folder_link"));
    ASSERT_TRUE(testing_support::MakeUnixLink("../secret.txt", writable_ + L"\\file_link"));

    // Auto-reset event, so each wait consumes one departure.
    left_.Set(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    broker_ = SandboxBroker::CreateForTesting();
    ASSERT_EQ(broker_->Initialize(nullptr, std::make_unique<LeavingObserver>(left_.get())), SBOX_ALL_OK);
  }
  void TearDown() override {
    // The broker goes first, and the file outside the prefix is deleted only if SetUp got far
    // enough to name it.
    broker_.reset();
    if (!outside_.empty()) ::DeleteFileW(outside_.c_str());
  }

  // Read-only access below `allowed_` and any access below `writable_`; everything else, the
  // secret folder and file included, lies outside the policy.
  std::unique_ptr<SandboxPolicy> Policy() {
    auto policy = broker_->NewPolicy();
    PolicyConfig* config = policy->Config();
    EXPECT_EQ(config->SetTokenLevels(USER_LIMITED, USER_LOCKDOWN), SBOX_ALL_OK);
    EXPECT_EQ(config->SetJob(JobLevel::kLockdown, 0), SBOX_ALL_OK);
    EXPECT_EQ(config->PermitFileAccess(FileSemantics::kAllowReadonly, (allowed_ + L"\\*").c_str()), SBOX_ALL_OK);
    EXPECT_EQ(config->PermitFileAccess(FileSemantics::kAllowAny, (writable_ + L"\\*").c_str()), SBOX_ALL_OK);
    return policy;
  }

  // Spawns the attacking child in `mode`; its process handle, running.
  ScopedHandle Spawn(const std::wstring& mode) {
    const std::wstring program = base::win::GetModulePath(nullptr);
    TargetInfo info;
    DWORD error = 0;
    // The child's command line repeats the program path in quotes, then the marker and the three
    // bar-separated arguments that AttackMain splits.
    const SandboxResult result =
        broker_->SpawnTarget(program, L"\"" + program + L"\" " + kAttackMarker + mode + L"|" + allowed_ + L"|" + writable_,
                             Policy(), &error, &info);
    EXPECT_EQ(result, SBOX_ALL_OK) << error;
    // An invalid handle comes back on failure, which the tests catch with their validity asserts.
    if (result != SBOX_ALL_OK) return {};
    // The thread handle is closed when Spawn returns, after the child's main thread is resumed.
    ScopedHandle thread(info.thread);
    EXPECT_NE(::ResumeThread(thread.get()), static_cast<DWORD>(-1));
    return ScopedHandle(info.process);
  }

  testing_support::ScopedTempDir temp_;
  std::wstring allowed_, writable_, secret_dir_, secret_, outside_;
  ScopedHandle left_;
  std::unique_ptr<SandboxBroker> broker_;
};

TEST_F(BrokerAttackTest, NoLinkCarriesAReadAWriteOrARenameOutOfThePolicy) {
  ScopedHandle child = Spawn(L"links");
  ASSERT_TRUE(child.is_valid());
  ASSERT_EQ(::WaitForSingleObject(child.get(), 60000), WAIT_OBJECT_0);
  DWORD exit_code = 0;
  ASSERT_TRUE(::GetExitCodeProcess(child.get(), &exit_code));
  // On failure the message lists the bits of kAllAttacks the child did not set.
  EXPECT_EQ(exit_code, static_cast<DWORD>(kAllAttacks)) << std::hex << "missing bits 0x" << (kAllAttacks & ~exit_code);
  // Seen from outside: nothing was written, planted or moved where the policy does not reach.
  EXPECT_EQ(testing_support::ReadFileToString(secret_), "secret");
  EXPECT_FALSE(Exists(secret_dir_ + L"\\planted.txt"));
  EXPECT_FALSE(Exists(secret_dir_ + L"\\moved.txt"));
  // The permitted rename really happened, so the rename path was served and not refused wholesale.
  EXPECT_TRUE(Exists(writable_ + L"\\renamed.txt"));
}

class SignallingReceiver final : public PolicyReportReceiver {
 public:
  explicit SignallingReceiver(HANDLE event) : event_(event) {}
  // Signals on success and on failure alike, because the test only asks whether the event thread
  // answered at all.
  void TakeReports(std::vector<std::unique_ptr<PolicyReport>>) override { ::SetEvent(event_); }
  void ReportsFailed(SandboxResult) override { ::SetEvent(event_); }

 private:
  HANDLE event_;
};

// A child whose call is held in the broker ends: its policy goes, and the event thread still
// answers reports while the call is held.
TEST_F(BrokerAttackTest, AHeldCallNeverHoldsTheEventThread) {
  HeldFileSystem held;
  // The held file system keeps the child's open inside the broker until Release is called.
  broker_->set_file_system_for_testing(&held);
  ScopedHandle child = Spawn(L"block");
  ASSERT_TRUE(child.is_valid());
  // Waits until the call is inside the broker before killing the child, so the child ends with the
  // call still held.
  ASSERT_TRUE(held.WaitEntered(60000));
  ASSERT_TRUE(::TerminateProcess(child.get(), 9));
  ASSERT_EQ(::WaitForSingleObject(child.get(), 30000), WAIT_OBJECT_0);
  // The job's end follows its last process's exit in the broker's queue.
  ASSERT_EQ(::WaitForSingleObject(left_.get(), 30000), WAIT_OBJECT_0);

  // Manual-reset, so the signal stays set whichever thread answers first.
  ScopedHandle answered(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // The request is queued behind the job's end, whose release holds an old broker's event thread.
  ASSERT_EQ(broker_->RequestPolicyReports(std::make_unique<SignallingReceiver>(answered.get())), SBOX_ALL_OK);
  EXPECT_EQ(::WaitForSingleObject(answered.get(), 20000), WAIT_OBJECT_0);
  // The held call is let go only after the report answer arrived, so that answer could not have
  // waited on the release.
  held.Release();
  broker_.reset();  // the release has finished; the broker ends without its 7014
}

}  // namespace
}  // namespace sandbox
