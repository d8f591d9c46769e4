/*
 * Tests the broker end to end from one executable that is also its own sandboxed child. A static
 * initializer spots a marker on the command line and runs ChildMain instead of the tests,
 * reporting what it saw as exit-code bits. BrokerTest gives each test a fresh broker with a
 * CountingObserver whose auto-reset event lets tests wait for job messages. The tests drive the
 * event thread directly through its completion port, check that failed spawns leave no process
 * behind, and check the delegate's threads on an asynchronous spawn. A last test runs a whole
 * spawn whose child makes one allowed and one denied file open.
 */
#include "sandbox/win/src/broker_services.h"

#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/win/module_path.h"
#include "base/win/scoped_handle.h"
#include "gtest/gtest.h"
#include "sandbox/win/src/child_preparation.h"
#include "sandbox/win/src/child_process.h"
#include "sandbox/win/src/interceptors.h"
#include "sandbox/win/src/job.h"
#include "sandbox/win/src/launch_attributes.h"
#include "sandbox/win/src/policy_report.h"
#include "sandbox/win/src/restricted_token.h"
#include "sandbox/win/src/sandbox.h"
#include "sandbox/win/src/sandbox_policy_base.h"
#include "testing/temp_dir.h"
#include "testing/test_process.h"

namespace sandbox {
namespace {

using base::win::ScopedHandle;

// This program started by a test's broker as its sandboxed child: the marker on its command line
// makes it run ChildMain before the test framework starts. Its exit code tells what it saw.
constexpr wchar_t kChildMarker[] = L"--broker-test-child=";

// Bits ORed into the child's exit code; bits from 8 up carry the low 16 bits of the error when the
// allowed open fails. For example, a run where only the allowed open fails with
// ERROR_ACCESS_DENIED (5) gives 1 + 4 + 8 + (5 << 8) = 1293.
enum ChildResult : DWORD {
  kChildSandboxed = 1,
  kChildAllowedReadOk = 2,
  kChildDeniedReadRefused = 4,
  kChildLowered = 8,
};

DWORD ChildMain(const std::wstring& arguments) {
  // arguments: ALLOWED_PATH|DENIED_PATH
  const size_t bar = arguments.find(L'|');
  const std::wstring allowed = arguments.substr(0, bar);
  const std::wstring denied = arguments.substr(bar + 1);
  DWORD result = 0;
  if (IsSandboxedProcess()) result |= kChildSandboxed;
  SandboxTarget* target = SandboxTarget::GetInstance();
  target->Start();
  target->DropPrivileges();
  if (target->StateRecord()->state == 2) result |= kChildLowered;
  // The allowed file must open and the denied one must not; each bit is set only when the outcome
  // matches.
  for (const auto& [path, bit, should_open] :
       {std::tuple{allowed, kChildAllowedReadOk, true}, std::tuple{denied, kChildDeniedReadRefused, false}}) {
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    const bool opened = file != INVALID_HANDLE_VALUE;
    // Only a failed allowed open records its error, since the denied one is expected to fail.
    if (!opened && should_open) result |= (::GetLastError() & 0xFFFF) << 8;
    if (opened) ::CloseHandle(file);
    if (opened == should_open) result |= bit;
  }
  return result;
}

// A namespace-scope initializer runs before main. In a child, the whole program is therefore
// ChildMain, and ExitProcess keeps the test framework from starting; in the test process it just
// yields false.
const bool g_child_ran = [] {
  const std::wstring command_line = ::GetCommandLineW();
  const size_t marker = command_line.find(kChildMarker);
  if (marker == std::wstring::npos) return false;
  ::ExitProcess(ChildMain(command_line.substr(marker + wcslen(kChildMarker))));
}();

// Counts the event thread's calls and signals each.
class CountingObserver final : public TargetObserver {
 public:
  CountingObserver(std::atomic<int>* joined, std::atomic<int>* left, HANDLE event)
      : joined_(joined), left_(left), event_(event) {}
  // The counter goes up before the event is set, so a waiter that wakes sees the new count.
  void ChildJoined() override {
    ++*joined_;
    ::SetEvent(event_);
  }
  void ChildLeft() override {
    ++*left_;
    ::SetEvent(event_);
  }

