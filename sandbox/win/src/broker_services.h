#ifndef SANDBOX_WIN_SRC_BROKER_SERVICES_H_
#define SANDBOX_WIN_SRC_BROKER_SERVICES_H_

#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/win/scoped_handle.h"
#include "sandbox/win/src/mitigation_flags.h"
#include "sandbox/win/src/sandbox_types.h"

namespace sandbox {

class DeferredRelease;
class FileSystemCalls;

class AlternateDesktops;
class ChildProcess;
class Job;
class JobApi;
class ThreadFailureReporter;
class LaunchAttributes;
class PolicyConfig;
class PolicyReport;
class SandboxPolicy;
class WaitPool;

// Where a launch task was posted from, for the main library's task tracing.
struct LaunchLocation {
  const char* function_name;
  const char* file_name;
  int line_number;
};

// Implemented by the main library; the broker calls it in this order of operations.
class BrokerDelegate {
 public:
  virtual bool AllowsOffThreadLaunch() = 0;
  // Runs `task` on a thread of the delegate's choice, then `reply` back where it likes.
  virtual void PostLaunchTask(const LaunchLocation& location, std::function<void()> task,
                              std::function<void()> reply) = 0;
  virtual void WillCreateChild(LaunchAttributes* launch_attributes, ChildProcess* child,
                               const std::wstring& exe_path) = 0;
  virtual void DidCreateChild(LaunchAttributes* launch_attributes, DWORD process_id) = 0;
  virtual void ReportRemoteThreadFailure(DWORD win32_error) = 0;
  virtual void ReportThreadHandleFailure(DWORD win32_error) = 0;
  virtual ~BrokerDelegate() = default;
};

// Told on the broker's event thread as processes join and leave the jobs of its children.
class TargetObserver {
 public:
  virtual void ChildJoined() = 0;
  virtual void ChildLeft() = 0;
  virtual ~TargetObserver() = default;
};

// Receives the reports of the running policies; deleted by the broker after one call.
class PolicyReportReceiver {
 public:
  virtual void TakeReports(std::vector<std::unique_ptr<PolicyReport>> reports) = 0;
  virtual void ReportsFailed(SandboxResult result) = 0;
  virtual ~PolicyReportReceiver() = default;
};

// A spawned child's policy, owned by the event thread until its job has no process left.
struct JobWatch {
  std::unique_ptr<SandboxPolicy> policy;
  DWORD process_id = 0;
};

// What a spawn hands its caller: a suspended child's handles (owned by the caller) and ids.
struct TargetInfo {
  HANDLE process = nullptr;
  HANDLE thread = nullptr;
  DWORD process_id = 0;
  DWORD thread_id = 0;
};

using SpawnCallback = std::function<void(TargetInfo target_info, DWORD win32_error, SandboxResult result)>;

// Completion keys of the event thread's port; larger keys are the jobs' JobWatch records.
enum BrokerEventKey : ULONG_PTR {
  kBrokerNewJob = 1,
  kBrokerDiagnostics = 2,
  kBrokerQuit = 3,
};

// The broker side, one per process that is not a sandboxed child. Created empty on first use and
// destroyed when the process exits. The main library calls it through this table, in this order.
class SandboxBroker {
 public:
  static SandboxBroker* GetInstance();

  virtual SandboxResult Initialize(std::unique_ptr<BrokerDelegate> delegate);
  virtual SandboxResult Initialize(std::unique_ptr<BrokerDelegate> delegate,
                                   std::unique_ptr<TargetObserver> observer);
  virtual SandboxResult MakeAlternateDesktop(DesktopKind kind);
  virtual void CloseAlternateDesktops();
  virtual std::wstring AlternateDesktopName(DesktopKind kind);
  virtual std::unique_ptr<SandboxPolicy> NewPolicy(const std::string& tag);
  virtual std::unique_ptr<SandboxPolicy> NewPolicy();
  virtual SandboxResult SpawnTarget(const std::wstring& exe_path, const std::wstring& command_line,
                                    std::unique_ptr<SandboxPolicy> policy, DWORD* win32_error,
                                    TargetInfo* target_info);
  virtual void SpawnTargetAsync(const std::wstring& exe_path, const std::wstring& command_line,
                                std::unique_ptr<SandboxPolicy> policy, SpawnCallback callback);
  virtual SandboxResult RequestPolicyReports(std::unique_ptr<PolicyReportReceiver> receiver);
  // Records what was applied to this process before the sandbox existed.
  virtual void NoteAppliedMitigations(MitigationFlags flags);
  // Applies `flags` to this process on top of what is already applied. False for bits that
  // may not be applied after start.
  virtual bool TightenOwnMitigations(MitigationFlags flags);
  virtual ~SandboxBroker();

  SandboxBroker(const SandboxBroker&) = delete;
  SandboxBroker& operator=(const SandboxBroker&) = delete;

  MitigationFlags applied_mitigations() const { return applied_mitigations_.load(std::memory_order_acquire); }
  // For tests: a broker of their own, and the event thread's port.
  static std::unique_ptr<SandboxBroker> CreateForTesting();
  HANDLE completion_port_for_testing() const { return completion_port_.get(); }
  // Whether the policies the event thread has let go of so far are gone, waiting at most
  // `timeout_ms` for them.
  bool WaitForReleasedPoliciesForTesting(DWORD timeout_ms);
  // Jobs are made through `api` (null: the system's).
  void set_job_api_for_testing(JobApi* api) { job_api_ = api; }
  // The file calls the children's brokered opens make; must outlive every child spawned after.
  void set_file_system_for_testing(FileSystemCalls* calls) { file_system_ = calls; }
  HANDLE event_thread_for_testing() const { return event_thread_.get(); }

 private:
  SandboxBroker();

  void SpawnTargetAsyncImpl(const std::wstring& exe_path, const std::wstring& command_line,
                            std::unique_ptr<SandboxPolicy> policy, SpawnCallback callback, bool async);
  // Prepares the created child, registers its job and reports the spawn.
  void FinishSpawn(std::unique_ptr<SandboxPolicy> policy, std::unique_ptr<Job> job,
                   std::unique_ptr<ChildProcess> child, PROCESS_INFORMATION process_info, SandboxResult result,
                   DWORD win32_error, const SpawnCallback& callback);

  base::win::ScopedHandle completion_port_;
  base::win::ScopedHandle event_thread_;
  WaitPool* wait_pool_ = nullptr;
  DeferredRelease* releases_ = nullptr;  // the event thread's
  // The alternate window station with its desktop, and the alternate desktop on ours.
  std::unique_ptr<AlternateDesktops> desktops_;
  std::vector<std::pair<std::string, std::unique_ptr<PolicyConfig>>> configs_;
  std::unique_ptr<BrokerDelegate> delegate_;
  // The delegate as the children's channel handlers reach it.
  std::unique_ptr<ThreadFailureReporter> reporter_;
  std::atomic<MitigationFlags> applied_mitigations_{0};
  bool thread_mitigation_applied_ = false;
  JobApi* job_api_ = nullptr;
  FileSystemCalls* file_system_ = nullptr;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_BROKER_SERVICES_H_
