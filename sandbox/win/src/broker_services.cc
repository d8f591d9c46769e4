/*
 * Runs the broker side of the sandbox: one process-wide SandboxBroker builds restricted tokens, a
 * job and launch attributes for each policy, then starts the child either on the calling thread or
 * through the delegate. After the child is prepared, its policy is handed to a background event
 * thread. The broker and that thread share only an I/O completion port. Spawns post each new
 * JobWatch on it and tie the child's job to it under the watch's address as key, while report
 * requests and shutdown post fixed keys. The event thread owns every watch, tells the observer as
 * processes join and leave, and releases a policy through DeferredRelease once its job is empty.
 * Initialize must run before any spawn or report request, since both use the port and the wait
 * pool it creates.
 */
#include "sandbox/win/src/broker_services.h"

#include <algorithm>
#include <cstdlib>

#include "base/logging.h"
#include "base/win/thread_name.h"
#include "base/win/windows_version.h"
#include "sandbox/win/src/alternate_desktop.h"
#include "sandbox/win/src/app_container.h"
#include "sandbox/win/src/call_router.h"
#include "sandbox/win/src/child_preparation.h"
#include "sandbox/win/src/child_process.h"
#include "sandbox/win/src/deferred_release.h"
#include "sandbox/win/src/ipc_server.h"
#include "sandbox/win/src/job.h"
#include "sandbox/win/src/launch_attributes.h"
#include "sandbox/win/src/policy_report.h"
#include "sandbox/win/src/process_mitigations.h"
#include "sandbox/win/src/restricted_token.h"
#include "sandbox/win/src/sandbox_policy_base.h"

namespace sandbox {
namespace {

// Set by GetInstance and cleared by DestroyBroker at process exit; brokers from CreateForTesting
// never go here.
SandboxBroker* g_broker = nullptr;

void DestroyBroker() {
  delete g_broker;
  g_broker = nullptr;
}

// Owned by the event thread from its start; the broker keeps only the wait pool's address.
struct EventThreadParams {
  HANDLE completion_port;
  std::unique_ptr<TargetObserver> observer;
  std::unique_ptr<WaitPool> wait_pool;
  // Declared last, so it goes first: its releases still use the wait pool.
  DeferredRelease releases;
};

// How long the destructor waits for the event thread to return after posting kBrokerQuit before it
// ends the whole process.
constexpr DWORD kShutdownWaitMs = 5000;
// Part of the shutdown's wait that the event thread gives released policies to finish.
constexpr DWORD kReleaseWaitMs = 2000;
// The event thread's exit code when a released policy was still waiting on a child's call.
constexpr DWORD kEventThreadLeftReleases = 2;
// Build number at or above which a lockdown or limited-user job also asks the launch attributes to
// restrict child processes.
constexpr uint32_t kChildProcessRestrictionBuild = 10586;

// The broker's delegate as the channel's handlers see it.
class DelegateReporter final : public ThreadFailureReporter {
 public:
  // Holds the address of the broker's delegate_ field rather than the delegate itself, so a
  // delegate set or reset after construction is the one reached; with none set, reports are
  // dropped.
  explicit DelegateReporter(const std::unique_ptr<BrokerDelegate>* delegate) : delegate_(delegate) {}
  void ReportRemoteThreadFailure(DWORD win32_error) override {
    if (*delegate_) (*delegate_)->ReportRemoteThreadFailure(win32_error);
  }
  void ReportThreadHandleFailure(DWORD win32_error) override {
    if (*delegate_) (*delegate_)->ReportThreadHandleFailure(win32_error);
  }

 private:
  const std::unique_ptr<BrokerDelegate>* delegate_;
};

// Compares the module holding this function with the process's main executable module, and a spawn
// is refused unless they match. Both lookups leave module reference counts unchanged, so nothing
// needs freeing. A failed lookup of this function's module counts as no match.
bool SandboxCodeIsInMainModule() {
  HMODULE main_module = nullptr;
  CHECK(::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, nullptr, &main_module))
      << "GetModuleHandleEx";
  HMODULE sandbox_module = nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<const wchar_t*>(&SandboxCodeIsInMainModule), &sandbox_module)) {
    return false;
  }
  return main_module == sandbox_module;
}

