/*
 * Tests the job wrapper in two layers. The first three tests drive Job through RecordingJobApi,
 * which logs each call and its arguments before forwarding to the system, so they check the limits
 * and UI restrictions actually passed rather than what the system reads back. JobLimitsFor is
 * checked as a plain table from level, UI exceptions and memory limit to flags, process limit and
 * UI bits. The system tests start a real suspended child with StartInJob, assign it to the job,
 * lower the process limit, then read the completion port or close the job.
 */
#include "sandbox/win/src/job.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/test_process.h"

namespace sandbox {
namespace {

using base::win::ScopedHandle;
using ::testing::ElementsAre;

// Each row is one call to JobLimitsFor and the four values it must return. Rows vary one input at
// a time: a nonzero memory limit adds 0x100 to the flags (0x2000 becomes 0x2100), and UI
// exceptions clear their bits from the level's restrictions (0xFF without 0x1 is 0xFE, 0xC8
// without 0x40 is 0x88).
TEST(JobTest, EachLevelGetsItsLimitsAndUiRestrictions) {
  struct Case {
    JobLevel level;
    uint32_t ui_exceptions;
    size_t memory_limit;
    DWORD flags;
    DWORD active;
    DWORD ui;
  };
  const std::vector<Case> cases = {
      {JobLevel::kLockdown, 0, 0, 0x2408, 1, 0xFF},
      {JobLevel::kLockdown, 0x1, 0, 0x2408, 1, 0xFE},
      {JobLevel::kLimitedUser, 0, 0, 0x2008, 1, 0xD8},
      {JobLevel::kInteractive, 0, 0, 0x2000, 0, 0xC8},
      {JobLevel::kInteractive, 0x40, 1 << 20, 0x2100, 0, 0x88},
      {JobLevel::kUnprotected, 0, 0, 0x2000, 0, 0},
      {JobLevel::kUnprotected, 0, 64 << 20, 0x2100, 0, 0},
  };
  for (const Case& c : cases) {
    // Labels any failure below with the numeric level, since several rows share a level.
    SCOPED_TRACE(static_cast<int>(c.level));
    const JobLimits limits = JobLimitsFor(c.level, c.ui_exceptions, c.memory_limit);
    EXPECT_EQ(limits.limit_flags, c.flags);
    EXPECT_EQ(limits.active_process_limit, c.active);
    EXPECT_EQ(limits.process_memory_limit, c.memory_limit);
    EXPECT_EQ(limits.ui_restrictions, c.ui);
  }
}

// Passes every call to the system and records what was set; limits read back can be replaced, as
// Wine reads them back as zeros.
class RecordingJobApi : public JobApi {
 public:
  DWORD Create(ScopedHandle* job) override {
    calls.push_back("create");
    return SystemJobApi()->Create(job);
  }
  DWORD SetExtendedLimits(HANDLE job, const JOBOBJECT_EXTENDED_LIMIT_INFORMATION& limits) override {
    calls.push_back("set-limits");
    // The limits are recorded before the injected failure, so a test still sees what Init tried to
    // set.
    set.push_back(limits);
    if (fail_set_limits) return ERROR_INVALID_PARAMETER;
    return SystemJobApi()->SetExtendedLimits(job, limits);
  }
  DWORD QueryExtendedLimits(HANDLE job, JOBOBJECT_EXTENDED_LIMIT_INFORMATION* limits) override {
    calls.push_back("query-limits");
    // Only the query is replaced; the set calls still reach the system, so the real job keeps the
    // limits that were set.
    if (read_back) {
      *limits = *read_back;
      return ERROR_SUCCESS;
    }
    return SystemJobApi()->QueryExtendedLimits(job, limits);
  }
  DWORD SetUiRestrictions(HANDLE job, DWORD restrictions) override {
    calls.push_back("set-ui");
    ui.push_back(restrictions);
    return SystemJobApi()->SetUiRestrictions(job, restrictions);
  }