 private:
  std::atomic<int>* joined_;
  std::atomic<int>* left_;
  HANDLE event_;
};

class BrokerTest : public testing::Test {
 protected:
  void SetUp() override {
    // Auto-reset and shared by both counters, so WaitFor rechecks its counter after each wake.
    event_.Set(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    broker_ = SandboxBroker::CreateForTesting();
    // A null delegate, so spawns in these tests run on the calling thread.
    ASSERT_EQ(broker_->Initialize(nullptr, std::make_unique<CountingObserver>(&joined_, &left_, event_.get())),
              SBOX_ALL_OK);
  }

  // Waits until the observer has counted at least `count` in `counter`.
  bool WaitFor(const std::atomic<int>& counter, int count) {
    // Loops because one signal may cover several calls or belong to the other counter; each wait
    // gives up after 30 s and returns false.
    while (counter.load() < count) {
      if (::WaitForSingleObject(event_.get(), 30000) != WAIT_OBJECT_0) return false;
    }
    return true;
  }

  // Initial level USER_LIMITED and lockdown level USER_LOCKDOWN, in a lockdown job. EXPECT is used
  // rather than ASSERT because the helper returns a value.
  std::unique_ptr<SandboxPolicy> LockdownPolicy() {
    auto policy = broker_->NewPolicy();
    PolicyConfig* config = policy->Config();
    EXPECT_EQ(config->SetTokenLevels(USER_LIMITED, USER_LOCKDOWN), SBOX_ALL_OK);
    EXPECT_EQ(config->SetJob(JobLevel::kLockdown, 0), SBOX_ALL_OK);
    return policy;
  }

  std::atomic<int> joined_{0};
  std::atomic<int> left_{0};
  ScopedHandle event_;
  std::unique_ptr<SandboxBroker> broker_;
};

TEST_F(BrokerTest, InitializingTwiceIsRefused) {
  // SetUp already initialized this broker.
  EXPECT_EQ(broker_->Initialize(nullptr), SBOX_ERROR_UNEXPECTED_CALL);
}

TEST_F(BrokerTest, PoliciesOfOneTagShareTheirConfigAndTheEmptyTagNever) {
  auto a = broker_->NewPolicy("renderer");
  auto b = broker_->NewPolicy("renderer");
  auto c = broker_->NewPolicy("gpu");
  // Empty tags take the untagged path, so d and e get separate configs.
  auto d = broker_->NewPolicy("");
  auto e = broker_->NewPolicy("");
  EXPECT_EQ(a->Config(), b->Config());
  EXPECT_NE(a->Config(), c->Config());
  EXPECT_NE(d->Config(), e->Config());
  // A change through one policy of a tag shows through the other, while the untouched gpu config
  // keeps a fresh config's level.
  ASSERT_EQ(a->Config()->SetTokenLevels(USER_INTERACTIVE, USER_LIMITED), SBOX_ALL_OK);
  EXPECT_EQ(b->Config()->LockdownTokenLevel(), USER_LIMITED);
  EXPECT_EQ(c->Config()->LockdownTokenLevel(), USER_LOCKDOWN);
  // Adding gpu shifted the sorted vector, yet the lookup still finds the same config.
  EXPECT_EQ(broker_->NewPolicy("renderer")->Config(), a->Config()) << "also after others were added";
}

// Job messages the system sends (and 3, 8 and 9, which Wine never sends) reach the observer; a
// job's end releases its policy.
TEST_F(BrokerTest, JobMessagesReachTheObserverAndTheJobsEndReleasesItsPolicy) {
  // Builds what FinishSpawn would post, without a child: a policy owning a fresh job, and a watch
  // whose address is the key.
  auto policy = broker_->NewPolicy();
  ScopedHandle job(::CreateJobObjectW(nullptr, nullptr));
  ASSERT_TRUE(job.is_valid());
  HANDLE job_handle = job.get();
  policy->set_job(std::move(job));
  auto watch = std::make_unique<JobWatch>();
  watch->policy = std::move(policy);
  watch->process_id = 1234;
  const ULONG_PTR key = reinterpret_cast<ULONG_PTR>(watch.get());
  HANDLE port = broker_->completion_port_for_testing();
  // Posted first, so the event thread holds the watch before any message keyed by it.
  ASSERT_TRUE(::PostQueuedCompletionStatus(port, 0, kBrokerNewJob, reinterpret_cast<OVERLAPPED*>(watch.release())));

  // Both count as joins, so two are expected.
  for (DWORD message : {JOB_OBJECT_MSG_NEW_PROCESS, JOB_OBJECT_MSG_ACTIVE_PROCESS_LIMIT}) {
    ASSERT_TRUE(::PostQueuedCompletionStatus(port, message, key, nullptr));
  }
  EXPECT_TRUE(WaitFor(joined_, 2));
  // Each counts as a leave; the memory-limit message also terminates the job, which has no
  // process.
  for (DWORD message :
       {JOB_OBJECT_MSG_EXIT_PROCESS, JOB_OBJECT_MSG_ABNORMAL_EXIT_PROCESS, JOB_OBJECT_MSG_PROCESS_MEMORY_LIMIT}) {
    ASSERT_TRUE(::PostQueuedCompletionStatus(port, message, key, nullptr));
  }
  EXPECT_TRUE(WaitFor(left_, 3));

  // The job's end destroys the policy, which closes the job's handle.
  ASSERT_TRUE(::PostQueuedCompletionStatus(port, JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO, key, nullptr));
  // A message for a job no longer watched is ignored; a ping through the diagnostics shows the
  // thread got past both.
  ASSERT_TRUE(::PostQueuedCompletionStatus(port, JOB_OBJECT_MSG_NEW_PROCESS, key, nullptr));
  // Records the report count and signals. ReportsFailed also signals but leaves the count at its
  // sentinel.
  class Receiver final : public PolicyReportReceiver {
   public:
    Receiver(HANDLE done, size_t* count) : done_(done), count_(count) {}
    void TakeReports(std::vector<std::unique_ptr<PolicyReport>> reports) override {
      *count_ = reports.size();
      ::SetEvent(done_);
    }
    void ReportsFailed(SandboxResult) override { ::SetEvent(done_); }

   private:
    HANDLE done_;
    size_t* count_;
  };
  ScopedHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // Sentinel 99, so a 0 proves that TakeReports ran with nothing watched.
  size_t reports = 99;
  ASSERT_EQ(broker_->RequestPolicyReports(std::make_unique<Receiver>(done.get(), &reports)), SBOX_ALL_OK);
  ASSERT_EQ(::WaitForSingleObject(done.get(), 30000), WAIT_OBJECT_0);
  EXPECT_EQ(reports, 0u) << "the released policy is no longer reported";
  // Still 2, because the NEW_PROCESS after the job's end found no watch and reached no observer.
  EXPECT_EQ(joined_.load(), 2);
  // The policy goes on the thread pool, after the event thread let go of it.
  ASSERT_TRUE(broker_->WaitForReleasedPoliciesForTesting(30000));
  DWORD flags;
  // GetHandleInformation fails on a handle that was closed.
  EXPECT_FALSE(::GetHandleInformation(job_handle, &flags)) << "the job's handle was closed with its policy";
}

// A copy of this program whose second build marker has another value: the same layout, another
// build as far as the broker can tell.
std::wstring MarkedCopy(const testing_support::ScopedTempDir& temp) {
  // Reads this program, finds the four bytes of g_build_marker_b, requires them to occur once, and
  // flips bits of their first byte with XOR 0x5A before writing the copy.
  const std::wstring path = temp.Append(L"marked.exe");
  std::string bytes = testing_support::ReadFileToString(base::win::GetModulePath(nullptr));
  const uint32_t marker = g_build_marker_b;
  const std::string pattern(reinterpret_cast<const char*>(&marker), sizeof(marker));
  const size_t at = bytes.find(pattern);
  EXPECT_NE(at, std::string::npos);
  EXPECT_EQ(bytes.find(pattern, at + 1), std::string::npos) << "the marker's value is not unique in the file";
  if (at != std::string::npos) bytes[at] ^= 0x5A;
  EXPECT_TRUE(testing_support::WriteStringToFile(path, bytes));
  return path;
}

// Tells the ids of the processes the broker creates.
class RecordingDelegate final : public BrokerDelegate {
 public:
  explicit RecordingDelegate(std::vector<DWORD>* created) : created_(created) {}
  // No off-thread launch, so every spawn runs on the caller's thread.
  bool AllowsOffThreadLaunch() override { return false; }
  void PostLaunchTask(const LaunchLocation&, std::function<void()> task, std::function<void()> reply) override {
    task();
    reply();
  }
  void WillCreateChild(LaunchAttributes*, ChildProcess*, const std::wstring&) override {}
  void DidCreateChild(LaunchAttributes*, DWORD process_id) override {
    // A zero id is not recorded.
    if (process_id) created_->push_back(process_id);
  }
  void ReportRemoteThreadFailure(DWORD) override {}
  void ReportThreadHandleFailure(DWORD) override {}