// The app container's package and capabilities as the token code takes them.
LowBoxIdentity LowBoxIdentityOf(const AppContainerInfo& container) {
  LowBoxIdentity identity;
  identity.package_sid = Sid::FromPsid(AsPsid(container.package_sid()));
  // Each SidBytes entry is converted in turn, keeping the container's order in both capability
  // lists.
  for (const SidBytes& sid : container.Capabilities()) identity.capabilities.push_back(Sid::FromPsid(AsPsid(sid)));
  for (const SidBytes& sid : container.ImpersonationCapabilities()) {
    identity.impersonation_capabilities.push_back(Sid::FromPsid(AsPsid(sid)));
  }
  return identity;
}

// Ends every watch of the job that `watch` belongs to: the job is terminated and the policies
// (which close the job and end their child) go. A policy's channel server waits for a call in
// service, which a child can make block: the policies go on the thread pool, never on the event
// thread, so reports and the broker's shutdown go on.
void ReleaseJob(std::vector<std::unique_ptr<JobWatch>>* watches, HANDLE job, DeferredRelease* releases) {
  // stable_partition moves the watches of `job` to the tail and keeps the others in order. For
  // example, [A(job1), B(job2), C(job1)] becomes [B, A, C] with `gone` at A, so A and C are ended
  // and then erased together.
  auto gone = std::stable_partition(watches->begin(), watches->end(),
                                    [job](const std::unique_ptr<JobWatch>& w) { return w->policy->job() != job; });
  for (auto it = gone; it != watches->end(); ++it) {
    // Terminated before release so no process of the job outlives the policy governing it; a
    // policy without a job skips this.
    if (HANDLE own_job = (*it)->policy->job()) ::TerminateJobObject(own_job, 0);
    releases->Release(std::move((*it)->policy));
  }
  // The records at the tail now hold moved-from policies and are only freed here.
  watches->erase(gone, watches->end());
}

// The only reader of the port, so every watch in `watches` is touched only on this thread and
// needs no lock. It takes ownership of the params that Initialize allocated.
DWORD WINAPI EventThread(void* parameter) {
  std::unique_ptr<EventThreadParams> params(static_cast<EventThreadParams*>(parameter));
  base::win::SetCurrentThreadName(L"BrokerEvent");
  std::vector<std::unique_ptr<JobWatch>> watches;
  DWORD result = 0;

  while (true) {
    DWORD message = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    // A failed dequeue ends the loop with exit code 1, and every watched policy is still released
    // below.
    if (!::GetQueuedCompletionStatus(params->completion_port, &message, &key, &overlapped, INFINITE)) {
      result = 1;
      break;
    }
    if (key == kBrokerQuit) break;
    if (key == kBrokerNewJob) {
      // The OVERLAPPED pointer carries a JobWatch that FinishSpawn let go of, and the vector takes
      // it over. It is posted before the job is tied to the port, so its job's messages find it
      // here.
      watches.emplace_back(reinterpret_cast<JobWatch*>(overlapped));
      continue;
    }
    if (key == kBrokerDiagnostics) {
      // The reports read each watch's policy on this thread; the receiver is deleted when this
      // block ends, right after its one call.
      std::unique_ptr<PolicyReportReceiver> receiver(reinterpret_cast<PolicyReportReceiver*>(overlapped));
      std::vector<std::unique_ptr<PolicyReport>> reports;
      for (const auto& watch : watches) {
        reports.push_back(std::make_unique<PolicyReport>(watch->process_id, watch->policy.get()));
      }
      receiver->TakeReports(std::move(reports));
      continue;
    }
    // Keys from 5 up are taken as JobWatch addresses; the unused small keys 0 and 4 stop the
    // process.
    CHECK_GE(key, 5u) << "invalid completion key " << key;

    // Linear search by address: the key equals the address FinishSpawn gave as the job's
    // completion key.
    const auto watch = std::find_if(watches.begin(), watches.end(), [key](const std::unique_ptr<JobWatch>& w) {
      return reinterpret_cast<ULONG_PTR>(w.get()) == key;
    });
    if (watch == watches.end()) {
      // Messages of a job already released may still be queued; only its end must be known.
      CHECK_NE(message, static_cast<DWORD>(JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO)) << "end of an unknown job";
      continue;
    }
    switch (message) {
      // An attempt past the active process limit is counted the same as a process joining.
      case JOB_OBJECT_MSG_ACTIVE_PROCESS_LIMIT:
      case JOB_OBJECT_MSG_NEW_PROCESS:
        if (params->observer) params->observer->ChildJoined();
        break;
      case JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO:
        // Every watch of this job goes, not only the matching one. `watch` no longer points at a
        // live record after this call, so the switch breaks at once.
        ReleaseJob(&watches, (*watch)->policy->job(), &params->releases);
        break;
      case JOB_OBJECT_MSG_EXIT_PROCESS:
      case JOB_OBJECT_MSG_ABNORMAL_EXIT_PROCESS:
        if (params->observer) params->observer->ChildLeft();
        break;
      case JOB_OBJECT_MSG_PROCESS_MEMORY_LIMIT:
        ::TerminateJobObject((*watch)->policy->job(), SBOX_FATAL_MEMORY_EXCEEDED);
        if (params->observer) params->observer->ChildLeft();
        break;
      default:
        // Any other job message stops the process.
        LOG(FATAL) << "unexpected job message " << message;
    }
  }

  while (!watches.empty()) ReleaseJob(&watches, watches.front()->policy->job(), &params->releases);
  // Waits at most 2000 of the destructor's 5000 ms, so the thread can still return in time.
  if (!params->releases.WaitIdle(kReleaseWaitMs)) {
    // A release is still waiting on a call a child keeps blocked; what it uses must outlive it.
    LOG(ERROR) << "a sandboxed child's channel is still in service at shutdown";
    // Left allocated so the wait pool, observer and pending releases outlive the call still in
    // service. Exit code 2 tells the destructor to keep the shared configs too.
    params.release();
    return kEventThreadLeftReleases;
  }
  // Reached only when every release is done, so the wait pool can go before the observer; the rest
  // of params goes when `params` leaves scope.
  params->wait_pool.reset();
  params->observer.reset();
  return result;
}

}  // namespace

