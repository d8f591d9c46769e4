/*
 * Checks the environment filter against hand-built blocks, then launches real children suspended
 * into a lockdown job and inspects them. The fixture gives each test a job tied to a completion
 * port, so a test can wait until every process of the job has ended. System tests launch a helper
 * program in "report", "wait" or rebased form and check tokens, job membership, inherited handles,
 * environment, desktop and exit codes. The launcher tests copy the launcher and its companion
 * files to a temporary directory, point it at a report file through the environment, and read what
 * it wrote.
 */
#include "sandbox/win/src/child_process.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sandbox/win/src/job.h"
#include "sandbox/win/src/restricted_token.h"
#include "testing/temp_dir.h"
#include "testing/test_process.h"

namespace sandbox {
namespace {

using base::win::ScopedHandle;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds a terminated block: each entry followed by a null, then one more null. An empty list
// gives two nulls.
std::wstring Block(std::initializer_list<std::wstring_view> entries) {
  std::wstring block;
  for (std::wstring_view entry : entries) {
    block.append(entry);
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

TEST(ChildProcessTest, EnvironmentKeepsOnlyAllowedNamesInTheirOrder) {
  struct Case {
    std::wstring in, out;
  };
  // The cases cover: lower- and upper-case variants and a longer name, all dropped; an entry with
  // no '=', dropped; a value starting with '=', kept; input with nothing allowed, giving one null;
  // an empty block; and a block with no final nulls.
  const std::vector<Case> cases = {
      {Block({L"Path=C:\\bin", L"=C:=C:\\work", L"FOO=1", L"TMP=C:\\t"}), Block({L"Path=C:\\bin", L"TMP=C:\\t"})},
      {Block({L"path=C:\\bin", L"PATH=C:\\bin", L"Paths=x", L"TEMP", L"TEMP=C:\\t", L"SystemRoot=C:\\w"}),
       Block({L"TEMP=C:\\t", L"SystemRoot=C:\\w"})},
      {Block({L"OSTREL_SKORREL_PIPE_NAME=\\\\.\\pipe\\x", L"LOCALAPPDATA=C:\\l", L"SystemDrive=C:", L"TMP==odd"}),
       Block({L"OSTREL_SKORREL_PIPE_NAME=\\\\.\\pipe\\x", L"LOCALAPPDATA=C:\\l", L"SystemDrive=C:", L"TMP==odd"})},
      {Block({L"FOO=1"}), std::wstring(1, L'\0')},
      {std::wstring(2, L'\0'), std::wstring(1, L'\0')},
      // A block cut short still ends where it is cut.
      {std::wstring(L"TMP=x\0Path=y", 12), Block({L"TMP=x", L"Path=y"})},
  };
  for (const Case& c : cases) EXPECT_EQ(FilterEnvironmentBlock(c.in), c.out);
}

// A child of the test child program, with its job, the pipe it reports on and the tokens.
class ChildProcessSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every launch below goes into this lockdown job; ExpectJobEmpties depends on the port being
    // associated before any child starts.
    ASSERT_EQ(job_.Init(JobLevel::kLockdown, 0, 0), ERROR_SUCCESS);
    // A port with concurrency 1 that exists only to receive the job's messages; kJobKey is the key
    // those messages carry.
    port_.Set(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
    ASSERT_EQ(job_.AssociateCompletionPort(port_.get(), kJobKey), ERROR_SUCCESS);
  }

  SpawnTokens MakeTokens() {
    SystemTokenApi api;
    SpawnTokenOptions options;
    options.lockdown_level = USER_LOCKDOWN;
    options.initial_level = USER_LIMITED;
    options.add_restricting_random_sid = true;
    SpawnTokens tokens;
    DWORD error = 0;
    EXPECT_EQ(CreateSpawnTokens(&api, options, &tokens, &error), SBOX_ALL_OK) << error;
    return tokens;
  }

  std::wstring Program(const wchar_t* name) { return testing_support::BinPath(name); }

  // Attributes that put the child in the test's job; null when the list cannot be built.
  std::unique_ptr<LaunchAttributes> JobAttributes() {
    auto attributes = std::make_unique<LaunchAttributes>();
    attributes->AddJob(job_.handle());
    // Null lets callers ASSERT on a failed list instead of launching a child outside the job.
    if (!attributes->BuildAttributeList()) return nullptr;
    return attributes;
  }

  // Waits for the job's "no process left" message; every process of the job has ended by then.
  void ExpectJobEmpties() {
    for (;;) {
      DWORD message = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* overlapped = nullptr;
      // Each wait has a 30-second limit. Messages other than ACTIVE_PROCESS_ZERO, such as
      // new-process notices, are read and ignored.
      if (!::GetQueuedCompletionStatus(port_.get(), &message, &key, &overlapped, 30000)) {
        ADD_FAILURE() << "the job did not empty";
        return;
      }
      if (message == JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO) return;
    }
  }

  static constexpr ULONG_PTR kJobKey = 0x77;
  Job job_;
  ScopedHandle port_;
  WaitPool pool_;
};

std::string ReadAll(HANDLE pipe) {
  std::string text;
  char buffer[4096];
  DWORD read = 0;
  while (::ReadFile(pipe, buffer, sizeof(buffer), &read, nullptr) && read) text.append(buffer, read);
  return text;
}

// The child receives handle values as decimal text on its command line and reports them in the
// same form.
std::wstring Decimal(HANDLE handle) { return std::to_wstring(reinterpret_cast<uintptr_t>(handle)); }
std::string DecimalA(HANDLE handle) { return std::to_string(reinterpret_cast<uintptr_t>(handle)); }

TEST_F(ChildProcessSystemTest, ChildRunsSuspendedUnderTheTokensInItsJobWithOnlyListedHandlesAndFilteredEnvironment) {
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  // Both events are inheritable, but only `listed` goes on the handle list. The child should
  // report having the first and lacking the second.
  ScopedHandle listed(::CreateEventW(&inherit, TRUE, FALSE, nullptr));
  ScopedHandle unlisted(::CreateEventW(&inherit, TRUE, FALSE, nullptr));
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &inherit, 0));
  ScopedHandle reader(read_end), writer(write_end);
  // The child must not see this variable, while TMP is on the allowed list and should arrive with
  // this value.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"SBOX_LAUNCH_SECRET", L"kept-from-child"));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"TMP", L"C:\\sbox-tmp"));

