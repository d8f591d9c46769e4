#ifndef SANDBOX_WIN_SRC_RESTRICTED_TOKEN_H_
#define SANDBOX_WIN_SRC_RESTRICTED_TOKEN_H_

// The restricted tokens a child runs with: one primary token for the process and one
// impersonation token for its main thread, each built from the broker's own token for a level,
// and their lowbox variants for app containers.

#include <windows.h>

#include <optional>
#include <vector>

#include "base/win/scoped_handle.h"
#include "sandbox/win/src/acl.h"
#include "sandbox/win/src/sandbox_types.h"
#include "sandbox/win/src/sid.h"

namespace sandbox {

enum class TokenType { kPrimary, kImpersonation };

// Reads a token information class of variable size into `buffer`; the system error on failure.
DWORD ReadTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS info_class, std::vector<uint8_t>* buffer);

// The label RID of `level`; nothing for INTEGRITY_LEVEL_LAST (no label).
std::optional<DWORD> IntegrityLevelRid(IntegrityLevel level);

// What one token is made of, before the broker's own token is looked at.
struct TokenBuilder {
  std::vector<Sid> restricting_sids;
  std::vector<Sid> deny_only_sids;
  // Groups kept enabled when every group becomes deny-only.
  std::vector<Sid> exceptions;
  // Added to the default DACL after the level's own entries.
  std::vector<AccessEntry> default_dacl_entries;
  std::optional<DWORD> integrity_rid;
  bool user_deny_only = false;
  bool all_groups_deny_only = false;
  bool restrict_to_user = false;
  bool restrict_to_logon_session = false;
  bool restrict_to_all_groups = false;
  // The token is created with DISABLE_MAX_PRIVILEGE.
  bool delete_privileges = false;
  bool remove_remaining_privileges = false;
  bool lockdown_default_dacl = false;
};

// The builder for `level`; nothing for USER_LAST or any unknown level.
std::optional<TokenBuilder> TokenBuilderForLevel(TokenLevel level, IntegrityLevel integrity, bool lockdown_default_dacl,
                                                 const Sid* random_sid);

struct TokenGroup {
  Sid sid;
  DWORD attributes = 0;
};

// The arguments of the system calls that make the token, worked out from a builder and the
// broker's user and groups.
struct TokenInputs {
  std::vector<Sid> deny_only;
  std::vector<Sid> restricting;
  // A plain duplicate: nothing to restrict and no privilege to drop.
  bool duplicate_only = false;
  DWORD create_flags = 0;
  bool remove_remaining_privileges = false;
  // Applied in order to the token's default DACL.
  std::vector<AccessEntry> default_dacl;
  std::optional<DWORD> integrity_rid;
};

TokenInputs ComputeTokenInputs(const TokenBuilder& builder, const Sid& user, const std::vector<TokenGroup>& groups);

// The system calls of token creation, so that what Wine ignores (restricting SIDs, privilege
// flags, labels, lowbox tokens) can be checked on the inputs. Each returns a system error
// (ERROR_SUCCESS on success).
class TokenApi {
 public:
  virtual ~TokenApi() = default;
  virtual DWORD OpenProcessToken(base::win::ScopedHandle* token) = 0;
  virtual DWORD ReadUserAndGroups(HANDLE token, Sid* user, std::vector<TokenGroup>* groups) = 0;
  virtual DWORD CreateRestricted(HANDLE token, DWORD flags, const std::vector<Sid>& deny_only,
                                 const std::vector<Sid>& restricting, base::win::ScopedHandle* result) = 0;
  virtual DWORD Duplicate(HANDLE token, TokenType type, base::win::ScopedHandle* result) = 0;
  // Removes every privilege left in the token.
  virtual DWORD RemoveAllPrivileges(HANDLE token) = 0;
  // Applies `entries` to the token's default DACL and writes it back.
  virtual DWORD UpdateDefaultDacl(HANDLE token, const std::vector<AccessEntry>& entries) = 0;
  virtual DWORD SetIntegrityLabel(HANDLE token, DWORD rid) = 0;
  // A lowbox token from `token` (TOKEN_ALL_ACCESS). A call that reports success without a
  // token is a failure.
  virtual DWORD CreateLowBox(HANDLE token, const Sid& package, const std::vector<Sid>& capabilities,
                             base::win::ScopedHandle* result) = 0;
  // Applies `entries` to the DACL of the token object itself and writes it back; the new DACL
  // goes to `dacl`.
  virtual DWORD UpdateObjectDacl(HANDLE token, const std::vector<AccessEntry>& entries, std::vector<uint8_t>* dacl) = 0;
  virtual DWORD SetObjectDacl(HANDLE token, const std::vector<uint8_t>& dacl) = 0;
};