// Created on the main thread before any other thread can reach the sandbox, so no lock.
SandboxBroker* SandboxBroker::GetInstance() {
  // The first call creates the broker and registers DestroyBroker with atexit, so the instance is
  // destroyed at normal process exit.
  if (!g_broker) {
    g_broker = new SandboxBroker();
    std::atexit(&DestroyBroker);
  }
  return g_broker;
}

std::unique_ptr<SandboxBroker> SandboxBroker::CreateForTesting() {
  // An independent broker the caller owns; g_broker is not touched.
  return std::unique_ptr<SandboxBroker>(new SandboxBroker());
}

// reporter_ gets the address of delegate_, a member that lives exactly as long as the broker.
SandboxBroker::SandboxBroker() : reporter_(std::make_unique<DelegateReporter>(&delegate_)) {}

SandboxResult SandboxBroker::Initialize(std::unique_ptr<BrokerDelegate> delegate) {
  return Initialize(std::move(delegate), nullptr);
}

SandboxResult SandboxBroker::Initialize(std::unique_ptr<BrokerDelegate> delegate,
                                        std::unique_ptr<TargetObserver> observer) {
  delegate_ = std::move(delegate);
  // A second call finds the port or wait pool from the first and is refused with
  // SBOX_ERROR_UNEXPECTED_CALL.
  if (completion_port_.is_valid() || wait_pool_) return SBOX_ERROR_UNEXPECTED_CALL;
  // A port with no file attached and concurrency 0, meaning as many threads as processors; only
  // the event thread waits on it.
  completion_port_.Set(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0));
  if (!completion_port_.is_valid()) return SBOX_ERROR_CANNOT_INIT_BROKERSERVICES;

  auto params = std::make_unique<EventThreadParams>();
  params->completion_port = completion_port_.get();
  params->observer = std::move(observer);
  params->wait_pool = std::make_unique<WaitPool>();
  WaitPool* wait_pool = params->wait_pool.get();
  DeferredRelease* releases = &params->releases;
  // The thread starts with `params`; if creation fails, `params` still owns it and frees it on
  // return.
  event_thread_.Set(::CreateThread(nullptr, 0, &EventThread, params.get(), 0, nullptr));
  if (!event_thread_.is_valid()) return SBOX_ERROR_CANNOT_INIT_BROKERSERVICES;
  params.release();  // the thread owns it now
  // Raw pointers into the thread's params, valid until the event thread destroys them as it
  // returns.
  wait_pool_ = wait_pool;
  releases_ = releases;
  return SBOX_ALL_OK;
}