  SpawnTokens tokens = MakeTokens();
  TOKEN_STATISTICS initial_statistics = {};
  DWORD size = 0;
  ASSERT_TRUE(::GetTokenInformation(tokens.initial.get(), TokenStatistics, &initial_statistics,
                                    sizeof(initial_statistics), &size));
  ChildProcess child(std::move(tokens.lockdown), std::move(tokens.initial), &pool_);

  // The child starts on a desktop of its own, named with its window station.
  wchar_t station_name[256] = {};
  DWORD name_size = 0;
  // The size passed is 2 bytes smaller than the buffer, so the zero-filled array keeps a
  // terminating null.
  ASSERT_TRUE(::GetUserObjectInformationW(::GetProcessWindowStation(), UOI_NAME, station_name, sizeof(station_name) - 2,
                                          &name_size));
  const std::wstring desktop_name = L"sbox_launch_test_" + std::to_wstring(::GetCurrentProcessId());
  HDESK desktop = ::CreateDesktopW(desktop_name.c_str(), nullptr, nullptr, 0, GENERIC_ALL, nullptr);
  ASSERT_NE(desktop, nullptr) << ::GetLastError();

  auto attributes = std::make_unique<LaunchAttributes>();
  attributes->desktop_name = std::wstring(station_name) + L"\\" + desktop_name;
  attributes->filter_environment = true;
  attributes->SetStdHandles(writer.get(), writer.get());
  attributes->AddHandle(listed.get());
  attributes->AddJob(job_.handle());
  ASSERT_TRUE(attributes->BuildAttributeList());
  const std::wstring exe = Program(L"sandbox_launch_child.exe");
  const std::wstring command = L"\"" + exe + L"\" report " + Decimal(listed.get()) + L" " + Decimal(unlisted.get());
  PROCESS_INFORMATION info = {};
  DWORD error = 0;
  ASSERT_EQ(child.Create(exe, command, std::move(attributes), &info, &error), SBOX_ALL_OK) << error;
  ::SetEnvironmentVariableW(L"SBOX_LAUNCH_SECRET", nullptr);
  ScopedHandle process(info.hProcess), thread(info.hThread);
  // The child holds its own copy; closing the test's copy lets ReadAll reach end of file when the
  // child exits.
  writer.Close();
  // target_info holds duplicates, so its handle differs from the record's.
  EXPECT_NE(process.get(), child.process());
  EXPECT_EQ(info.dwProcessId, child.process_id());
  EXPECT_EQ(child.image_base(), reinterpret_cast<uintptr_t>(::GetModuleHandleW(nullptr)));
  EXPECT_EQ(child.exe_name(), exe);

