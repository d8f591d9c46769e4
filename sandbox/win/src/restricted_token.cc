/*
 * Turns a token level, an integrity level and spawn options into the restricted tokens a sandboxed
 * child starts with. TokenBuilderForLevel states, for each level, which SIDs become deny-only or
 * restricting and which privileges go. ComputeTokenInputs combines that with the user and groups
 * read from the broker's own process token to get the exact arguments of the system calls.
 * CreateRestrictedTokenForLevel then runs those calls in a fixed order through a TokenApi.
 * CreateSpawnTokens makes a primary lockdown token and an impersonation initial token that share
 * one random SID, and for app containers wraps each in a lowbox token whose object DACL is
 * computed once and reused.
 */
#include "sandbox/win/src/restricted_token.h"

#include <aclapi.h>

#include <algorithm>
#include <memory>

#include "base/logging.h"
#include "base/win/get_proc_address.h"
#include "base/win/scoped_generic.h"

namespace sandbox {

namespace {

using base::win::ScopedHandle;

// Linear search using Sid equality; ComputeTokenInputs uses it to skip a group that is in the
// builder's exceptions.
bool Contains(const std::vector<Sid>& list, const Sid& sid) {
  return std::find(list.begin(), list.end(), sid) != list.end();
}

Sid Known(WellKnownSid known) { return Sid::FromKnown(known); }

// Every entry gets zero attributes, as CreateRestrictedToken expects. The entries point into
// `sids`, so that vector must outlive the result.
std::vector<SID_AND_ATTRIBUTES> ToSidAndAttributes(const std::vector<Sid>& sids) {
  std::vector<SID_AND_ATTRIBUTES> result;
  for (const Sid& sid : sids) result.push_back({sid.get(), 0});
  return result;
}

}  // namespace

// Uses the two-call pattern: the first call passes no buffer and only reports the needed size,
// then the buffer is sized and filled. A size of zero means the probe itself failed, so its last
// error is returned. `buffer` is overwritten, which lets callers reuse one vector for several
// classes.
DWORD ReadTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS info_class, std::vector<uint8_t>* buffer) {
  DWORD size = 0;
  ::GetTokenInformation(token, info_class, nullptr, 0, &size);
  if (size == 0) return ::GetLastError();
  buffer->assign(size, 0);
  if (!::GetTokenInformation(token, info_class, buffer->data(), size, &size)) return ::GetLastError();
  return ERROR_SUCCESS;
}

// The two in-between levels sit 0x800 below the level above them: MEDIUM_LOW is 0x2000 - 0x800 =
// 0x1800, and BELOW_LOW is 0x1000 - 0x800 = 0x800.
std::optional<DWORD> IntegrityLevelRid(IntegrityLevel level) {
  switch (level) {
    case INTEGRITY_LEVEL_SYSTEM: return SECURITY_MANDATORY_SYSTEM_RID;
    case INTEGRITY_LEVEL_HIGH: return SECURITY_MANDATORY_HIGH_RID;
    case INTEGRITY_LEVEL_MEDIUM: return SECURITY_MANDATORY_MEDIUM_RID;
    case INTEGRITY_LEVEL_MEDIUM_LOW: return SECURITY_MANDATORY_MEDIUM_RID - 0x800;
    case INTEGRITY_LEVEL_LOW: return SECURITY_MANDATORY_LOW_RID;
    case INTEGRITY_LEVEL_BELOW_LOW: return SECURITY_MANDATORY_LOW_RID - 0x800;
    case INTEGRITY_LEVEL_UNTRUSTED: return SECURITY_MANDATORY_UNTRUSTED_RID;
    // No label; callers skip SetIntegrityLabel when the result is empty.
    case INTEGRITY_LEVEL_LAST: return std::nullopt;
  }
  // Reached only with a value outside the enum.
  NOTREACHED();
  return std::nullopt;
}

