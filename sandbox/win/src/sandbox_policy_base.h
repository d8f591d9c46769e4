#ifndef SANDBOX_WIN_SRC_SANDBOX_POLICY_BASE_H_
#define SANDBOX_WIN_SRC_SANDBOX_POLICY_BASE_H_

// What one launch of a sandboxed child is made of. A PolicyConfig holds the settings, which all
// policies of one tag share and the first spawn freezes; a SandboxPolicy adds what belongs to
// a single launch (standard handles, shared handles, payload, job, router). The main library
// reaches both through their virtual operations only.

#include <windows.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/win/scoped_handle.h"
#include "sandbox/win/src/app_container.h"
#include "sandbox/win/src/call_router.h"
#include "sandbox/win/src/mitigation_flags.h"
#include "sandbox/win/src/policy_rules.h"
#include "sandbox/win/src/policy_table.h"
#include "sandbox/win/src/sandbox_types.h"

namespace sandbox {

class ChildProcess;

// What PermitFileAccess lets the child do with the files it names.
enum class FileSemantics : uint32_t {
  kAllowAny = 0,
  kAllowReadonly = 1,
};

// Every access right outside what reading (and executing) a file needs.
constexpr uint32_t kFileWriteAccessMask = 0x5FEDFF56;

// Enabled flag, then one byte per HandleCloseKind.
using CloseHandleSettings = std::array<uint8_t, 5>;

class PolicyConfig {
 public:
  PolicyConfig();
  virtual ~PolicyConfig();
  PolicyConfig(const PolicyConfig&) = delete;
  PolicyConfig& operator=(const PolicyConfig&) = delete;

  // The setters are meant for before the first spawn; afterwards they are accepted but leave the
  // compiled rules as they are.
  virtual bool IsFrozen() const;
  virtual SandboxResult SetTokenLevels(TokenLevel initial, TokenLevel lockdown);
  virtual TokenLevel InitialTokenLevel() const;
  virtual TokenLevel LockdownTokenLevel() const;
  virtual SandboxResult SetJob(JobLevel job_level, uint32_t ui_exceptions);
  virtual JobLevel JobLevelOf() const;
  virtual void SetJobMemoryLimit(size_t memory_limit);
  // `pattern` is an NT path or a Win32 path, with '*' for any run of characters.
  virtual SandboxResult PermitFileAccess(FileSemantics semantics, const wchar_t* pattern);
  virtual SandboxResult PermitImageLoad(const wchar_t* path);
  virtual SandboxResult FakeWindowSystemInit();
  virtual void UnloadModuleAtStart(const wchar_t* module_name);
  virtual SandboxResult SetIntegrity(IntegrityLevel level);
  virtual IntegrityLevel IntegrityOf() const;
  virtual void SetDelayedIntegrity(IntegrityLevel level);
  virtual SandboxResult SetLowbox(const wchar_t* sid);
  virtual SandboxResult SetStartupMitigations(MitigationFlags flags);
  virtual MitigationFlags StartupMitigations() const;
  virtual SandboxResult SetDelayedMitigations(MitigationFlags flags);
  virtual MitigationFlags DelayedMitigations() const;
  virtual void AddRandomRestrictingSid();
  virtual void LockDefaultDacl();
  virtual SandboxResult UseAppContainerProfile(const wchar_t* package_name);
  virtual AppContainerInfo* AppContainerOf();
  virtual void CloseHandleKindAtStart(HandleCloseKind kind);
  virtual void DisconnectCsrss();
  virtual void SetDesktopKind(DesktopKind kind);
  virtual void SetFilterEnvironment(bool filter);
  virtual bool FiltersEnvironment() const;
  virtual void ZeroAppShim();

  // For the broker. Compiles the rules the first time (false when they do not fit the table);
  // the config is frozen either way.
  bool Freeze();
  IntegrityLevel delayed_integrity_level() const { return delayed_integrity_level_; }
  bool add_restricting_random_sid() const { return add_restricting_random_sid_; }
  bool lockdown_default_dacl() const { return lockdown_default_dacl_; }
  bool csrss_connected() const { return csrss_connected_; }
  size_t memory_limit() const { return memory_limit_; }
  uint32_t ui_exceptions() const { return ui_exceptions_; }
  DesktopKind desktop() const { return desktop_; }
  bool zero_appshim() const { return zero_appshim_; }
  const CloseHandleSettings& close_handles() const { return close_handles_; }
  const std::vector<std::wstring>& unload_modules() const { return unload_modules_; }
  // The rules not yet compiled (null once frozen, or before the first rule).
  const RuleSet* rule_set() const { return rule_set_.get(); }
  // The table the rules compile into (null before the first rule).
  const PolicyTable* policy_table() const { return policy_table_.get(); }