  // Still suspended, the child is in its job and runs under the lockdown token.
  BOOL in_job = FALSE;
  ASSERT_TRUE(::IsProcessInJob(process.get(), job_.handle(), &in_job));
  EXPECT_TRUE(in_job);
  EXPECT_EQ(::WaitForSingleObject(process.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  HANDLE process_token = nullptr;
  ASSERT_TRUE(::OpenProcessToken(process.get(), TOKEN_QUERY, &process_token));
  ScopedHandle owned_process_token(process_token);
  TOKEN_PRIVILEGES privileges = {};
  ASSERT_TRUE(::GetTokenInformation(process_token, TokenPrivileges, &privileges, sizeof(privileges), &size));
  EXPECT_EQ(privileges.PrivilegeCount, 0u);
  HANDLE thread_token = nullptr;
  ASSERT_TRUE(::OpenThreadToken(thread.get(), TOKEN_QUERY, TRUE, &thread_token));
  ScopedHandle owned_thread_token(thread_token);
  TOKEN_STATISTICS thread_statistics = {};
  ASSERT_TRUE(
      ::GetTokenInformation(thread_token, TokenStatistics, &thread_statistics, sizeof(thread_statistics), &size));
  EXPECT_EQ(thread_statistics.TokenType, TokenImpersonation);
  EXPECT_EQ(thread_statistics.ImpersonationLevel, SecurityImpersonation);
  // The thread's token has the same TokenId as the initial token, so it is that token and not a
  // copy.
  EXPECT_EQ(thread_statistics.TokenId.LowPart, initial_statistics.TokenId.LowPart);
  EXPECT_EQ(thread_statistics.TokenId.HighPart, initial_statistics.TokenId.HighPart);

  // A previous suspend count of 1 shows the child was still suspended once, as Create left it.
  ASSERT_EQ(::ResumeThread(thread.get()), 1u);
  const std::string report = ReadAll(reader.get());
  ASSERT_EQ(::WaitForSingleObject(process.get(), 30000), WAIT_OBJECT_0);
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  EXPECT_EQ(code, 0u) << report;
  // Each line is "handle <value> <0|1>", telling whether the child found the handle.
  EXPECT_THAT(report, HasSubstr("handle " + DecimalA(listed.get()) + " 1\n"));
  EXPECT_THAT(report, HasSubstr("handle " + DecimalA(unlisted.get()) + " 0\n"));
  EXPECT_THAT(report, HasSubstr("env TMP=C:\\sbox-tmp\n"));
  EXPECT_THAT(report, Not(HasSubstr("SBOX_LAUNCH_SECRET")));
  EXPECT_THAT(report, HasSubstr("in-job 1\n"));
  // The main thread starts impersonating the initial token (TokenImpersonation, SecurityImpersonation).
  EXPECT_THAT(report, HasSubstr("thread-token 2 2\n"));
  EXPECT_THAT(report, HasSubstr("desktop " + std::string(desktop_name.begin(), desktop_name.end()) + "\n"));
  ::CloseDesktop(desktop);
  ExpectJobEmpties();
}

TEST_F(ChildProcessSystemTest, TerminatingTheJobEndsTheChild) {
  SpawnTokens tokens = MakeTokens();
  ChildProcess child(std::move(tokens.lockdown), std::move(tokens.initial), &pool_);
  auto attributes = JobAttributes();
  ASSERT_TRUE(attributes);
  const std::wstring exe = Program(L"sandbox_launch_child.exe");
  PROCESS_INFORMATION info = {};
  DWORD error = 0;
  ASSERT_EQ(child.Create(exe, L"\"" + exe + L"\" wait", std::move(attributes), &info, &error), SBOX_ALL_OK) << error;
  ScopedHandle process(info.hProcess), thread(info.hThread);
  ::ResumeThread(thread.get());
  // In "wait" mode the child keeps running, so 200 ms passes without it exiting.
  EXPECT_EQ(::WaitForSingleObject(process.get(), 200), static_cast<DWORD>(WAIT_TIMEOUT));
  ASSERT_TRUE(::TerminateJobObject(job_.handle(), SBOX_FATAL_MEMORY_EXCEEDED));
  ASSERT_EQ(::WaitForSingleObject(process.get(), 30000), WAIT_OBJECT_0);
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  // Ending through the job gives every member the exit code passed to TerminateJobObject.
  EXPECT_EQ(code, static_cast<DWORD>(SBOX_FATAL_MEMORY_EXCEEDED));
  ExpectJobEmpties();
}

TEST_F(ChildProcessSystemTest, AChildAtAnotherBaseIsEndedAndTheLaunchFails) {
  SpawnTokens tokens = MakeTokens();
  ChildProcess child(std::move(tokens.lockdown), std::move(tokens.initial), &pool_);
  auto attributes = JobAttributes();
  ASSERT_TRUE(attributes);
  const std::wstring exe = Program(L"sandbox_launch_child_rebased.exe");
  PROCESS_INFORMATION info = {};
  DWORD error = 0;
  // The rebased helper loads at another address, so Create fails after the process already exists.
  EXPECT_EQ(child.Create(exe, L"\"" + exe + L"\" wait", std::move(attributes), &info, &error),
            SBOX_ERROR_INVALID_TARGET_BASE_ADDRESS);
  EXPECT_EQ(info.hProcess, nullptr);
  EXPECT_EQ(info.hThread, nullptr);
  // The lambda in Create cleared the record, and the job emptying below shows the child really
  // ended.
  EXPECT_FALSE(child.HasProcess());
  ExpectJobEmpties();
}

TEST_F(ChildProcessSystemTest, AnIdentificationTokenOnTheThreadIsRefusedAndTheChildEnded) {
  SpawnTokens tokens = MakeTokens();
  HANDLE identification = nullptr;
  // An impersonation token at SecurityIdentification, weaker than ThreadTokenUsable accepts.
  ASSERT_TRUE(::DuplicateTokenEx(tokens.initial.get(), TOKEN_ALL_ACCESS, nullptr, SecurityIdentification,
                                 TokenImpersonation, &identification));
  ChildProcess child(std::move(tokens.lockdown), ScopedHandle(identification), &pool_);
  auto attributes = JobAttributes();
  ASSERT_TRUE(attributes);
  const std::wstring exe = Program(L"sandbox_launch_child.exe");
  PROCESS_INFORMATION info = {};
  DWORD error = 0;
  EXPECT_EQ(child.Create(exe, L"\"" + exe + L"\" wait", std::move(attributes), &info, &error),
            SBOX_ERROR_SET_THREAD_TOKEN);
  // The error Create reports when the thread's token is below SecurityImpersonation.
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_BAD_IMPERSONATION_LEVEL));
  EXPECT_FALSE(child.HasProcess());
  ExpectJobEmpties();
}

TEST_F(ChildProcessSystemTest, AMissingProgramFailsCreationWithItsError) {
  SpawnTokens tokens = MakeTokens();
  ChildProcess child(std::move(tokens.lockdown), std::move(tokens.initial), &pool_);
  auto attributes = std::make_unique<LaunchAttributes>();
  ASSERT_TRUE(attributes->BuildAttributeList());
  const std::wstring exe = Program(L"no_such_program.exe");
  PROCESS_INFORMATION info = {};
  DWORD error = 0;
  // No process is ever created, so the job never gets a member and there is nothing to wait for.
  EXPECT_EQ(child.Create(exe, L"\"" + exe + L"\"", std::move(attributes), &info, &error), SBOX_ERROR_CREATE_PROCESS);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(child.HasProcess());
}

TEST_F(ChildProcessSystemTest, DestroyingTheRecordEndsAChildStillRunning) {
  SpawnTokens tokens = MakeTokens();
  auto child = std::make_unique<ChildProcess>(std::move(tokens.lockdown), std::move(tokens.initial), &pool_);
  auto attributes = JobAttributes();
  ASSERT_TRUE(attributes);
  const std::wstring exe = Program(L"sandbox_launch_child.exe");
  PROCESS_INFORMATION info = {};
  DWORD error = 0;
  ASSERT_EQ(child->Create(exe, L"\"" + exe + L"\" wait", std::move(attributes), &info, &error), SBOX_ALL_OK);
  ScopedHandle process(info.hProcess), thread(info.hThread);
  ::ResumeThread(thread.get());
  // The destructor waits 50 ms and then terminates with exit code 1, which the check below
  // expects.
  child.reset();
  ASSERT_EQ(::WaitForSingleObject(process.get(), 30000), WAIT_OBJECT_0);
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  EXPECT_EQ(code, 1u);
}

// The launcher itself as the child, laid out as in development (program, companion library,
// assembly manifest and main library side by side), on a child road ("--type=renderer").
class HarrowindChildTest : public ChildProcessSystemTest {
 protected:
  void SetUp() override {
    ChildProcessSystemTest::SetUp();
    // The launcher runs from a fresh directory with its libraries and manifest beside it.
    exe_ = testing_support::CopyProgramTo(L"harrowind.exe", dir_.path());
    for (const wchar_t* name : {L"ostrel_elf.dll", L"ostrel.dll", L"24.0.1803.377.manifest"}) {
      testing_support::CopyProgramTo(name, dir_.path());
    }
    report_ = dir_.Append(L"report.jsonl");
    // The launcher writes its report to the file named by this variable. Because the variable is
    // not on the filter's list, a filtered child never sees it.
    ASSERT_TRUE(::SetEnvironmentVariableW(L"OSTREL_STANDIN_REPORT", report_.c_str()));
  }
  void TearDown() override { ::SetEnvironmentVariableW(L"OSTREL_STANDIN_REPORT", nullptr); }