// Only describes the token and touches no real token; the broker's user, groups and logon session
// are filled in later by ComputeTokenInputs. Any level not handled below yields nothing, which
// CreateRestrictedTokenForLevel reports as ERROR_BAD_ARGUMENTS.
std::optional<TokenBuilder> TokenBuilderForLevel(TokenLevel level, IntegrityLevel integrity, bool lockdown_default_dacl,
                                                 const Sid* random_sid) {
  TokenBuilder builder;
  builder.lockdown_default_dacl = lockdown_default_dacl;
  builder.integrity_rid = IntegrityLevelRid(integrity);
  // With a random SID, that SID gets full access to objects the child creates, and owner rights
  // are cut to READ_CONTROL. ComputeTokenInputs places these entries after the lockdown-dependent
  // entry and before the user's grant.
  if (random_sid) {
    builder.default_dacl_entries.push_back({*random_sid, AccessMode::kGrant, GENERIC_ALL, NO_INHERITANCE});
    builder.default_dacl_entries.push_back(
        {Known(WellKnownSid::kCreatorOwnerRights), AccessMode::kGrant, READ_CONTROL, NO_INHERITANCE});
  }
  const Sid users = Known(WellKnownSid::kBuiltinUsers);
  const Sid world = Known(WellKnownSid::kWorld);
  const Sid interactive = Known(WellKnownSid::kInteractive);
  const Sid authenticated = Known(WellKnownSid::kAuthenticatedUser);
  const Sid restricted = Known(WellKnownSid::kRestricted);
  // Cleared for levels whose restricting list must stay as computed: SAME_ACCESS already mirrors
  // the full user and groups, and UNPROTECTED restricts nothing.
  bool random_restricting = true;
  switch (level) {
    // Strictest level: the user and every ordinary group become deny-only, only the null SID
    // restricts, and privileges go twice, through DISABLE_MAX_PRIVILEGE and then through
    // RemoveAllPrivileges for whatever remains.
    case USER_LOCKDOWN:
      builder.user_deny_only = true;
      builder.all_groups_deny_only = true;
      builder.restricting_sids = {Known(WellKnownSid::kNull)};
      builder.delete_privileges = true;
      builder.remove_remaining_privileges = true;
      break;
    // Groups other than users, world and interactive become deny-only. A second access check must
    // also pass against users, world, restricted and, when one exists, the logon session.
    case USER_LIMITED:
      builder.all_groups_deny_only = true;
      builder.exceptions = {users, world, interactive};
      builder.restricting_sids = {users, world, restricted};
      builder.restrict_to_logon_session = true;
      builder.delete_privileges = true;
      break;
    // Like USER_LIMITED, but authenticated users stay enabled and the user SID itself is added to
    // the restricting SIDs.
    case USER_INTERACTIVE:
      builder.all_groups_deny_only = true;
      builder.exceptions = {users, world, interactive, authenticated};
      builder.restricting_sids = {users, world, restricted};
      builder.restrict_to_user = true;
      builder.restrict_to_logon_session = true;
      builder.delete_privileges = true;
      break;
    // Same deny-only exceptions as USER_INTERACTIVE, but interactive and authenticated users also
    // become restricting SIDs.
    case USER_RESTRICTED_NON_ADMIN:
      builder.all_groups_deny_only = true;
      builder.exceptions = {users, world, interactive, authenticated};
      builder.restricting_sids = {users, world, interactive, authenticated, restricted};
      builder.restrict_to_user = true;
      builder.restrict_to_logon_session = true;
      builder.delete_privileges = true;
      break;
    // Nothing becomes deny-only and privileges stay. The restricting list repeats the user and
    // every non-label group, so the second access check grants what the first one grants.
    case USER_RESTRICTED_SAME_ACCESS:
      builder.restrict_to_user = true;
      builder.restrict_to_all_groups = true;
      random_restricting = false;
      break;
    // Nothing is deny-only, restricting or dropped, so ComputeTokenInputs marks the token as a
    // plain duplicate.
    case USER_UNPROTECTED: random_restricting = false; break;
    // This includes USER_LAST.
    default: return std::nullopt;
  }
  // Added last, so the random SID follows the level's fixed SIDs; for USER_LOCKDOWN the list is
  // the null SID and then the random SID.
  if (random_sid && random_restricting) builder.restricting_sids.push_back(*random_sid);
  return builder;
}