 private:
  std::vector<DWORD>* created_;
};

// Processes still running whose parent is this process and whose image is `image` (a file
// name), as the system lists them.
std::vector<DWORD> RunningChildrenOf(const std::wstring& image) {
  std::vector<DWORD> found;
  // Takes one snapshot of all processes. A match needs this process as parent and the same image
  // name, compared without case.
  ScopedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.is_valid()) return found;
  PROCESSENTRY32W entry = {sizeof(entry)};
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ParentProcessID == ::GetCurrentProcessId() && _wcsicmp(entry.szExeFile, image.c_str()) == 0)
      found.push_back(entry.th32ProcessID);
  }
  return found;
}

TEST_F(BrokerTest, SpawnsThatCannotStartReturnTheirCodesAndLeaveNothing) {
  std::vector<DWORD> created;
  // This broker has no observer, so the fixture's counters are left as they were.
  auto broker = SandboxBroker::CreateForTesting();
  ASSERT_EQ(broker->Initialize(std::make_unique<RecordingDelegate>(&created)), SBOX_ALL_OK);
  // Assigning destroys the fixture's broker, which stops its event thread.
  broker_ = std::move(broker);
  testing_support::ScopedTempDir temp;
  const std::wstring marked = MarkedCopy(temp);
  struct Case {
    const char* what;
    std::wstring program;
    bool null_policy;
    bool preset_job;
    SandboxResult result;
  } cases[] = {
      {"no policy", base::win::GetModulePath(nullptr), true, false, SBOX_ERROR_BAD_PARAMS},
      {"a policy that has a job", base::win::GetModulePath(nullptr), false, true, SBOX_ERROR_BAD_PARAMS},
      {"another program at another base", testing_support::BinPath(L"sandbox_launch_child_rebased.exe"), false,
       false, SBOX_ERROR_INVALID_TARGET_BASE_ADDRESS},
      {"another program at the same base", testing_support::BinPath(L"sandbox_launch_child.exe"), false, false,
       SBOX_ERROR_CANNOT_READ_BUILD_MARKERS},
      {"this program with other build markers", marked, false, false, SBOX_ERROR_BUILD_MARKERS_MISMATCH},
  };
  // Each case fails at a different stage of the spawn; any process it made must be gone, and the
  // reported TargetInfo must be empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A null policy is refused before anything is built.
    auto policy = c.null_policy ? nullptr : LockdownPolicy();
    // A job set beforehand makes the spawn refuse the policy.
    if (c.preset_job) policy->set_job(ScopedHandle(::CreateJobObjectW(nullptr, nullptr)));
    TargetInfo info;
    DWORD error = 0;
    const SandboxResult result =
        broker_->SpawnTarget(c.program, L"\"" + c.program + L"\" report", std::move(policy), &error, &info);
    EXPECT_EQ(result, c.result) << "win32 error " << error;
    EXPECT_EQ(info.process, nullptr);
    EXPECT_EQ(info.process_id, 0u);
    // Seen from outside: every process the spawn created has ended, and none of the program's
    // image is left beside this one.
    for (DWORD process_id : created) {
      // SYNCHRONIZE is enough to wait on the process; an id that no longer opens is skipped.
      ScopedHandle process(::OpenProcess(SYNCHRONIZE, FALSE, process_id));
      if (process.is_valid()) EXPECT_EQ(::WaitForSingleObject(process.get(), 30000), WAIT_OBJECT_0) << process_id;
    }
    // The file name after the last backslash, as the snapshot lists it.
    const std::wstring image = c.program.substr(c.program.find_last_of(L'\\') + 1);
    EXPECT_TRUE(RunningChildrenOf(image).empty());
    created.clear();
  }
  EXPECT_EQ(joined_.load(), 0);
}