  // Starts the launcher suspended in the job under the spawn's tokens, checks what it runs with,
  // resumes it and returns its exit code.
  DWORD RunChild(bool filter_environment, DWORD* pid) {
    SpawnTokens tokens = MakeTokens();
    ChildProcess child(std::move(tokens.lockdown), std::move(tokens.initial), &pool_);
    auto attributes = std::make_unique<LaunchAttributes>();
    attributes->filter_environment = filter_environment;
    attributes->AddJob(job_.handle());
    EXPECT_TRUE(attributes->BuildAttributeList());
    PROCESS_INFORMATION info = {};
    DWORD error = 0;
    const SandboxResult result =
        child.Create(exe_, L"\"" + exe_ + L"\" --type=renderer", std::move(attributes), &info, &error);
    EXPECT_EQ(result, SBOX_ALL_OK) << error;
    // ~0u marks a launch that failed, apart from any exit code the child could return.
    if (result != SBOX_ALL_OK) return ~0u;
    ScopedHandle process(info.hProcess), thread(info.hThread);
    *pid = info.dwProcessId;
    BOOL in_job = FALSE;
    EXPECT_TRUE(::IsProcessInJob(process.get(), job_.handle(), &in_job) && in_job);
    HANDLE token = nullptr;
    EXPECT_TRUE(::OpenProcessToken(process.get(), TOKEN_QUERY, &token));
    ScopedHandle owned_token(token);
    TOKEN_PRIVILEGES privileges = {};
    DWORD size = 0;
    EXPECT_TRUE(::GetTokenInformation(token, TokenPrivileges, &privileges, sizeof(privileges), &size));
    EXPECT_EQ(privileges.PrivilegeCount, 0u);
    ::ResumeThread(thread.get());
    DWORD code = ~0u;
    EXPECT_EQ(::WaitForSingleObject(process.get(), 60000), WAIT_OBJECT_0);
    ::GetExitCodeProcess(process.get(), &code);
    // Waits for the job to empty, so the next launch sees no leftovers.
    ExpectJobEmpties();
    return code;
  }

  testing_support::ScopedTempDir dir_;
  std::wstring exe_;
  std::wstring report_;
};

TEST_F(HarrowindChildTest, LauncherRunsItsChildRoadUnderTheLockdownTokenInItsJob) {
  DWORD pid = 0;
  EXPECT_EQ(RunChild(false, &pid), 0u);
  const std::string report = testing_support::ReadFileToString(report_);
  // The report names the process by the ID Create returned, so it came from this child.
  EXPECT_THAT(report, HasSubstr("\"pid\":" + std::to_string(pid) + ","));
  EXPECT_THAT(report, HasSubstr("\"type\":\"renderer\""));
}

TEST_F(HarrowindChildTest, FilteredEnvironmentKeepsTheMainLibrarysVariablesFromTheLauncher) {
  DWORD pid = 0;
  EXPECT_EQ(RunChild(true, &pid), 0u);
  // Filtering removed the report variable, so the child wrote no report file.
  EXPECT_EQ(::GetFileAttributesW(report_.c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
}  // namespace sandbox