// Depends only on its arguments, so each level can be checked against a fixed group list without a
// real token. Output order is kept. Deny-only is the user, then groups in token order, then
// deny_only_sids. Restricting is the builder's list, then the user, then groups, then the logon
// SID.
TokenInputs ComputeTokenInputs(const TokenBuilder& builder, const Sid& user, const std::vector<TokenGroup>& groups) {
  TokenInputs inputs;
  std::optional<Sid> logon_sid;
  for (const TokenGroup& group : groups) {
    // The first group that carries the full SE_GROUP_LOGON_ID mask counts as the logon session;
    // any later ones are ignored.
    if ((group.attributes & SE_GROUP_LOGON_ID) == SE_GROUP_LOGON_ID && !logon_sid) logon_sid = group.sid;
  }

  if (builder.user_deny_only) inputs.deny_only.push_back(user);
  if (builder.all_groups_deny_only) {
    for (const TokenGroup& group : groups) {
      // The logon session and integrity label never become deny-only, even when they are not in
      // the exceptions.
      if ((group.attributes & SE_GROUP_LOGON_ID) == SE_GROUP_LOGON_ID) continue;
      if (group.attributes & SE_GROUP_INTEGRITY) continue;
      if (Contains(builder.exceptions, group.sid)) continue;
      inputs.deny_only.push_back(group.sid);
    }
  }
  for (const Sid& sid : builder.deny_only_sids) inputs.deny_only.push_back(sid);

  inputs.restricting = builder.restricting_sids;
  if (builder.restrict_to_user) inputs.restricting.push_back(user);
  if (builder.restrict_to_all_groups) {
    for (const TokenGroup& group : groups) {
      // Only labels are left out here, so under SAME_ACCESS the logon SID enters as an ordinary
      // group, in token order.
      if (!(group.attributes & SE_GROUP_INTEGRITY)) inputs.restricting.push_back(group.sid);
    }
  }
  // A token without a logon session has nothing to restrict to; that is not an error.
  if (builder.restrict_to_logon_session && logon_sid) inputs.restricting.push_back(*logon_sid);

  // Only a plain duplicate when CreateRestrictedToken has nothing to do. A pending
  // DISABLE_MAX_PRIVILEGE still needs the restricted call, even when both lists are empty.
  inputs.duplicate_only = inputs.deny_only.empty() && inputs.restricting.empty() && !builder.delete_privileges;
  inputs.create_flags = builder.delete_privileges ? DISABLE_MAX_PRIVILEGE : 0;
  inputs.remove_remaining_privileges = builder.remove_remaining_privileges;

  // When locked down, the logon session's entry is revoked. Otherwise the restricted SID, which
  // the limited levels put in their restricting lists, gets full access.
  if (builder.lockdown_default_dacl) {
    if (logon_sid) inputs.default_dacl.push_back({*logon_sid, AccessMode::kRevoke, 0, NO_INHERITANCE});
  } else {
    inputs.default_dacl.push_back({Known(WellKnownSid::kRestricted), AccessMode::kGrant, GENERIC_ALL, NO_INHERITANCE});
  }
  for (const AccessEntry& entry : builder.default_dacl_entries) inputs.default_dacl.push_back(entry);
  // The user's grant always comes last, after any builder entries, so UpdateDefaultDacl applies it
  // after the revoke above.
  inputs.default_dacl.push_back({user, AccessMode::kGrant, GENERIC_ALL, NO_INHERITANCE});
  inputs.integrity_rid = builder.integrity_rid;
  return inputs;
}