// A spawn whose config wants its label on an alternate desktop that the broker never made fails
// with 11, rather than running the child on the default desktop.
TEST_F(BrokerTest, AnAlternateDesktopThatWasNeverMadeFailsTheSpawnWith11) {
  std::vector<DWORD> created;
  // A broker that never made an alternate desktop.
  auto broker = SandboxBroker::CreateForTesting();
  ASSERT_EQ(broker->Initialize(std::make_unique<RecordingDelegate>(&created)), SBOX_ALL_OK);
  for (DesktopKind kind : {DesktopKind::kAlternateDesktop, DesktopKind::kAlternateWinstation}) {
    auto policy = broker->NewPolicy();
    PolicyConfig* config = policy->Config();
    ASSERT_EQ(config->SetTokenLevels(USER_LIMITED, USER_LOCKDOWN), SBOX_ALL_OK);
    // A set integrity level plus a non-default desktop is what sends the spawn to the desktop
    // check.
    ASSERT_EQ(config->SetIntegrity(INTEGRITY_LEVEL_LOW), SBOX_ALL_OK);
    config->SetDesktopKind(kind);
    const std::wstring program = base::win::GetModulePath(nullptr);
    TargetInfo info;
    DWORD error = 0;
    EXPECT_EQ(broker->SpawnTarget(program, L"\"" + program + L"\"", std::move(policy), &error, &info),
              SBOX_ERROR_CANNOT_CREATE_DESKTOP);
    EXPECT_EQ(info.process, nullptr);
  }
  // Refused before any process was created, so DidCreateChild never recorded one.
  EXPECT_TRUE(created.empty());
}

