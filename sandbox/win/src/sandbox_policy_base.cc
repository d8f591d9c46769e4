/*
 * Collects one sandboxed child's settings in PolicyConfig (token levels, job, integrity or app
 * container, mitigations, handle kinds to close at start) and gathers broker rules in a RuleSet.
 * Freeze compiles those rules once into the policy table and then drops the rule set.
 * SandboxPolicy adds the per-child parts (output handles, inherited handles, attached payload
 * bytes) and reaches its settings through Config, which prefers a PolicyConfig shared between
 * policies and otherwise creates its own on first use.
 */
#include "sandbox/win/src/sandbox_policy_base.h"

#include <winternl.h>

#include <cwctype>
#include <utility>

#include "base/logging.h"
#include "base/strings/utf.h"
#include "base/win/get_proc_address.h"
#include "base/win/windows_version.h"
#include "sandbox/win/src/child_process.h"

namespace sandbox {

namespace {

constexpr wchar_t kNtPrefix[] = L"\\??\\";
// An NT path naming a pipe, in lower case.
constexpr std::wstring_view kPipePrefix = L"\\??\\pipe\\";

bool IsPipePattern(std::wstring_view pattern) {
  return base::ToLowerASCII(pattern.substr(0, kPipePrefix.size())) == kPipePrefix;
}

// Accepts "C:\x" or "C:/x" (at least three characters) and anything starting with two backslashes;
// "C:x" and relative names are rejected.
bool IsAbsolutePath(std::wstring_view path) {
  const bool drive = path.size() >= 3 && std::iswalpha(path[0]) && path[1] == L':' &&
                     (path[2] == L'\\' || path[2] == L'/');
  return drive || path.starts_with(L"\\\\");
}

// The object name the system gives an open file, as a child's section call reports it.
std::optional<std::wstring> NtObjectName(HANDLE file) {
  using NtQueryObjectFunction = NTSTATUS(NTAPI*)(HANDLE, OBJECT_INFORMATION_CLASS, PVOID, ULONG, PULONG);
  // Resolved on the first call only; if ntdll does not export it, every call returns no name.
  static const auto query_object =
      base::win::GetProcAddressAs<NtQueryObjectFunction>(::GetModuleHandleW(L"ntdll.dll"), "NtQueryObject");
  if (!query_object) return std::nullopt;
  constexpr auto kObjectNameInformation = static_cast<OBJECT_INFORMATION_CLASS>(1);
  // Room for the UNICODE_STRING header plus MAX_PATH+1 wide characters, which covers most names
  // without a second call.
  std::vector<uint8_t> buffer(sizeof(UNICODE_STRING) + 2 * (MAX_PATH + 1));
  ULONG returned = 0;
  NTSTATUS status = query_object(file, kObjectNameInformation, buffer.data(), static_cast<ULONG>(buffer.size()),
                                 &returned);
  // A failing status that reports a larger needed size gets exactly one retry with that size; any
  // other failure ends with no name.
  if (status < 0 && returned > buffer.size()) {
    buffer.resize(returned);
    status = query_object(file, kObjectNameInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &returned);
  }
  if (status < 0) return std::nullopt;
  const auto* name = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
  if (!name->Buffer || name->Length == 0) return std::nullopt;
  // Length counts bytes and the buffer need not end in a zero, so the name is built from its
  // length.
  return std::wstring(name->Buffer, name->Length / sizeof(wchar_t));
}

}  // namespace

PolicyConfig::PolicyConfig() = default;
PolicyConfig::~PolicyConfig() = default;

bool PolicyConfig::IsFrozen() const { return frozen_; }

SandboxResult PolicyConfig::SetTokenLevels(TokenLevel initial, TokenLevel lockdown) {
  // The child starts at least as privileged as it ends.
  if (initial < lockdown) return SBOX_ERROR_BAD_PARAMS;
  initial_level_ = initial;
  lockdown_level_ = lockdown;
  return SBOX_ALL_OK;
}

TokenLevel PolicyConfig::InitialTokenLevel() const { return initial_level_; }
TokenLevel PolicyConfig::LockdownTokenLevel() const { return lockdown_level_; }

SandboxResult PolicyConfig::SetJob(JobLevel job_level, uint32_t ui_exceptions) {
  job_level_ = job_level;
  ui_exceptions_ = ui_exceptions;
  return SBOX_ALL_OK;
}

JobLevel PolicyConfig::JobLevelOf() const { return job_level_; }
void PolicyConfig::SetJobMemoryLimit(size_t memory_limit) { memory_limit_ = memory_limit; }

// The table is made only the first time, so a rule set made again after Freeze still targets the
// same table.
RuleSet* PolicyConfig::Rules() {
  if (!rule_set_) {
    rule_set_ = std::make_unique<RuleSet>();
    if (!policy_table_) policy_table_ = NewPolicyTable();
  }
  return rule_set_.get();
}

SandboxResult PolicyConfig::AddFileRules(FileSemantics semantics, const std::wstring& pattern, bool is_pipe) {
  RuleSet* rules = Rules();
  for (IpcTag tag : {IpcTag::kNtCreateFile, IpcTag::kNtOpenFile, IpcTag::kNtQueryAttributesFile,
                     IpcTag::kNtQueryFullAttributesFile}) {
    // Query calls get only the name match; under read-only semantics create and open calls must
    // also request no write access and only open existing files.
    RuleBuilder rule(ASK_BROKER);
    bool ok = rule.AddStringMatch(kRuleMustHold, kFileName, pattern);
    if (ok && semantics == FileSemantics::kAllowReadonly &&
        (tag == IpcTag::kNtCreateFile || tag == IpcTag::kNtOpenFile)) {
      ok = rule.AddNumberAndMatch(kRuleMustNotHold, kFileAccess, kFileWriteAccessMask) &&
           rule.AddNumberMatch(kRuleMustHold, kFileOpenOnly, 1);
    }
    // Stops at the first rule that fails; rules already added for earlier tags stay in the set.
    if (!ok || !AddRule(rules, tag, &rule)) return SBOX_ERROR_BAD_PARAMS;
  }
  // Renaming onto a name is writing it; a pipe cannot be renamed onto.
  if (semantics == FileSemantics::kAllowAny && !is_pipe) {
    RuleBuilder rule(ASK_BROKER);
    if (!rule.AddStringMatch(kRuleMustHold, kFileName, pattern) || !AddRule(rules, IpcTag::kNtSetInfoRename, &rule)) {
      return SBOX_ERROR_BAD_PARAMS;
    }
  }
  return SBOX_ALL_OK;
}

SandboxResult PolicyConfig::PermitFileAccess(FileSemantics semantics, const wchar_t* pattern) {
  if (!pattern || !*pattern) return SBOX_ERROR_BAD_PARAMS;
  if (semantics != FileSemantics::kAllowAny && semantics != FileSemantics::kAllowReadonly) {
    return SBOX_ERROR_BAD_PARAMS;
  }
  std::wstring nt_pattern(pattern);
  const bool is_pipe = IsPipePattern(nt_pattern);
  // Safe to index: the pattern was checked to be non-empty. The pipe test ran on the caller's
  // text, before the prefix was added.
  if (nt_pattern[0] != L'\\') nt_pattern.insert(0, kNtPrefix);
  return AddFileRules(semantics, nt_pattern, is_pipe);
}

SandboxResult PolicyConfig::PermitImageLoad(const wchar_t* path) {
  // Older systems get no section rule at all, yet the call still reports success.
  if (base::win::GetVersion() < base::win::Version::kWin10Th2) return SBOX_ALL_OK;
  if (!path) return SBOX_ERROR_BAD_PARAMS;
  const std::wstring_view given(path);
  if (given.find(L'*') != std::wstring_view::npos || !IsAbsolutePath(given)) return SBOX_ERROR_BAD_PARAMS;
  // Opened with no access rights only to learn its system name; backup semantics lets a directory
  // open as well.
  base::win::ScopedHandle file(::CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.is_valid()) {
    PLOG(ERROR) << "CreateFileW";
    return SBOX_ERROR_BAD_PARAMS;
  }
  const std::optional<std::wstring> nt_name = NtObjectName(file.get());
  if (!nt_name) return SBOX_ERROR_BAD_PARAMS;
  // The directory as the system names it, the file as the caller named it.
  const size_t directory_end = nt_name->rfind(L'\\');
  // An absolute path always holds a separator, so this points past the last one; a path ending in
  // a separator leaves base_start at the end and is refused.
  const size_t base_start = given.find_last_of(L"\\/") + 1;
  if (directory_end == std::wstring::npos || base_start >= given.size()) return SBOX_ERROR_BAD_PARAMS;
  // For "C:\dir\a.dll" reported as "\Device\HarddiskVolume3\dir\a.dll", the rule name is
  // "\Device\HarddiskVolume3\dir\" + "a.dll".
  const std::wstring name = nt_name->substr(0, directory_end + 1) + std::wstring(given.substr(base_start));

  RuleBuilder rule(ASK_BROKER);
  if (!rule.AddStringMatch(kRuleMustHold, kFileName, name) || !AddRule(Rules(), IpcTag::kNtCreateSection, &rule)) {
    return SBOX_ERROR_BAD_PARAMS;
  }
  return SBOX_ALL_OK;
}

SandboxResult PolicyConfig::FakeWindowSystemInit() {
  RuleSet* rules = Rules();
  for (IpcTag tag : {IpcTag::kGdiDllInitialize, IpcTag::kGetStockObject, IpcTag::kRegisterClassW}) {
    // Unconditional rules: every call with these tags is answered as succeeded.
    RuleBuilder rule(FAKE_SUCCESS);
    if (!AddRule(rules, tag, &rule)) return SBOX_ERROR_BAD_PARAMS;
  }
  return SBOX_ALL_OK;
}

void PolicyConfig::UnloadModuleAtStart(const wchar_t* module_name) {
  CHECK(module_name);
  unload_modules_.emplace_back(module_name);
}

SandboxResult PolicyConfig::SetIntegrity(IntegrityLevel level) {
  // An app container carries its own label.
  if (app_container_) return SBOX_ERROR_BAD_PARAMS;
  integrity_level_ = level;
  return SBOX_ALL_OK;
}

IntegrityLevel PolicyConfig::IntegrityOf() const { return integrity_level_; }
void PolicyConfig::SetDelayedIntegrity(IntegrityLevel level) { delayed_integrity_level_ = level; }

SandboxResult PolicyConfig::SetLowbox(const wchar_t* sid) {
  if (base::win::GetVersion() < base::win::Version::kWin10Rs5) return SBOX_ERROR_UNSUPPORTED;
  if (app_container_ || !sid) return SBOX_ERROR_BAD_PARAMS;
  app_container_ = AppContainerInfo::CreateLowbox(sid);
  return app_container_ ? SBOX_ALL_OK : SBOX_ERROR_INVALID_LOWBOX_SID;
}

SandboxResult PolicyConfig::SetStartupMitigations(MitigationFlags flags) {
  if (flags & kStartupRefusedMitigations) return SBOX_ERROR_BAD_PARAMS;
  if (app_container_ && base::win::GetVersion() < base::win::Version::kWin10Rs5) return SBOX_ERROR_BAD_PARAMS;
  mitigations_ = flags;
  return SBOX_ALL_OK;
}

MitigationFlags PolicyConfig::StartupMitigations() const { return mitigations_; }

SandboxResult PolicyConfig::SetDelayedMitigations(MitigationFlags flags) {
  if (flags & ~kDelayedMitigationMask) return SBOX_ERROR_BAD_PARAMS;
  delayed_mitigations_ = flags;
  return SBOX_ALL_OK;
}

MitigationFlags PolicyConfig::DelayedMitigations() const { return delayed_mitigations_; }
void PolicyConfig::AddRandomRestrictingSid() { add_restricting_random_sid_ = true; }
void PolicyConfig::LockDefaultDacl() { lockdown_default_dacl_ = true; }

SandboxResult PolicyConfig::UseAppContainerProfile(const wchar_t* package_name) {
  if (base::win::GetVersion() < base::win::Version::kWin10Rs5) return SBOX_ERROR_UNSUPPORTED;
  // Integrity still at INTEGRITY_LEVEL_LAST means SetIntegrity was never called, so a profile and
  // an explicit integrity exclude each other in either order.
  if (app_container_ || integrity_level_ != INTEGRITY_LEVEL_LAST || !package_name || !*package_name) {
    return SBOX_ERROR_BAD_PARAMS;
  }
  // A system set on the config is used when present, otherwise the real one.
  AppContainerSystem* system = app_container_system_ ? app_container_system_ : RealAppContainerSystem();
  app_container_ = AppContainerInfo::CreateProfile(package_name, system);
  return app_container_ ? SBOX_ALL_OK : SBOX_ERROR_CREATE_APPCONTAINER_PROFILE;
}

AppContainerInfo* PolicyConfig::AppContainerOf() { return app_container_.get(); }

void PolicyConfig::CloseHandleKindAtStart(HandleCloseKind kind) {
  const auto index = static_cast<size_t>(kind);
  // Entry 0 flags that some kind was asked for, and kind i uses entry 1+i; kind index 2 sets
  // entries 0 and 3.
  CHECK(index < close_handles_.size() - 1);
  close_handles_[0] = 1;
  close_handles_[1 + index] = 1;
}

void PolicyConfig::DisconnectCsrss() {
  // Both the flag and a handle kind to close are recorded, so the child also drops those handles
  // at start.
  csrss_connected_ = false;
  CloseHandleKindAtStart(HandleCloseKind::kDisconnectCsrss);
}

void PolicyConfig::SetDesktopKind(DesktopKind kind) { desktop_ = kind; }
void PolicyConfig::SetFilterEnvironment(bool filter) { filter_environment_ = filter; }
bool PolicyConfig::FiltersEnvironment() const { return filter_environment_; }
void PolicyConfig::ZeroAppShim() { zero_appshim_ = true; }

bool PolicyConfig::Freeze() {
  // Later calls return true without compiling again, even if the first compile failed.
  if (frozen_) return true;
  frozen_ = true;
  // With no rules ever added, nothing is compiled and the table stays as it was, possibly absent.
  if (!rule_set_) return true;
  const bool compiled = Compile(*rule_set_, policy_table_.get());
  rule_set_.reset();
  return compiled;
}

SandboxPolicy::SandboxPolicy(std::string tag, PolicyConfig* shared_config)
    : tag_(std::move(tag)), shared_config_(shared_config) {}

SandboxPolicy::~SandboxPolicy() = default;

void SandboxPolicy::set_child(std::unique_ptr<ChildProcess> child) { child_ = std::move(child); }

PolicyConfig* SandboxPolicy::Config() {
  // A shared config wins even if an own config already exists.
  if (shared_config_) return shared_config_;
  if (!own_config_) own_config_ = std::make_unique<PolicyConfig>();
  return own_config_.get();
}

const PolicyConfig* SandboxPolicy::config() const {
  // Unlike Config, never creates one, so this can be null.
  return shared_config_ ? shared_config_ : own_config_.get();
}

namespace {
bool IsFileOrPipe(HANDLE handle) {
  if (!base::win::ScopedHandle::IsHandleValid(handle)) return false;
  const DWORD type = ::GetFileType(handle);
  // Disk files and pipes only; consoles and other character devices are refused.
  return type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE;
}
}  // namespace

SandboxResult SandboxPolicy::SetOutputHandle(HANDLE handle) {
  if (!IsFileOrPipe(handle)) return SBOX_ERROR_BAD_PARAMS;
  stdout_handle_ = handle;
  return SBOX_ALL_OK;
}

SandboxResult SandboxPolicy::SetErrorHandle(HANDLE handle) {
  if (!IsFileOrPipe(handle)) return SBOX_ERROR_BAD_PARAMS;
  stderr_handle_ = handle;
  return SBOX_ALL_OK;
}

void SandboxPolicy::ShareHandleWithChild(HANDLE handle) {
  CHECK(base::win::ScopedHandle::IsHandleValid(handle));
  // Failing to mark the handle inheritable is fatal and logs the system error.
  if (!::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    logging::Win32ErrorLogMessage(__FILE__, __LINE__, logging::LOGGING_FATAL, ::GetLastError()).stream()
        << "Check failed: . ";
  }
  shared_handles_.push_back(handle);
}

void SandboxPolicy::AttachPayload(std::span<const uint8_t> bytes) {
  CHECK(!bytes.empty());
  // Payload bytes are copied and may be attached only once per policy, never empty.
  CHECK(!delegate_data_);
  delegate_data_ = std::make_unique<std::vector<uint8_t>>(bytes.begin(), bytes.end());
}

}  // namespace sandbox