// The output is closed first and `created` moves into it only at the end, so any failure leaves
// `token` empty. The order of steps is fixed: create or duplicate, remove leftover privileges,
// rewrite the default DACL, set the label. The impersonation duplicate comes last so that the copy
// carries all of these changes.
DWORD CreateRestrictedTokenForLevel(TokenApi* api, TokenLevel level, IntegrityLevel integrity, TokenType type,
                                    bool lockdown_default_dacl, const Sid* random_sid, ScopedHandle* token) {
  token->Close();
  const std::optional<TokenBuilder> builder = TokenBuilderForLevel(level, integrity, lockdown_default_dacl, random_sid);
  if (!builder) return ERROR_BAD_ARGUMENTS;

  ScopedHandle own;
  DWORD error = api->OpenProcessToken(&own);
  if (error != ERROR_SUCCESS) return error;
  Sid user;
  std::vector<TokenGroup> groups;
  error = api->ReadUserAndGroups(own.get(), &user, &groups);
  if (error != ERROR_SUCCESS) return error;
  const TokenInputs inputs = ComputeTokenInputs(*builder, user, groups);

  ScopedHandle created;
  // The duplicate here is always primary; an impersonation token is made from the finished token
  // further down.
  error = inputs.duplicate_only
              ? api->Duplicate(own.get(), TokenType::kPrimary, &created)
              : api->CreateRestricted(own.get(), inputs.create_flags, inputs.deny_only, inputs.restricting, &created);
  if (error != ERROR_SUCCESS) return error;
  if (inputs.remove_remaining_privileges) {
    error = api->RemoveAllPrivileges(created.get());
    if (error != ERROR_SUCCESS) return error;
  }
  error = api->UpdateDefaultDacl(created.get(), inputs.default_dacl);
  if (error != ERROR_SUCCESS) return error;
  if (inputs.integrity_rid) {
    error = api->SetIntegrityLabel(created.get(), *inputs.integrity_rid);
    if (error != ERROR_SUCCESS) return error;
  }
  // If this fails, `created` and `impersonation` are closed on return.
  if (type == TokenType::kImpersonation) {
    ScopedHandle impersonation;
    error = api->Duplicate(created.get(), TokenType::kImpersonation, &impersonation);
    if (error != ERROR_SUCCESS) return error;
    created = std::move(impersonation);
  }
  *token = std::move(created);
  return ERROR_SUCCESS;
}

// Builds the lockdown token first, then the initial token. On any failure it returns at once and
// leaves `tokens` untouched, with the failing call's error in `win32_error`.
SandboxResult CreateSpawnTokens(TokenApi* api, const SpawnTokenOptions& options, SpawnTokens* tokens,
                                DWORD* win32_error) {
  SpawnTokens made;
  *win32_error = ERROR_SUCCESS;
  std::optional<Sid> random_sid;
  // One random SID serves both tokens, so their restricting lists and default DACLs name the same
  // SID.
  if (options.add_restricting_random_sid) random_sid = Sid::GenerateRandom();
  // Points into `random_sid`, which lives until this function returns.
  const Sid* random = random_sid ? &*random_sid : nullptr;

  DWORD error = CreateRestrictedTokenForLevel(api, options.lockdown_level, options.integrity, TokenType::kPrimary,
                                              options.lockdown_default_dacl, random, &made.lockdown);
  if (error != ERROR_SUCCESS) {
    *win32_error = error;
    return SBOX_ERROR_CANNOT_CREATE_RESTRICTED_TOKEN;
  }

  // Filled by UpdateObjectDacl for the primary lowbox token, then written unchanged onto the
  // impersonation lowbox token, so both carry one DACL. It stays empty when no lowbox is asked
  // for.
  std::vector<uint8_t> lowbox_dacl;
  if (options.lowbox) {
    ScopedHandle lowbox;
    // Made from the finished lockdown token with the process capabilities. The plain lockdown
    // token is replaced only once the lowbox DACL is in place.
    error = api->CreateLowBox(made.lockdown.get(), options.lowbox->package_sid, options.lowbox->capabilities, &lowbox);
    if (error != ERROR_SUCCESS) {
      *win32_error = error;
      return SBOX_ERROR_CANNOT_CREATE_LOWBOX_TOKEN;
    }
    // The package itself must not reach the token object; every app container may.
    const std::vector<AccessEntry> entries = {
        {options.lowbox->package_sid, AccessMode::kRevoke, 0, NO_INHERITANCE},
        {Known(WellKnownSid::kAllApplicationPackages), AccessMode::kGrant, TOKEN_ALL_ACCESS, NO_INHERITANCE},
    };
    error = api->UpdateObjectDacl(lowbox.get(), entries, &lowbox_dacl);
    if (error != ERROR_SUCCESS) {
      *win32_error = error;
      return SBOX_ERROR_CANNOT_MODIFY_LOWBOX_TOKEN_DACL;
    }
    // The move closes the plain lockdown token.
    made.lockdown = std::move(lowbox);
  }

  error = CreateRestrictedTokenForLevel(api, options.initial_level, options.integrity, TokenType::kImpersonation,
                                        options.lockdown_default_dacl, random, &made.initial);
  if (error != ERROR_SUCCESS) {
    *win32_error = error;
    return SBOX_ERROR_CANNOT_CREATE_RESTRICTED_IMP_TOKEN;
  }

  // Each step runs only if the one before it succeeded, and all three failures share one result
  // code. The duplicate comes before the DACL write, so the DACL lands on the impersonation handle
  // that is actually returned.
  if (options.lowbox) {
    ScopedHandle lowbox;
    ScopedHandle impersonation;
    error = api->CreateLowBox(made.initial.get(), options.lowbox->package_sid,
                              options.lowbox->impersonation_capabilities, &lowbox);
    if (error == ERROR_SUCCESS) error = api->Duplicate(lowbox.get(), TokenType::kImpersonation, &impersonation);
    if (error == ERROR_SUCCESS) error = api->SetObjectDacl(impersonation.get(), lowbox_dacl);
    if (error != ERROR_SUCCESS) {
      *win32_error = error;
      return SBOX_ERROR_CANNOT_CREATE_LOWBOX_IMPERSONATION_TOKEN;
    }
    made.initial = std::move(impersonation);
  }
  *tokens = std::move(made);
  return SBOX_ALL_OK;
}