// Wine accepts every job limit; a system that refuses one fails the spawn before any process.
TEST_F(BrokerTest, AJobThatCannotBeConfiguredFailsTheSpawnWith47) {
  // Passes every call to the system except SetExtendedLimits, which returns ERROR_ACCESS_DENIED.
  class RefusingJobApi final : public JobApi {
   public:
    DWORD Create(ScopedHandle* job) override { return SystemJobApi()->Create(job); }
    DWORD SetExtendedLimits(HANDLE, const JOBOBJECT_EXTENDED_LIMIT_INFORMATION&) override {
      return ERROR_ACCESS_DENIED;
    }
    DWORD QueryExtendedLimits(HANDLE job, JOBOBJECT_EXTENDED_LIMIT_INFORMATION* limits) override {
      return SystemJobApi()->QueryExtendedLimits(job, limits);
    }
    DWORD SetUiRestrictions(HANDLE job, DWORD restrictions) override {
      return SystemJobApi()->SetUiRestrictions(job, restrictions);
    }
  } refusing;
  broker_->set_job_api_for_testing(&refusing);
  const std::wstring program = base::win::GetModulePath(nullptr);
  TargetInfo info;
  DWORD error = 0;
  EXPECT_EQ(broker_->SpawnTarget(program, L"\"" + program + L"\"", LockdownPolicy(), &error, &info),
            SBOX_ERROR_CANNOT_INIT_JOB);
  // The job's own error is passed out unchanged.
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(info.process, nullptr);
  // Cleared before `refusing` goes out of scope, so the fixture's broker keeps no pointer to it.
  broker_->set_job_api_for_testing(nullptr);
}