SandboxBroker::~SandboxBroker() {
  // Only an initialized broker has a thread to stop. The quit key queues behind job messages
  // already posted, so those are handled first.
  if (completion_port_.is_valid()) {
    ::PostQueuedCompletionStatus(completion_port_.get(), 0, kBrokerQuit, nullptr);
    // A thread that has not returned within 5000 ms may still be using broker state, so the
    // process is ended with SBOX_FATAL_BROKER_SHUTDOWN_HUNG instead.
    if (::WaitForSingleObject(event_thread_.get(), kShutdownWaitMs) != WAIT_OBJECT_0) {
      ::TerminateProcess(::GetCurrentProcess(), SBOX_FATAL_BROKER_SHUTDOWN_HUNG);
    }
    DWORD exit_code = 0;
    // Exit code 2 means the event thread kept its params alive for a call still in service.
    if (::GetExitCodeThread(event_thread_.get(), &exit_code) && exit_code == kEventThreadLeftReleases) {
      // A call still in service reads its policy's rules, which may be a shared config's.
      for (auto& config : configs_) config.second.release();
    }
  }
  // reporter_ keeps pointing at delegate_, which from here reads empty.
  delegate_.reset();
  configs_.clear();
  desktops_.reset();
  wait_pool_ = nullptr;  // the event thread destroyed it as it left
  releases_ = nullptr;
}

bool SandboxBroker::WaitForReleasedPoliciesForTesting(DWORD timeout_ms) {
  CHECK(releases_) << "no event thread";
  return releases_->WaitIdle(timeout_ms);
}

// An untagged policy gets no shared config.
std::unique_ptr<SandboxPolicy> SandboxBroker::NewPolicy() { return std::make_unique<SandboxPolicy>("", nullptr); }

std::unique_ptr<SandboxPolicy> SandboxBroker::NewPolicy(const std::string& tag) {
  // An empty tag is never stored, so every untagged policy is separate.
  if (tag.empty()) return NewPolicy();
  // configs_ stays sorted by tag, and lower_bound finds either the tag or where it belongs. For
  // example, with [gpu, renderer], "net" lands at renderer and is inserted there, giving [gpu,
  // net, renderer].
  auto it = std::lower_bound(configs_.begin(), configs_.end(), tag,
                             [](const auto& entry, const std::string& key) { return entry.first < key; });
  if (it == configs_.end() || it->first != tag) it = configs_.emplace(it, tag, std::make_unique<PolicyConfig>());
  // Every policy of one tag gets the same PolicyConfig, which configs_ owns for the broker's life.
  return std::make_unique<SandboxPolicy>(tag, it->second.get());
}

SandboxResult SandboxBroker::MakeAlternateDesktop(DesktopKind kind) {
  // Created on first use.
  if (!desktops_) desktops_ = std::make_unique<AlternateDesktops>();
  return desktops_->Make(kind);
}

void SandboxBroker::CloseAlternateDesktops() {
  if (desktops_) desktops_->CloseAll();
}

std::wstring SandboxBroker::AlternateDesktopName(DesktopKind kind) {
  // An empty name until some desktop has been made.
  return desktops_ ? desktops_->Name(kind) : std::wstring();
}

SandboxResult SandboxBroker::SpawnTarget(const std::wstring& exe_path, const std::wstring& command_line,
                                         std::unique_ptr<SandboxPolicy> policy, DWORD* win32_error,
                                         TargetInfo* target_info) {
  // With async false the callback runs before SpawnTargetAsyncImpl returns, so the lambda's
  // references to these locals are used only while they exist.
  bool done = false;
  SandboxResult result = SBOX_ERROR_GENERIC;
  SpawnTargetAsyncImpl(exe_path, command_line, std::move(policy),
                       [&](TargetInfo info, DWORD error, SandboxResult spawn_result) {
                         *target_info = info;
                         *win32_error = error;
                         result = spawn_result;
                         done = true;
                       },
                       /*async=*/false);
  CHECK(done) << "a synchronous spawn returned without its result";
  return result;
}

void SandboxBroker::SpawnTargetAsync(const std::wstring& exe_path, const std::wstring& command_line,
                                     std::unique_ptr<SandboxPolicy> policy, SpawnCallback callback) {
  SpawnTargetAsyncImpl(exe_path, command_line, std::move(policy), std::move(callback), /*async=*/true);
}