// --- the system's calls ---

CreateAppContainerTokenFunction ResolveCreateAppContainerToken() {
  // A function-local static, so the lookup runs once. GetModuleHandleW only finds a module that is
  // already loaded and never loads one.
  static const CreateAppContainerTokenFunction function = base::win::GetProcAddressAs<CreateAppContainerTokenFunction>(
      ::GetModuleHandleW(L"kernelbase.dll"), "CreateAppContainerToken");
  return function;
}

// Opens the broker's own token with TOKEN_ALL_ACCESS, which covers reading its groups and using it
// as the source for CreateRestrictedToken and DuplicateTokenEx.
DWORD SystemTokenApi::OpenProcessToken(ScopedHandle* token) {
  HANDLE handle = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ALL_ACCESS, &handle)) {
    const DWORD error = ::GetLastError();
    LOG(ERROR) << "OpenProcessToken: " << error;
    return error;
  }
  token->Set(handle);
  return ERROR_SUCCESS;
}

// One buffer serves both reads. The user SID is turned into a Sid before the groups read
// overwrites the buffer.
DWORD SystemTokenApi::ReadUserAndGroups(HANDLE token, Sid* user, std::vector<TokenGroup>* groups) {
  std::vector<uint8_t> buffer;
  DWORD error = ReadTokenInformation(token, TokenUser, &buffer);
  if (error != ERROR_SUCCESS) {
    LOG(ERROR) << "GetTokenInformation(TokenUser): " << error;
    return error;
  }
  *user = Sid::FromPsid(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid);
  error = ReadTokenInformation(token, TokenGroups, &buffer);
  if (error != ERROR_SUCCESS) {
    LOG(ERROR) << "GetTokenInformation(TokenGroups): " << error;
    return error;
  }
  const auto* token_groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
  groups->clear();
  // Each group keeps its system attributes, which ComputeTokenInputs uses to find the logon
  // session and the label.
  for (DWORD i = 0; i < token_groups->GroupCount; ++i) {
    groups->push_back({Sid::FromPsid(token_groups->Groups[i].Sid), token_groups->Groups[i].Attributes});
  }
  return ERROR_SUCCESS;
}