// A delegate that lets spawns run off the calling thread: creation runs on a thread of its own,
// the reply back here.
class ThreadedDelegate final : public BrokerDelegate {
 public:
  // Off-thread launches allowed.
  bool AllowsOffThreadLaunch() override { return true; }
  void PostLaunchTask(const LaunchLocation& location, std::function<void()> task,
                      std::function<void()> reply) override {
    // Records the location as "function file:line" for the test to compare.
    location_ = std::string(location.function_name) + " " + location.file_name + ":" + std::to_string(location.line_number);
    // The task runs on a new thread that is joined before the reply, so the whole spawn still
    // completes before SpawnTargetAsync returns.
    std::thread worker([&] {
      task_thread_ = ::GetCurrentThreadId();
      task();
    });
    worker.join();
    reply();
  }
  void WillCreateChild(LaunchAttributes* attributes, ChildProcess* child, const std::wstring&) override {
    will_create_thread_ = ::GetCurrentThreadId();
    // True only when both were given.
    attributes_before_ = attributes != nullptr && child != nullptr;
  }
  void DidCreateChild(LaunchAttributes* attributes, DWORD process_id) override {
    attributes_after_ = attributes;
    created_process_id_ = process_id;
  }
  void ReportRemoteThreadFailure(DWORD) override {}
  void ReportThreadHandleFailure(DWORD) override {}

  std::string location_;
  DWORD task_thread_ = 0;
  DWORD will_create_thread_ = 0;
  bool attributes_before_ = false;
  // Starts non-null, so a null afterward proves DidCreateChild saw the attributes consumed.
  LaunchAttributes* attributes_after_ = reinterpret_cast<LaunchAttributes*>(1);
  DWORD created_process_id_ = 0;
};

TEST(BrokerDelegateTest, AnAsynchronousSpawnCreatesTheChildOnTheDelegatesThreadAndReportsOnce) {
  auto delegate = std::make_unique<ThreadedDelegate>();
  ThreadedDelegate* seen = delegate.get();
  auto broker = SandboxBroker::CreateForTesting();
  ASSERT_EQ(broker->Initialize(std::move(delegate)), SBOX_ALL_OK);
  auto policy = broker->NewPolicy();
  ASSERT_EQ(policy->Config()->SetTokenLevels(USER_LIMITED, USER_LOCKDOWN), SBOX_ALL_OK);
  const std::wstring program = base::win::GetModulePath(nullptr);
  int calls = 0;
  TargetInfo info;
  SandboxResult result = SBOX_ERROR_GENERIC;
  // The marker with a lone bar makes the child run ChildMain with two empty paths, but the child
  // is never resumed.
  broker->SpawnTargetAsync(program, L"\"" + program + L"\" " + kChildMarker + L"|", std::move(policy),
                           [&](TargetInfo target, DWORD, SandboxResult spawn_result) {
                             ++calls;
                             info = target;
                             result = spawn_result;
                           });
  // The reply ran exactly once, before SpawnTargetAsync returned.
  ASSERT_EQ(calls, 1);
  ASSERT_EQ(result, SBOX_ALL_OK);
  ScopedHandle process(info.process);
  ScopedHandle thread(info.thread);
  EXPECT_EQ(seen->location_, "SpawnTargetAsyncImpl ..\\..\\sandbox\\win\\src\\broker_services:543");
  // WillCreateChild ran inside the task, on the worker thread.
  EXPECT_EQ(seen->will_create_thread_, seen->task_thread_);
  EXPECT_NE(seen->task_thread_, ::GetCurrentThreadId());
  EXPECT_TRUE(seen->attributes_before_);
  EXPECT_EQ(seen->attributes_after_, nullptr) << "creation consumed the attributes";
  EXPECT_EQ(seen->created_process_id_, info.process_id);
  ::TerminateProcess(process.get(), 0);
  ::WaitForSingleObject(process.get(), 30000);
}