  std::vector<std::string> calls;
  std::vector<JOBOBJECT_EXTENDED_LIMIT_INFORMATION> set;
  std::vector<DWORD> ui;
  // When set, every QueryExtendedLimits returns this value instead of the job's real limits.
  std::optional<JOBOBJECT_EXTENDED_LIMIT_INFORMATION> read_back;
  bool fail_set_limits = false;
};

// The call list also shows that Init sets limits and UI restrictions without querying them back.
// 0x2508 is the lockdown flags 0x2408 from the table plus 0x100 for the 16 MB memory limit, and
// 0xFE is 0xFF with the exception bit 0x1 cleared.
TEST(JobTest, InitPassesTheLevelsLimitsOnce_CheckedAtTheCallBecauseWineReadsLimitsBackAsZeros) {
  RecordingJobApi api;
  Job job(&api);
  ASSERT_EQ(job.Init(JobLevel::kLockdown, 0x1, 16 << 20), ERROR_SUCCESS);
  EXPECT_NE(job.handle(), nullptr);
  EXPECT_THAT(api.calls, ElementsAre("create", "set-limits", "set-ui"));
  EXPECT_EQ(api.set[0].BasicLimitInformation.LimitFlags, 0x2508u);
  EXPECT_EQ(api.set[0].BasicLimitInformation.ActiveProcessLimit, 1u);
  EXPECT_EQ(api.set[0].ProcessMemoryLimit, SIZE_T{16 << 20});
  EXPECT_THAT(api.ui, ElementsAre(0xFEu));

  // A second Init on the same object is refused and makes no further call, so the call count stays
  // at three.
  EXPECT_EQ(job.Init(JobLevel::kLockdown, 0, 0), static_cast<DWORD>(ERROR_ALREADY_INITIALIZED));
  EXPECT_EQ(api.calls.size(), 3u);
}

TEST(JobTest, AFailedLimitLeavesNoJob) {
  RecordingJobApi api;
  api.fail_set_limits = true;
  Job job(&api);
  // set-limits fails after Create succeeded; a null handle() shows the created job is not kept.
  EXPECT_EQ(job.Init(JobLevel::kLimitedUser, 0, 0), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(job.handle(), nullptr);
}

// Every query is answered with an all-zero block, yet the second limits call must carry the flags
// and memory limit of the first, so Job cannot be taking them from the query. Interactive and
// Unprotected get no second call and still return success.
TEST(JobTest, OnlyProcessLimitingLevelsLowerTheLimitToZeroAndKeepLimitsReadBackAsZeros) {
  for (JobLevel level : {JobLevel::kLockdown, JobLevel::kLimitedUser, JobLevel::kInteractive, JobLevel::kUnprotected}) {
    SCOPED_TRACE(static_cast<int>(level));
    RecordingJobApi api;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION zeros = {};
    api.read_back = zeros;
    Job job(&api);
    ASSERT_EQ(job.Init(level, 0, 32 << 20), ERROR_SUCCESS);
    ASSERT_EQ(job.SetActiveProcessLimitToZero(), ERROR_SUCCESS);
    // The two levels whose table rows have an active process limit of 1 are the ones expected to
    // lower it.
    const bool limits = level == JobLevel::kLockdown || level == JobLevel::kLimitedUser;
    if (!limits) {
      EXPECT_EQ(api.set.size(), 1u);
      continue;
    }
    ASSERT_EQ(api.set.size(), 2u);
    const auto& last = api.set.back();
    EXPECT_EQ(last.BasicLimitInformation.ActiveProcessLimit, 0u);
    EXPECT_EQ(last.BasicLimitInformation.LimitFlags, api.set[0].BasicLimitInformation.LimitFlags);
    // The kill-on-close flag must survive the lowering; the close test below expects a child to
    // end when the job handle is closed.
    EXPECT_TRUE(last.BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE);
    EXPECT_EQ(last.ProcessMemoryLimit, SIZE_T{32 << 20});
  }
}

// A suspended test child assigned to `job`.
struct SuspendedChild {
  ScopedHandle process, thread;
  DWORD pid = 0;
};

// The child is created suspended so it runs no code before it is in the job. The binary path is
// quoted so a path with spaces stays one argument.
SuspendedChild StartInJob(HANDLE job, const std::wstring& arguments) {
  SuspendedChild child;
  std::wstring command = L"\"" + testing_support::BinPath(L"sandbox_launch_child.exe") + L"\" " + arguments;
  STARTUPINFOW startup = {sizeof(startup)};
  PROCESS_INFORMATION info = {};
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
  // returning void.
  EXPECT_TRUE(testing_support::CreateTestProcess(command, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &startup, &info))
      << ::GetLastError();
  child.process.Set(info.hProcess);
  child.thread.Set(info.hThread);
  child.pid = info.dwProcessId;
  // If assignment fails the child is terminated rather than left to run outside the job.
  if (!::AssignProcessToJobObject(job, info.hProcess)) {
    ADD_FAILURE() << "AssignProcessToJobObject " << ::GetLastError();
    ::TerminateProcess(info.hProcess, 1);
  }
  return child;
}

// Reads job messages until until_message arrives, waiting up to 30 seconds for each. For job
// notifications the system puts the process id in the overlapped pointer, hence the cast; a
// timeout records a failure and returns what was collected so far.
std::vector<std::pair<DWORD, DWORD>> TakeMessages(HANDLE port, ULONG_PTR key, DWORD until_message) {
  std::vector<std::pair<DWORD, DWORD>> messages;
  for (;;) {
    DWORD message = 0;
    ULONG_PTR got_key = 0;
    OVERLAPPED* overlapped = nullptr;
    if (!::GetQueuedCompletionStatus(port, &message, &got_key, &overlapped, 30000)) {
      ADD_FAILURE() << "no job message " << ::GetLastError();
      return messages;
    }
    EXPECT_EQ(got_key, key);
    messages.push_back({message, static_cast<DWORD>(reinterpret_cast<uintptr_t>(overlapped))});
    if (message == until_message) return messages;
  }
}

// The port is associated before the child is assigned, so its NEW_PROCESS message is queued; the
// limit is lowered while the child is still suspended. The child should exit with the 7 given on
// its command line, and ACTIVE_PROCESS_ZERO carries 0 rather than a process id.
TEST(JobSystemTest, CompletionPortReceivesNewExitAndEmptyMessages) {
  Job job;
  ASSERT_EQ(job.Init(JobLevel::kLockdown, 0, 0), ERROR_SUCCESS);
  ScopedHandle port(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
  ASSERT_TRUE(port.is_valid());
  const ULONG_PTR key = 0x5150;
  ASSERT_EQ(job.AssociateCompletionPort(port.get(), key), ERROR_SUCCESS);
  SuspendedChild child = StartInJob(job.handle(), L"exit 7");
  ASSERT_EQ(job.SetActiveProcessLimitToZero(), ERROR_SUCCESS);
  ::ResumeThread(child.thread.get());
  ASSERT_EQ(::WaitForSingleObject(child.process.get(), 30000), WAIT_OBJECT_0);
  DWORD code = 0;
  ::GetExitCodeProcess(child.process.get(), &code);
  EXPECT_EQ(code, 7u);
  const auto messages = TakeMessages(port.get(), key, JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO);
  EXPECT_THAT(messages, ElementsAre(std::pair<DWORD, DWORD>{JOB_OBJECT_MSG_NEW_PROCESS, child.pid},
                                    std::pair<DWORD, DWORD>{JOB_OBJECT_MSG_EXIT_PROCESS, child.pid},
                                    std::pair<DWORD, DWORD>{JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO, 0}));
  // A second association with a port is expected to fail with ERROR_INVALID_PARAMETER.
  EXPECT_EQ(job.AssociateCompletionPort(port.get(), key), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(JobSystemTest, ClosingTheJobEndsItsChildEvenAfterTheLimitWasLowered) {
  Job job;
  ASSERT_EQ(job.Init(JobLevel::kLimitedUser, 0, 0), ERROR_SUCCESS);
  SuspendedChild child = StartInJob(job.handle(), L"wait");
  ASSERT_EQ(job.SetActiveProcessLimitToZero(), ERROR_SUCCESS);
  ::ResumeThread(child.thread.get());
  // The 200 ms wait only shows the child is still running after the limit went to zero.
  EXPECT_EQ(::WaitForSingleObject(child.process.get(), 200), static_cast<DWORD>(WAIT_TIMEOUT));
  // Take hands over the job handle; closing it ends the job, and the child started with "wait"
  // must then exit within 30 seconds.
  job.Take().Close();
  EXPECT_EQ(::WaitForSingleObject(child.process.get(), 30000), WAIT_OBJECT_0);
}

}  // namespace
}  // namespace sandbox