DWORD SystemTokenApi::CreateRestricted(HANDLE token, DWORD flags, const std::vector<Sid>& deny_only,
                                       const std::vector<Sid>& restricting, ScopedHandle* result) {
  // Both vectors hold pointers into the caller's Sid vectors, which outlive this call. An empty
  // list is passed as a null pointer with a count of zero.
  std::vector<SID_AND_ATTRIBUTES> deny = ToSidAndAttributes(deny_only);
  std::vector<SID_AND_ATTRIBUTES> restrict = ToSidAndAttributes(restricting);
  HANDLE handle = nullptr;
  // No privilege is named here; dropping privileges is left to `flags`.
  if (!::CreateRestrictedToken(token, flags, static_cast<DWORD>(deny.size()), deny.empty() ? nullptr : deny.data(), 0,
                               nullptr, static_cast<DWORD>(restrict.size()),
                               restrict.empty() ? nullptr : restrict.data(), &handle)) {
    const DWORD error = ::GetLastError();
    LOG(ERROR) << "CreateRestrictedToken: " << error;
    return error;
  }
  result->Set(handle);
  return ERROR_SUCCESS;
}

// Uses SecurityImpersonation for both token types; the system test reads this level back from an
// impersonation token.
DWORD SystemTokenApi::Duplicate(HANDLE token, TokenType type, ScopedHandle* result) {
  HANDLE handle = nullptr;
  if (!::DuplicateTokenEx(token, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                          type == TokenType::kPrimary ? TokenPrimary : TokenImpersonation, &handle)) {
    const DWORD error = ::GetLastError();
    LOG(ERROR) << "DuplicateTokenEx: " << error;
    return error;
  }
  result->Set(handle);
  return ERROR_SUCCESS;
}

// Marks every privilege in the token's own list SE_PRIVILEGE_REMOVED and writes the list back. An
// empty list counts as success without any call.
DWORD SystemTokenApi::RemoveAllPrivileges(HANDLE token) {
  std::vector<uint8_t> buffer;
  DWORD error = ReadTokenInformation(token, TokenPrivileges, &buffer);
  if (error != ERROR_SUCCESS) {
    LOG(ERROR) << "GetTokenInformation(TokenPrivileges): " << error;
    return error;
  }
  auto* privileges = reinterpret_cast<TOKEN_PRIVILEGES*>(buffer.data());
  if (privileges->PrivilegeCount == 0) return ERROR_SUCCESS;
  for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) privileges->Privileges[i].Attributes = SE_PRIVILEGE_REMOVED;
  ::SetLastError(ERROR_SUCCESS);
  // Success of the call alone does not mean every privilege went: ERROR_NOT_ALL_ASSIGNED is
  // reported through the last error.
  if (!::AdjustTokenPrivileges(token, FALSE, privileges, 0, nullptr, nullptr) || ::GetLastError() != ERROR_SUCCESS) {
    error = ::GetLastError();
    LOG(ERROR) << "AdjustTokenPrivileges: " << error;
    return error;
  }
  return ERROR_SUCCESS;
}

// Reads the current default DACL, has ApplyAccessEntries build a new one from `entries`, and
// writes it back. An empty result is written as a null DACL pointer.
DWORD SystemTokenApi::UpdateDefaultDacl(HANDLE token, const std::vector<AccessEntry>& entries) {
  std::vector<uint8_t> buffer;
  DWORD error = ReadTokenInformation(token, TokenDefaultDacl, &buffer);
  if (error != ERROR_SUCCESS) {
    LOG(ERROR) << "GetTokenInformation(TokenDefaultDacl): " << error;
    return error;
  }
  std::vector<uint8_t> dacl;
  error = ApplyAccessEntries(reinterpret_cast<const TOKEN_DEFAULT_DACL*>(buffer.data())->DefaultDacl, entries, &dacl);
  if (error != ERROR_SUCCESS) return error;
  TOKEN_DEFAULT_DACL update = {dacl.empty() ? nullptr : reinterpret_cast<PACL>(dacl.data())};
  if (!::SetTokenInformation(token, TokenDefaultDacl, &update, sizeof(update))) {
    error = ::GetLastError();
    LOG(ERROR) << "SetTokenInformation(TokenDefaultDacl): " << error;
    return error;
  }
  return ERROR_SUCCESS;
}