// The whole road: a child of this program spawned, prepared, resumed, lowering itself, making
// one brokered open that its policy allows and one that it does not.
TEST_F(BrokerTest, ASpawnedChildLowersItselfAndItsBrokeredCallsFollowThePolicy) {
  testing_support::ScopedTempDir temp;
  // Both files exist, so only the policy decides which opens succeed.
  const std::wstring allowed = temp.Append(L"allowed.txt");
  const std::wstring denied = temp.Append(L"denied.txt");
  ASSERT_TRUE(testing_support::WriteStringToFile(allowed, "yes"));
  ASSERT_TRUE(testing_support::WriteStringToFile(denied, "no"));

  auto policy = LockdownPolicy();
  // Read-only access to the allowed file is the policy's only file rule.
  ASSERT_EQ(policy->Config()->PermitFileAccess(FileSemantics::kAllowReadonly, allowed.c_str()), SBOX_ALL_OK);
  const std::wstring program = base::win::GetModulePath(nullptr);
  TargetInfo info;
  DWORD error = 0;
  ASSERT_EQ(broker_->SpawnTarget(program, L"\"" + program + L"\" " + kChildMarker + allowed + L"|" + denied,
                                 std::move(policy), &error, &info),
            SBOX_ALL_OK)
      << error;
  ScopedHandle process(info.process);
  ScopedHandle thread(info.thread);

  // Seen from outside while suspended: the lockdown token and the job.
  HANDLE token = nullptr;
  // While the child is suspended, its lockdown token carries no privileges and the process is
  // already in a job.
  ASSERT_TRUE(::OpenProcessToken(process.get(), TOKEN_QUERY, &token));
  ScopedHandle owned_token(token);
  std::vector<uint8_t> privileges;
  ASSERT_EQ(ReadTokenInformation(token, TokenPrivileges, &privileges), ERROR_SUCCESS);
  EXPECT_EQ(reinterpret_cast<TOKEN_PRIVILEGES*>(privileges.data())->PrivilegeCount, 0u);
  BOOL in_job = FALSE;
  ASSERT_TRUE(::IsProcessInJob(process.get(), nullptr, &in_job));
  EXPECT_TRUE(in_job);

  // Wine lets a restricted token open any file, so the child's direct try is treated as refused
  // and the open goes to the broker, whose policy decides.
  const uint32_t refuse_direct = 1;
  // Writes the flag into the child at the same address as in this process, which holds because the
  // child is this same program.
  SIZE_T written = 0;
  ASSERT_TRUE(::WriteProcessMemory(process.get(), &g_shared_test_file_first_try_refused, &refuse_direct,
                                   sizeof(refuse_direct), &written));

  // Resuming lets the child run ChildMain, which exits with its result bits.
  ASSERT_NE(::ResumeThread(thread.get()), static_cast<DWORD>(-1));
  ASSERT_EQ(::WaitForSingleObject(process.get(), 60000), WAIT_OBJECT_0);
  DWORD exit_code = 0;
  ASSERT_TRUE(::GetExitCodeProcess(process.get(), &exit_code));
  // 1 + 8 + 2 + 4 = 15: sandboxed, lowered, allowed read opened and denied read refused.
  EXPECT_EQ(exit_code, kChildSandboxed | kChildLowered | kChildAllowedReadOk | kChildDeniedReadRefused);
  // The job's join and leave messages reached the observer.
  EXPECT_TRUE(WaitFor(joined_, 1));
  EXPECT_TRUE(WaitFor(left_, 1));
}

}  // namespace
}  // namespace sandbox