void SandboxBroker::SpawnTargetAsyncImpl(const std::wstring& exe_path, const std::wstring& command_line,
                                         std::unique_ptr<SandboxPolicy> policy, SpawnCallback callback,
                                         bool async) {
  // Every early return below goes through `fail`, which hands the callback an empty TargetInfo
  // with the result and error.
  auto attributes = std::make_unique<LaunchAttributes>();
  auto fail = [&](SandboxResult result, DWORD win32_error) { callback(TargetInfo{}, win32_error, result); };

  // Checked in this order: the link state, then a policy, then frozen rules.
  if (!SandboxCodeIsInMainModule()) return fail(SBOX_ERROR_INVALID_LINK_STATE, ::GetLastError());
  if (!policy) return fail(SBOX_ERROR_BAD_PARAMS, ::GetLastError());
  PolicyConfig* config = policy->Config();
  if (!config->Freeze()) return fail(SBOX_ERROR_FAILED_TO_FREEZE_RULES, ::GetLastError());

  // Applied once per broker, to whichever thread first spawns past these checks.
  if (!thread_mitigation_applied_) {
    ApplyToCurrentThread(kMitDynamicCodeThisThread);
    thread_mitigation_applied_ = true;
  }

  AppContainerInfo* container = config->AppContainerOf();
  std::optional<LowBoxIdentity> lowbox;
  // Only a lowbox container feeds the token; other container types go into the launch attributes
  // below.
  if (container && container->Type() == AppContainerType::kLowbox) lowbox = LowBoxIdentityOf(*container);
  SpawnTokenOptions token_options;
  token_options.lockdown_level = config->LockdownTokenLevel();
  token_options.initial_level = config->InitialTokenLevel();
  token_options.integrity = config->IntegrityOf();
  token_options.lockdown_default_dacl = config->lockdown_default_dacl();
  token_options.add_restricting_random_sid = config->add_restricting_random_sid();
  token_options.lowbox = lowbox ? &*lowbox : nullptr;
  SpawnTokens tokens;
  DWORD win32_error = 0;
  SystemTokenApi token_api;
  // Builds both the lockdown and the initial token; a failure returns its own result and Win32
  // error.
  if (const SandboxResult result = CreateSpawnTokens(&token_api, token_options, &tokens, &win32_error);
      result != SBOX_ALL_OK) {
    return fail(result, win32_error);
  }

  // Runs only when an integrity level is set and the child is meant for a non-default desktop;
  // that desktop is then given the child's level.
  if (config->IntegrityOf() != INTEGRITY_LEVEL_LAST && config->desktop() != DesktopKind::kDefault) {
    // A child asked to run on an alternate desktop never runs on the default one instead.
    if (!desktops_) return fail(SBOX_ERROR_CANNOT_CREATE_DESKTOP, ERROR_INVALID_HANDLE);
    if (const SandboxResult result = desktops_->SetIntegrity(config->desktop(), config->IntegrityOf());
        result != SBOX_ALL_OK) {
      return fail(result, ::GetLastError());
    }
  }

  // Refusing a policy that already owns a job keeps set_job in FinishSpawn the only source of the
  // policy's job.
  if (policy->job()) return fail(SBOX_ERROR_BAD_PARAMS, ERROR_ALREADY_INITIALIZED);
  // The policy takes the job's handle once the child is in it; until then a failure closes the
  // job, and kill-on-close ends whatever was started in it.
  auto job = std::make_unique<Job>(job_api_ ? job_api_ : SystemJobApi());
  // Init returns 0 on success or a Win32 error, which is reported with SBOX_ERROR_CANNOT_INIT_JOB.
  if (const DWORD error = job->Init(config->JobLevelOf(), config->ui_exceptions(), config->memory_limit())) {
    return fail(SBOX_ERROR_CANNOT_INIT_JOB, error);
  }

  // Turns off the busy-cursor feedback while the child starts.
  attributes->startup_info.StartupInfo.dwFlags |= STARTF_FORCEOFFFEEDBACK;
  attributes->desktop_name = AlternateDesktopName(config->desktop());
  // The startup mitigations are packed into at most two words, and mitigation_size says how much
  // of them the attribute list uses.
  const CreationPolicy creation = ToCreationPolicy(config->StartupMitigations());
  attributes->mitigation_words[0] = creation.words[0];
  attributes->mitigation_words[1] = creation.words[1];
  attributes->mitigation_size = static_cast<uint32_t>(creation.size);
  attributes->component_filter = (config->StartupMitigations() & kMitComponentFilter) ? 1 : 0;
  attributes->filter_environment = config->FiltersEnvironment();
  // Child-process restriction is asked for only under a lockdown or limited-user job on build
  // 10586 or later. For example, a kLockdown job on build 9600 gets none.
  const bool limited_job = config->JobLevelOf() == JobLevel::kLockdown || config->JobLevelOf() == JobLevel::kLimitedUser;
  attributes->restrict_child_process = limited_job && base::win::GetBuildNumber() >= kChildProcessRestrictionBuild;
  attributes->SetStdHandles(policy->stdout_handle(), policy->stderr_handle());
  for (HANDLE handle : policy->shared_handles()) attributes->AddHandle(handle);
  if (container) {
    CHECK(config->csrss_connected() || config->LockdownTokenLevel() == USER_LOCKDOWN)
        << "an app container without the client/server runtime needs the lockdown token level";
    if (container->Type() != AppContainerType::kLowbox) {
      attributes->all_app_packages_opt_out = container->LowPrivilege();
      attributes->security_capabilities = container->SecurityCapabilities();
    }
  }
  // The job goes into the attribute list, so the child is created with it rather than added
  // afterward.
  attributes->AddJob(job->handle());

  if (!attributes->BuildAttributeList()) return fail(SBOX_ERROR_PROC_THREAD_ATTRIBUTES, ::GetLastError());

  CHECK(tokens.lockdown.is_valid() && tokens.initial.is_valid()) << "spawn tokens missing";
  // CreateSpawnTokens succeeded, so both tokens must be present. The child takes them over and
  // shares the broker's wait pool.
  auto child = std::make_unique<ChildProcess>(std::move(tokens.lockdown), std::move(tokens.initial), wait_pool_);

  // State that the create and finish steps share. They may run on different threads, so a
  // shared_ptr that both lambdas copy holds it; the result starts as SBOX_ERROR_CREATE_PROCESS.
  struct Creation {
    std::unique_ptr<Job> job;
    std::unique_ptr<ChildProcess> child;
    std::unique_ptr<LaunchAttributes> attributes;
    PROCESS_INFORMATION process_info = {};
    SandboxResult result = SBOX_ERROR_CREATE_PROCESS;
    DWORD win32_error = 0;
  };
  auto creation_state = std::make_shared<Creation>();
  creation_state->job = std::move(job);
  creation_state->child = std::move(child);
  creation_state->attributes = std::move(attributes);
  // Runs where the delegate chooses. The attributes are moved into Create, so DidCreateChild
  // receives a null pointer.
  auto create = [this, creation_state, exe_path, command_line] {
    Creation& c = *creation_state;
    if (delegate_) delegate_->WillCreateChild(c.attributes.get(), c.child.get(), exe_path);
    c.result = c.child->Create(exe_path, command_line, std::move(c.attributes), &c.process_info, &c.win32_error);
    if (delegate_) delegate_->DidCreateChild(c.attributes.get(), c.child->process_id());
  };
  // std::function needs copyable callables, so the move-only policy rides in a shared_ptr and is
  // moved out when finish runs.
  auto shared_policy = std::make_shared<std::unique_ptr<SandboxPolicy>>(std::move(policy));
  auto finish = [this, creation_state, shared_policy, callback] {
    Creation& c = *creation_state;
    FinishSpawn(std::move(*shared_policy), std::move(c.job), std::move(c.child), c.process_info, c.result,
                c.win32_error, callback);
  };
  // Only an asynchronous call with a delegate that allows it leaves this thread. Otherwise create
  // and finish run here in order, which is what lets SpawnTarget read its result at once.
  if (async && delegate_ && delegate_->AllowsOffThreadLaunch()) {
    // The location is passed through unchanged for the delegate's own use.
    delegate_->PostLaunchTask(LaunchLocation{"SpawnTargetAsyncImpl", "..\\..\\sandbox\\win\\src\\broker_services", 543},
                              create, finish);
    return;
  }
  create();
  finish();
}