DWORD SystemTokenApi::SetIntegrityLabel(HANDLE token, DWORD rid) {
  // Identifier authority 16 with the RID as its only sub-authority, the form of a mandatory label
  // SID. A RID of 0x1000 reads back as S-1-16-4096 in the system test.
  const Sid label = Sid::FromParts(16, {rid});
  TOKEN_MANDATORY_LABEL mandatory = {};
  mandatory.Label.Sid = label.get();
  mandatory.Label.Attributes = SE_GROUP_INTEGRITY;
  if (!::SetTokenInformation(token, TokenIntegrityLevel, &mandatory, sizeof(mandatory) + ::GetLengthSid(label.get()))) {
    const DWORD error = ::GetLastError();
    LOG(ERROR) << "SetTokenInformation(TokenIntegrityLevel): " << error;
    return error;
  }
  return ERROR_SUCCESS;
}

DWORD SystemTokenApi::CreateLowBox(HANDLE token, const Sid& package, const std::vector<Sid>& capabilities,
                                   ScopedHandle* result) {
  // Null when ResolveCreateAppContainerToken found nothing or the caller passed null; nothing is
  // attempted.
  if (!create_app_container_token_) {
    LOG(ERROR) << "CreateAppContainerToken: not available";
    return ERROR_PROC_NOT_FOUND;
  }
  std::vector<SID_AND_ATTRIBUTES> capability_list;
  // Each capability is marked enabled; the copying fake in the system test rejects any other
  // attribute.
  for (const Sid& sid : capabilities) capability_list.push_back({sid.get(), SE_GROUP_ENABLED});
  SECURITY_CAPABILITIES security = {};
  security.AppContainerSid = package.get();
  // An empty capability list goes in as a null array with a count of zero.
  security.Capabilities = capability_list.empty() ? nullptr : capability_list.data();
  security.CapabilityCount = static_cast<DWORD>(capability_list.size());
  HANDLE handle = nullptr;
  if (!create_app_container_token_(token, &security, &handle)) {
    const DWORD error = ::GetLastError();
    LOG(ERROR) << "CreateAppContainerToken: " << error;
    return error;
  }
  // Some systems answer success without making a token; nothing could run with that.
  if (!ScopedHandle::IsHandleValid(handle)) {
    LOG(ERROR) << "CreateAppContainerToken: succeeded without a token";
    return ERROR_INVALID_HANDLE;
  }
  result->Set(handle);
  return ERROR_SUCCESS;
}

DWORD SystemTokenApi::UpdateObjectDacl(HANDLE token, const std::vector<AccessEntry>& entries,
                                       std::vector<uint8_t>* dacl) {
  // `current` points inside the descriptor block, which ScopedLocalFree frees on return, so it is
  // only used within this call.
  PACL current = nullptr;
  base::win::ScopedLocalFree<PSECURITY_DESCRIPTOR> descriptor;
  DWORD error = ::GetSecurityInfo(token, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &current,
                                  nullptr, descriptor.Receive());
  if (error != ERROR_SUCCESS) {
    LOG(ERROR) << "GetSecurityInfo: " << error;
    return error;
  }
  error = ApplyAccessEntries(current, entries, dacl);
  if (error != ERROR_SUCCESS) return error;
  // The new DACL goes back through `dacl` and is also written on this token, so the caller can put
  // the same bytes on a second object.
  return SetObjectDacl(token, *dacl);
}

DWORD SystemTokenApi::SetObjectDacl(HANDLE token, const std::vector<uint8_t>& dacl) {
  // SetSecurityInfo takes a non-const PACL, so it is handed a writable copy of the caller's bytes.
  std::vector<uint8_t> copy = dacl;
  const DWORD error = ::SetSecurityInfo(token, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                        copy.empty() ? nullptr : reinterpret_cast<PACL>(copy.data()), nullptr);
  if (error != ERROR_SUCCESS) LOG(ERROR) << "SetSecurityInfo: " << error;
  return error;
}

}  // namespace sandbox