  // Profiles are made through `system` rather than the system itself (tests; null restores).
  void set_app_container_system_for_testing(AppContainerSystem* system) { app_container_system_ = system; }

 private:
  // Creates the rule set and its table on first use.
  RuleSet* Rules();
  SandboxResult AddFileRules(FileSemantics semantics, const std::wstring& pattern, bool is_pipe);

  bool frozen_ = false;
  TokenLevel lockdown_level_ = USER_LOCKDOWN;
  TokenLevel initial_level_ = USER_LOCKDOWN;
  JobLevel job_level_ = JobLevel::kLockdown;
  IntegrityLevel integrity_level_ = INTEGRITY_LEVEL_LAST;
  IntegrityLevel delayed_integrity_level_ = INTEGRITY_LEVEL_LAST;
  MitigationFlags mitigations_ = 0;
  MitigationFlags delayed_mitigations_ = 0;
  bool add_restricting_random_sid_ = false;
  bool lockdown_default_dacl_ = false;
  bool csrss_connected_ = true;
  size_t memory_limit_ = 0;
  uint32_t ui_exceptions_ = 0;
  DesktopKind desktop_ = DesktopKind::kDefault;
  bool filter_environment_ = false;
  bool zero_appshim_ = false;
  CloseHandleSettings close_handles_ = {};
  std::unique_ptr<RuleSet> rule_set_;
  std::unique_ptr<PolicyTable> policy_table_;
  std::vector<std::wstring> unload_modules_;
  std::unique_ptr<AppContainerInfo> app_container_;
  AppContainerSystem* app_container_system_ = nullptr;
};

class SandboxPolicy {
 public:
  // `shared_config` (may be null: the policy makes its own) belongs to the broker and outlives
  // the policy.
  SandboxPolicy(std::string tag, PolicyConfig* shared_config);
  virtual ~SandboxPolicy();
  SandboxPolicy(const SandboxPolicy&) = delete;
  SandboxPolicy& operator=(const SandboxPolicy&) = delete;

  virtual PolicyConfig* Config();
  // The child's standard output and error: a disk file or a pipe, else 2.
  virtual SandboxResult SetOutputHandle(HANDLE handle);
  virtual SandboxResult SetErrorHandle(HANDLE handle);
  // Makes `handle` inheritable and hands it to the child. A handle that is not one is fatal.
  virtual void ShareHandleWithChild(HANDLE handle);
  // Data for the broker's delegate, copied into the child's shared section; once per policy.
  virtual void AttachPayload(std::span<const uint8_t> bytes);

  // For the broker.
  const std::string& tag() const { return tag_; }
  const PolicyConfig* config() const;
  HANDLE stdout_handle() const { return stdout_handle_; }
  HANDLE stderr_handle() const { return stderr_handle_; }
  const std::vector<HANDLE>& shared_handles() const { return shared_handles_; }
  const std::vector<uint8_t>* delegate_data() const { return delegate_data_.get(); }
  CallRouter* router() const { return router_.get(); }
  void set_router(std::unique_ptr<CallRouter> router) { router_ = std::move(router); }
  HANDLE job() const { return job_.get(); }
  void set_job(base::win::ScopedHandle job) { job_ = std::move(job); }
  ChildProcess* child() const { return child_.get(); }
  void set_child(std::unique_ptr<ChildProcess> child);

 private:
  std::string tag_;
  std::unique_ptr<PolicyConfig> own_config_;
  PolicyConfig* shared_config_;
  HANDLE stdout_handle_ = INVALID_HANDLE_VALUE;
  HANDLE stderr_handle_ = INVALID_HANDLE_VALUE;
  std::unique_ptr<std::vector<uint8_t>> delegate_data_;
  std::unique_ptr<CallRouter> router_;
  std::vector<HANDLE> shared_handles_;
  base::win::ScopedHandle job_;
  // Last, so that it goes first: the child's channel server uses the router, and the child is
  // ended before its job is closed.
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_SANDBOX_POLICY_BASE_H_