void SandboxBroker::FinishSpawn(std::unique_ptr<SandboxPolicy> policy, std::unique_ptr<Job> job,
                                std::unique_ptr<ChildProcess> child, PROCESS_INFORMATION process_info,
                                SandboxResult result, DWORD win32_error, const SpawnCallback& callback) {
  if (result == SBOX_ALL_OK) {
    // Runs only after a successful creation; a failure turns the spawn into
    // SBOX_ERROR_CANNOT_UPDATE_JOB_PROCESS_LIMIT with the job's error.
    if (const DWORD error = job->SetActiveProcessLimitToZero()) {
      result = SBOX_ERROR_CANNOT_UPDATE_JOB_PROCESS_LIMIT;
      win32_error = error;
    }
  }
  if (result == SBOX_ALL_OK) {
    // The policy takes the job's handle before ApplyPolicyToChild prepares the suspended child
    // with it, reporter_ and file_system_.
    policy->set_job(job->Take());
    result = ApplyPolicyToChild(policy.get(), &child, reporter_.get(), &win32_error, file_system_);
  }
  if (result != SBOX_ALL_OK) {
    // Falls back to GetLastError when no step gave an error.
    if (!win32_error) win32_error = ::GetLastError();
    // The child is ended and the creation handles closed; destroying the policy then closes its
    // job as well.
    if (child && child->process()) ::TerminateProcess(child->process(), 0);
    if (process_info.hProcess) ::CloseHandle(process_info.hProcess);
    if (process_info.hThread) ::CloseHandle(process_info.hThread);
    child.reset();
    policy.reset();
    callback(TargetInfo{}, win32_error, result);
    return;
  }

  // Read before the policy moves into the watch.
  HANDLE job_handle = policy->job();
  auto watch = std::make_unique<JobWatch>();
  watch->policy = std::move(policy);
  watch->process_id = process_info.dwProcessId;
  JobWatch* watch_key = watch.get();
  // The watch reaches the event thread before the job is tied to the port. The port delivers in
  // order, so the thread has the watch before any message keyed by its address. The post transfers
  // ownership, and a failed post stops the process.
  CHECK(::PostQueuedCompletionStatus(completion_port_.get(), 0, kBrokerNewJob,
                                     reinterpret_cast<OVERLAPPED*>(watch.release())))
      << "PostQueuedCompletionStatus";
  JOBOBJECT_ASSOCIATE_COMPLETION_PORT port = {};
  // The key is the watch's address, which is how the event thread finds the policy for each job
  // message.
  port.CompletionKey = watch_key;
  port.CompletionPort = completion_port_.get();
  CHECK(::SetInformationJobObject(job_handle, JobObjectAssociateCompletionPortInformation, &port, sizeof(port)))
      << "associating a job with the broker's port";
  // On success the caller gets the process and thread handles and owns them.
  callback(TargetInfo{process_info.hProcess, process_info.hThread, process_info.dwProcessId, process_info.dwThreadId},
           0, SBOX_ALL_OK);
}