using CreateAppContainerTokenFunction = BOOL(WINAPI*)(HANDLE token, SECURITY_CAPABILITIES* capabilities,
                                                      HANDLE* result);

// `CreateAppContainerToken` of kernelbase.dll, looked up once at run time and never imported (a
// static import of an app container function ends the process on systems without it); null
// when the system has none.
CreateAppContainerTokenFunction ResolveCreateAppContainerToken();

// The system's own calls; lowbox tokens through `create_app_container_token` (null: the step
// fails with ERROR_PROC_NOT_FOUND).
class SystemTokenApi : public TokenApi {
 public:
  explicit SystemTokenApi(CreateAppContainerTokenFunction create_app_container_token = ResolveCreateAppContainerToken())
      : create_app_container_token_(create_app_container_token) {}

  DWORD OpenProcessToken(base::win::ScopedHandle* token) override;
  DWORD ReadUserAndGroups(HANDLE token, Sid* user, std::vector<TokenGroup>* groups) override;
  DWORD CreateRestricted(HANDLE token, DWORD flags, const std::vector<Sid>& deny_only,
                         const std::vector<Sid>& restricting, base::win::ScopedHandle* result) override;
  DWORD Duplicate(HANDLE token, TokenType type, base::win::ScopedHandle* result) override;
  DWORD RemoveAllPrivileges(HANDLE token) override;
  DWORD UpdateDefaultDacl(HANDLE token, const std::vector<AccessEntry>& entries) override;
  DWORD SetIntegrityLabel(HANDLE token, DWORD rid) override;
  DWORD CreateLowBox(HANDLE token, const Sid& package, const std::vector<Sid>& capabilities,
                     base::win::ScopedHandle* result) override;
  DWORD UpdateObjectDacl(HANDLE token, const std::vector<AccessEntry>& entries, std::vector<uint8_t>* dacl) override;
  DWORD SetObjectDacl(HANDLE token, const std::vector<uint8_t>& dacl) override;

 private:
  CreateAppContainerTokenFunction create_app_container_token_;
};

// A restricted token of `level` made from the broker's own process token.
DWORD CreateRestrictedTokenForLevel(TokenApi* api, TokenLevel level, IntegrityLevel integrity, TokenType type,
                                    bool lockdown_default_dacl, const Sid* random_sid, base::win::ScopedHandle* token);

// The app container a lowbox child runs in: its package SID and the capabilities of the
// process and of the main thread's initial token.
struct LowBoxIdentity {
  Sid package_sid;
  std::vector<Sid> capabilities;
  std::vector<Sid> impersonation_capabilities;
};

struct SpawnTokenOptions {
  TokenLevel lockdown_level = USER_LOCKDOWN;
  TokenLevel initial_level = USER_LOCKDOWN;
  IntegrityLevel integrity = INTEGRITY_LEVEL_LAST;
  bool lockdown_default_dacl = false;
  bool add_restricting_random_sid = false;
  // Set for a lowbox app container.
  const LowBoxIdentity* lowbox = nullptr;
};

struct SpawnTokens {
  base::win::ScopedHandle lockdown;  // primary
  base::win::ScopedHandle initial;   // impersonation
};

// The two tokens of one spawn. On failure nothing is left in `tokens` and `win32_error` holds the
// failing call's error.
SandboxResult CreateSpawnTokens(TokenApi* api, const SpawnTokenOptions& options, SpawnTokens* tokens,
                                DWORD* win32_error);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_RESTRICTED_TOKEN_H_