SandboxResult SandboxBroker::RequestPolicyReports(std::unique_ptr<PolicyReportReceiver> receiver) {
  // A report request before Initialize stops the process.
  CHECK(event_thread_.is_valid()) << "RequestPolicyReports before Initialize";
  if (!::PostQueuedCompletionStatus(completion_port_.get(), 0, kBrokerDiagnostics,
                                    reinterpret_cast<OVERLAPPED*>(receiver.get()))) {
    // After a failed post the receiver is still owned here; it is told of the failure and deleted
    // on return.
    receiver->ReportsFailed(SBOX_ERROR_GENERIC);
    return SBOX_ERROR_GENERIC;
  }
  receiver.release();  // the event thread deletes it
  return SBOX_ALL_OK;
}

void SandboxBroker::NoteAppliedMitigations(MitigationFlags flags) {
  // The release store pairs with the acquire load in applied_mitigations().
  applied_mitigations_.store(flags, std::memory_order_release);
}

bool SandboxBroker::TightenOwnMitigations(MitigationFlags flags) {
  // Any bit outside kDelayedMitigationMask refuses the whole call before anything is applied.
  if (flags & ~kDelayedMitigationMask) return false;
  MitigationFlags now_applied = 0;
  const bool ok = ApplyToCurrentProcess(applied_mitigations(), flags, &now_applied);
  // fetch_or adds only what now_applied reports, so bits recorded earlier are never cleared.
  applied_mitigations_.fetch_or(now_applied, std::memory_order_acq_rel);
  return ok;
}

}  // namespace sandbox
