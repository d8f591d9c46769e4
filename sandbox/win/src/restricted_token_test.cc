/*
 * Tests the token code at two depths. Most tests drive RecordingTokenApi, a TokenApi that logs
 * each call by name and returns a fixed user and FixtureGroups. It hands out event handles as
 * tokens and can fail the nth call of a given name. This checks level inputs, call order, the
 * shared random SID, lowbox arguments and error mapping without touching a real token. The
 * RestrictedTokenSystemTest group runs SystemTokenApi on the test process's own token and reads
 * the results back, using fake CreateAppContainerToken functions where lowbox behaviour is needed.
 */
#include "sandbox/win/src/restricted_token.h"

#include <aclapi.h>

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/test_process.h"

namespace sandbox {
namespace {

using base::win::ScopedHandle;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Dereferences without a check, so every literal passed here must parse as a SID.
Sid S(const wchar_t* text) { return *Sid::FromString(text); }

// Converts to strings so matchers can compare against wide-string literals.
std::vector<std::wstring> Strings(const std::vector<Sid>& sids) {
  std::vector<std::wstring> result;
  for (const Sid& sid : sids) result.push_back(sid.ToString());
  return result;
}

constexpr wchar_t kUser[] = L"S-1-5-21-1-2-3-1000";
constexpr wchar_t kLogon[] = L"S-1-5-5-0-77";
// Passed as the random SID, so expected lists can name it exactly.
constexpr wchar_t kRandom[] = L"S-1-0-11-22-33-44";

// A broker token's groups, shaped like a real one: an admin group, the groups the levels keep, a
// logon session and an integrity label (which must never be made deny-only or restricting).
std::vector<TokenGroup> FixtureGroups() {
  // Order matters: the expected lists below follow it. Index 5 is the logon session, which one
  // test erases by position, and the label is the only group with SE_GROUP_INTEGRITY.
  return {
      {S(L"S-1-5-32-544"), SE_GROUP_ENABLED | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_OWNER},
      {S(L"S-1-1-0"), SE_GROUP_ENABLED | SE_GROUP_MANDATORY},
      {S(L"S-1-5-32-545"), SE_GROUP_ENABLED | SE_GROUP_MANDATORY},
      {S(L"S-1-5-4"), SE_GROUP_ENABLED | SE_GROUP_MANDATORY},
      {S(L"S-1-5-11"), SE_GROUP_ENABLED | SE_GROUP_MANDATORY},
      {S(kLogon), SE_GROUP_ENABLED | SE_GROUP_MANDATORY | SE_GROUP_LOGON_ID},
      {S(L"S-1-16-12288"), SE_GROUP_INTEGRITY | SE_GROUP_INTEGRITY_ENABLED},
      {S(L"S-1-5-21-1-2-3-513"), SE_GROUP_ENABLED | SE_GROUP_MANDATORY},
  };
}

// Expected inputs for one level, with the random SID given and no integrity level.
struct LevelCase {
  TokenLevel level;
  std::vector<std::wstring> deny_only;
  std::vector<std::wstring> restricting;
  bool duplicate_only;
  DWORD flags;
  bool remove_privileges;
};

TEST(RestrictedTokenTest, EachLevelGivesItsDenyOnlyRestrictingAndPrivilegeInputs) {
  const std::vector<std::wstring> all_but_logon_and_label = {L"S-1-5-32-544", L"S-1-1-0",  L"S-1-5-32-545",
                                                             L"S-1-5-4",      L"S-1-5-11", L"S-1-5-21-1-2-3-513"};
  // Worked through for USER_LIMITED. Its exceptions keep S-1-5-32-545, S-1-1-0 and S-1-5-4, and
  // the logon and label are skipped, so deny-only holds the other three groups in fixture order.
  // Restricting is users, world and restricted (S-1-5-12), then the random SID from the builder,
  // then the logon SID appended by ComputeTokenInputs. SAME_ACCESS gets flags 0 but is not a
  // duplicate, because its restricting list is full.
  const std::vector<LevelCase> cases = {
      {USER_LOCKDOWN,
       {kUser, L"S-1-5-32-544", L"S-1-1-0", L"S-1-5-32-545", L"S-1-5-4", L"S-1-5-11", L"S-1-5-21-1-2-3-513"},
       {L"S-1-0-0", kRandom},
       false,
       DISABLE_MAX_PRIVILEGE,
       true},
      {USER_LIMITED,
       {L"S-1-5-32-544", L"S-1-5-11", L"S-1-5-21-1-2-3-513"},
       {L"S-1-5-32-545", L"S-1-1-0", L"S-1-5-12", kRandom, kLogon},
       false,
       DISABLE_MAX_PRIVILEGE,
       false},
      {USER_INTERACTIVE,
       {L"S-1-5-32-544", L"S-1-5-21-1-2-3-513"},
       {L"S-1-5-32-545", L"S-1-1-0", L"S-1-5-12", kRandom, kUser, kLogon},
       false,
       DISABLE_MAX_PRIVILEGE,
       false},
      {USER_RESTRICTED_NON_ADMIN,
       {L"S-1-5-32-544", L"S-1-5-21-1-2-3-513"},
       {L"S-1-5-32-545", L"S-1-1-0", L"S-1-5-4", L"S-1-5-11", L"S-1-5-12", kRandom, kUser, kLogon},
       false,
       DISABLE_MAX_PRIVILEGE,
       false},
      {USER_RESTRICTED_SAME_ACCESS,
       {},
       {kUser, L"S-1-5-32-544", L"S-1-1-0", L"S-1-5-32-545", L"S-1-5-4", L"S-1-5-11", kLogon, L"S-1-5-21-1-2-3-513"},
       false,
       0,
       false},
      {USER_UNPROTECTED, {}, {}, true, 0, false},
  };
  const Sid random = S(kRandom);
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.level);
    const auto builder = TokenBuilderForLevel(c.level, INTEGRITY_LEVEL_LAST, false, &random);
    ASSERT_TRUE(builder);
    const TokenInputs inputs = ComputeTokenInputs(*builder, S(kUser), FixtureGroups());
    EXPECT_THAT(Strings(inputs.deny_only), ElementsAreArray(c.deny_only));
    EXPECT_THAT(Strings(inputs.restricting), ElementsAreArray(c.restricting));
    EXPECT_EQ(inputs.duplicate_only, c.duplicate_only);
    EXPECT_EQ(inputs.create_flags, c.flags);
    EXPECT_EQ(inputs.remove_remaining_privileges, c.remove_privileges);
    EXPECT_FALSE(inputs.integrity_rid);
  }
  // USER_LAST has no builder.
  EXPECT_FALSE(TokenBuilderForLevel(USER_LAST, INTEGRITY_LEVEL_LAST, false, nullptr));
}

TEST(RestrictedTokenTest, WithoutRandomSidLockdownRestrictsToTheNullSidAlone) {
  // Without a random SID, nothing follows the null SID.
  const auto builder = TokenBuilderForLevel(USER_LOCKDOWN, INTEGRITY_LEVEL_LAST, false, nullptr);
  const TokenInputs inputs = ComputeTokenInputs(*builder, S(kUser), FixtureGroups());
  EXPECT_THAT(Strings(inputs.restricting), ElementsAre(L"S-1-0-0"));
}

TEST(RestrictedTokenTest, DefaultDaclEntriesFollowTheLockdownChoiceAndTheRandomSid) {
  const Sid random = S(kRandom);
  const Sid user = S(kUser);
  // Not locked down, so the order is: the restricted grant, the builder's random-SID and
  // owner-rights entries, then the user's grant.
  const auto open = *TokenBuilderForLevel(USER_LIMITED, INTEGRITY_LEVEL_LAST, false, &random);
  EXPECT_THAT(ComputeTokenInputs(open, user, FixtureGroups()).default_dacl,
              ElementsAre(AccessEntry{S(L"S-1-5-12"), AccessMode::kGrant, GENERIC_ALL, NO_INHERITANCE},
                          AccessEntry{random, AccessMode::kGrant, GENERIC_ALL, NO_INHERITANCE},
                          AccessEntry{S(L"S-1-3-4"), AccessMode::kGrant, READ_CONTROL, NO_INHERITANCE},
                          AccessEntry{user, AccessMode::kGrant, GENERIC_ALL, NO_INHERITANCE}));

  // Locked down with no random SID, so only the logon revoke and the user's grant remain.
  const auto locked = *TokenBuilderForLevel(USER_LIMITED, INTEGRITY_LEVEL_LAST, true, nullptr);
  EXPECT_THAT(ComputeTokenInputs(locked, user, FixtureGroups()).default_dacl,
              ElementsAre(AccessEntry{S(kLogon), AccessMode::kRevoke, 0, NO_INHERITANCE},
                          AccessEntry{user, AccessMode::kGrant, GENERIC_ALL, NO_INHERITANCE}));

  // A token without a logon session is accepted: nothing to revoke, nothing to restrict to.
  std::vector<TokenGroup> no_logon = FixtureGroups();
  // Removes the logon group, which sits at index 5 in FixtureGroups.
  no_logon.erase(no_logon.begin() + 5);
  const TokenInputs inputs = ComputeTokenInputs(locked, user, no_logon);
  EXPECT_THAT(inputs.default_dacl, ElementsAre(AccessEntry{user, AccessMode::kGrant, GENERIC_ALL, NO_INHERITANCE}));
  // Without a logon SID, and with no random SID, restricting is just the level's three fixed SIDs.
  EXPECT_THAT(Strings(inputs.restricting), ElementsAre(L"S-1-5-32-545", L"S-1-1-0", L"S-1-5-12"));
}

TEST(RestrictedTokenTest, IntegrityLevelsMapToTheirLabelRids) {
  // Follows IntegrityLevelRid, including the two values that sit 0x800 below their neighbours.
  const std::vector<std::pair<IntegrityLevel, DWORD>> table = {
      {INTEGRITY_LEVEL_SYSTEM, 0x4000},     {INTEGRITY_LEVEL_HIGH, 0x3000}, {INTEGRITY_LEVEL_MEDIUM, 0x2000},
      {INTEGRITY_LEVEL_MEDIUM_LOW, 0x1800}, {INTEGRITY_LEVEL_LOW, 0x1000},  {INTEGRITY_LEVEL_BELOW_LOW, 0x800},
      {INTEGRITY_LEVEL_UNTRUSTED, 0}};
  for (const auto& [level, rid] : table) EXPECT_EQ(IntegrityLevelRid(level), rid) << level;
  EXPECT_FALSE(IntegrityLevelRid(INTEGRITY_LEVEL_LAST));
}

// Records every call; tokens are events so that their owners can close them.
class RecordingTokenApi : public TokenApi {
 public:
  // Arguments of one CreateRestricted call, so tests can inspect each token's lists separately.
  struct Restricted {
    DWORD flags;
    std::vector<Sid> deny_only, restricting;
  };

  // Tokens come from Make, so a forced failure leaves the output handle unset.
  DWORD OpenProcessToken(ScopedHandle* token) override { return Make("open", token); }
  DWORD ReadUserAndGroups(HANDLE, Sid* user, std::vector<TokenGroup>* groups) override {
    calls.push_back("read");
    *user = S(kUser);
    *groups = FixtureGroups();
    return ERROR_SUCCESS;
  }
  DWORD CreateRestricted(HANDLE, DWORD flags, const std::vector<Sid>& deny_only, const std::vector<Sid>& restricting,
                         ScopedHandle* result) override {
    restricted.push_back({flags, deny_only, restricting});
    return Make("restrict", result);
  }
  // The name includes the type, so call sequences show which duplicate ran.
  DWORD Duplicate(HANDLE, TokenType type, ScopedHandle* result) override {
    return Make(type == TokenType::kPrimary ? "duplicate-primary" : "duplicate-impersonation", result);
  }
  DWORD RemoveAllPrivileges(HANDLE) override { return Call("remove-privileges"); }
  DWORD UpdateDefaultDacl(HANDLE, const std::vector<AccessEntry>& entries) override {
    default_dacls.push_back(entries);
    return Call("default-dacl");
  }
  // The RID is part of the name; INTEGRITY_LEVEL_LOW records label-4096.
  DWORD SetIntegrityLabel(HANDLE, DWORD rid) override { return Call("label-" + std::to_string(rid)); }
  DWORD CreateLowBox(HANDLE, const Sid& package, const std::vector<Sid>& capabilities, ScopedHandle* result) override {
    lowbox_capabilities.push_back(Strings(capabilities));
    lowbox_packages.push_back(package.ToString());
    return Make("lowbox", result);
  }
  DWORD UpdateObjectDacl(HANDLE, const std::vector<AccessEntry>& entries, std::vector<uint8_t>* dacl) override {
    // Keeps the entries and returns a fixed three-byte DACL, so a test can check that exactly
    // those bytes reach SetObjectDacl.
    object_entries = entries;
    *dacl = {1, 2, 3};
    return Call("object-dacl");
  }
  DWORD SetObjectDacl(HANDLE, const std::vector<uint8_t>& dacl) override {
    set_object_dacl = dacl;
    return Call("set-object-dacl");
  }

  // The `n`th call (0-based) named `name` fails with `error`.
  void FailAt(std::string name, int n, DWORD error) {
    fail_name = std::move(name);
    fail_index = n;
    fail_error = error;
  }

  std::vector<std::string> calls;
  std::vector<Restricted> restricted;
  std::vector<std::vector<AccessEntry>> default_dacls;
  std::vector<std::vector<std::wstring>> lowbox_capabilities;
  std::vector<std::wstring> lowbox_packages;
  std::vector<AccessEntry> object_entries;
  std::vector<uint8_t> set_object_dacl;

 private:
  // fail_index only counts down on calls with the matching name, so FailAt(name, 1, ...) lets the
  // first such call succeed and fails the second, after which it is negative and never fails
  // again. Before FailAt it is -1, so the check never hits zero.
  DWORD Call(const std::string& name) {
    calls.push_back(name);
    if (name == fail_name && fail_index-- == 0) return fail_error;
    return ERROR_SUCCESS;
  }
  // Tokens are real event handles, so ScopedHandle can close them. No handle is set on failure.
  DWORD Make(const std::string& name, ScopedHandle* result) {
    const DWORD error = Call(name);
    if (error == ERROR_SUCCESS) result->Set(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    return error;
  }
  std::string fail_name;
  int fail_index = -1;
  DWORD fail_error = ERROR_SUCCESS;
};

TEST(RestrictedTokenTest, TokenStepsRunInOrderThroughTheSeam) {
  struct Case {
    TokenLevel level;
    IntegrityLevel integrity;
    TokenType type;
    std::vector<std::string> calls;
  };
  // LOCKDOWN removes leftover privileges, LOW records label-4096, and the impersonation duplicate
  // comes last. UNPROTECTED duplicates a primary token instead of restricting, and
  // INTEGRITY_LEVEL_LAST skips the label.
  const std::vector<Case> cases = {
      {USER_LOCKDOWN,
       INTEGRITY_LEVEL_LOW,
       TokenType::kImpersonation,
       {"open", "read", "restrict", "remove-privileges", "default-dacl", "label-4096", "duplicate-impersonation"}},
      {USER_LIMITED,
       INTEGRITY_LEVEL_UNTRUSTED,
       TokenType::kPrimary,
       {"open", "read", "restrict", "default-dacl", "label-0"}},
      {USER_UNPROTECTED,
       INTEGRITY_LEVEL_LAST,
       TokenType::kPrimary,
       {"open", "read", "duplicate-primary", "default-dacl"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    RecordingTokenApi api;
    ScopedHandle token;
    EXPECT_EQ(CreateRestrictedTokenForLevel(&api, c.level, c.integrity, c.type, false, nullptr, &token), ERROR_SUCCESS);
    EXPECT_TRUE(token.is_valid());
    EXPECT_THAT(api.calls, ElementsAreArray(c.calls));
  }
}

TEST(RestrictedTokenTest, AFailingStepFailsTheTokenAndLeavesNoHandle) {
  // Fails each step in turn. The error must come back unchanged and the output must stay empty.
  for (const char* step :
       {"open", "restrict", "remove-privileges", "default-dacl", "label-4096", "duplicate-impersonation"}) {
    SCOPED_TRACE(step);
    RecordingTokenApi api;
    api.FailAt(step, 0, ERROR_ACCESS_DENIED);
    ScopedHandle token;
    EXPECT_EQ(CreateRestrictedTokenForLevel(&api, USER_LOCKDOWN, INTEGRITY_LEVEL_LOW, TokenType::kImpersonation, false,
                                            nullptr, &token),
              static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(token.is_valid());
  }
  RecordingTokenApi api;
  ScopedHandle token;
  // An unknown level is rejected before any call is made.
  EXPECT_EQ(
      CreateRestrictedTokenForLevel(&api, USER_LAST, INTEGRITY_LEVEL_LAST, TokenType::kPrimary, false, nullptr, &token),
      static_cast<DWORD>(ERROR_BAD_ARGUMENTS));
  EXPECT_THAT(api.calls, IsEmpty());
}

TEST(RestrictedTokenTest, BothSpawnTokensShareOneRandomSid_CheckedThroughTheSeamBecauseWineDropsRestrictingSids) {
  RecordingTokenApi api;
  SpawnTokenOptions options;
  options.lockdown_level = USER_LOCKDOWN;
  options.initial_level = USER_LIMITED;
  options.add_restricting_random_sid = true;
  SpawnTokens tokens;
  DWORD error = 0;
  ASSERT_EQ(CreateSpawnTokens(&api, options, &tokens, &error), SBOX_ALL_OK);
  EXPECT_TRUE(tokens.lockdown.is_valid());
  EXPECT_TRUE(tokens.initial.is_valid());
  ASSERT_EQ(api.restricted.size(), 2u);
  // USER_LOCKDOWN puts the random SID last in its restricting list, so the first call's last SID
  // is the generated one.
  const Sid random = api.restricted[0].restricting.back();
  // rfind starting at position 0 can only match at the start, so this checks the prefix.
  EXPECT_EQ(random.ToString().rfind(L"S-1-0-", 0), 0u);
  EXPECT_NE(random, Sid::FromKnown(WellKnownSid::kNull));
  EXPECT_THAT(api.restricted[1].restricting, ::testing::Contains(random));
  ASSERT_EQ(api.default_dacls.size(), 2u);
  for (const auto& dacl : api.default_dacls) {
    EXPECT_THAT(dacl, ::testing::Contains(AccessEntry{random, AccessMode::kGrant, GENERIC_ALL, NO_INHERITANCE}));
  }
  // The initial token is made last and ends with its impersonation duplicate.
  EXPECT_EQ(api.calls.back(), "duplicate-impersonation");
}

TEST(RestrictedTokenTest, SpawnTokenFailuresMapToTheirResults) {
  const LowBoxIdentity lowbox = {S(L"S-1-15-2-1-2-3-4-5-6-7"), {S(L"S-1-15-3-1")}, {S(L"S-1-15-3-2")}};
  struct Case {
    const char* step;
    int index;
    SandboxResult result;
  };
  // With lowbox set, restrict and lowbox each run twice, first for the lockdown token and then for
  // the initial token, so index 1 targets the initial token's step.
  const std::vector<Case> cases = {
      {"restrict", 0, SBOX_ERROR_CANNOT_CREATE_RESTRICTED_TOKEN},
      {"lowbox", 0, SBOX_ERROR_CANNOT_CREATE_LOWBOX_TOKEN},
      {"object-dacl", 0, SBOX_ERROR_CANNOT_MODIFY_LOWBOX_TOKEN_DACL},
      {"restrict", 1, SBOX_ERROR_CANNOT_CREATE_RESTRICTED_IMP_TOKEN},
      {"lowbox", 1, SBOX_ERROR_CANNOT_CREATE_LOWBOX_IMPERSONATION_TOKEN},
      {"set-object-dacl", 0, SBOX_ERROR_CANNOT_CREATE_LOWBOX_IMPERSONATION_TOKEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " " + std::to_string(c.index));
    RecordingTokenApi api;
    api.FailAt(c.step, c.index, ERROR_INVALID_HANDLE);
    SpawnTokenOptions options;
    options.lowbox = &lowbox;
    SpawnTokens tokens;
    DWORD error = 0;
    EXPECT_EQ(CreateSpawnTokens(&api, options, &tokens, &error), c.result);
    // The failing call's own error is passed out, whichever result code it maps to.
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(tokens.lockdown.is_valid());
    EXPECT_FALSE(tokens.initial.is_valid());
  }
}

TEST(RestrictedTokenTest, LowBoxTokensCarryPackageCapabilitiesAndOneDacl_CheckedThroughTheSeamBecauseWineHasNoLowBox) {
  const LowBoxIdentity lowbox = {S(L"S-1-15-2-1-2-3-4-5-6-7"), {S(L"S-1-15-3-1")}, {S(L"S-1-15-3-2")}};
  RecordingTokenApi api;
  SpawnTokenOptions options;
  options.lowbox = &lowbox;
  SpawnTokens tokens;
  DWORD error = 0;
  ASSERT_EQ(CreateSpawnTokens(&api, options, &tokens, &error), SBOX_ALL_OK);
  // Both calls use the same package. The process capabilities go to the first call and the
  // impersonation capabilities to the second.
  EXPECT_THAT(api.lowbox_packages, ElementsAre(L"S-1-15-2-1-2-3-4-5-6-7", L"S-1-15-2-1-2-3-4-5-6-7"));
  EXPECT_THAT(api.lowbox_capabilities, ElementsAre(ElementsAre(L"S-1-15-3-1"), ElementsAre(L"S-1-15-3-2")));
  // The object DACL revokes the package and grants every app container, written here as
  // S-1-15-2-1.
  EXPECT_THAT(api.object_entries,
              ElementsAre(AccessEntry{lowbox.package_sid, AccessMode::kRevoke, 0, NO_INHERITANCE},
                          AccessEntry{S(L"S-1-15-2-1"), AccessMode::kGrant, TOKEN_ALL_ACCESS, NO_INHERITANCE}));
  // The bytes from UpdateObjectDacl reach SetObjectDacl unchanged.
  EXPECT_THAT(api.set_object_dacl, ElementsAre(1, 2, 3));
  // The impersonation lowbox token is duplicated after creation, before its DACL is written.
  const std::vector<std::string> tail(api.calls.end() - 3, api.calls.end());
  EXPECT_THAT(tail, ElementsAre("lowbox", "duplicate-impersonation", "set-object-dacl"));
}

// --- the real calls, under whatever system runs the test ---

std::vector<uint8_t> Read(HANDLE token, TOKEN_INFORMATION_CLASS info_class) {
  // Reads one class and records a test failure if the read does not succeed.
  std::vector<uint8_t> buffer;
  EXPECT_EQ(ReadTokenInformation(token, info_class, &buffer), ERROR_SUCCESS);
  return buffer;
}

TEST(RestrictedTokenSystemTest, LockdownTokenHasOnlyDenyOnlyGroupsNoPrivilegesAndItsDefaultDacl) {
  SystemTokenApi api;
  const Sid random = Sid::GenerateRandom();
  ScopedHandle token;
  ASSERT_EQ(CreateRestrictedTokenForLevel(&api, USER_LOCKDOWN, INTEGRITY_LEVEL_LAST, TokenType::kPrimary, false,
                                          &random, &token),
            ERROR_SUCCESS);
  const auto groups_buffer = Read(token.get(), TokenGroups);
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(groups_buffer.data());
  ASSERT_GT(groups->GroupCount, 0u);
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    const DWORD attributes = groups->Groups[i].Attributes;
    // ComputeTokenInputs never makes the logon session or the label deny-only, so both are skipped
    // here.
    if ((attributes & SE_GROUP_LOGON_ID) == SE_GROUP_LOGON_ID || (attributes & SE_GROUP_INTEGRITY)) continue;
    EXPECT_TRUE(attributes & SE_GROUP_USE_FOR_DENY_ONLY) << Sid::FromPsid(groups->Groups[i].Sid).ToString();
  }
  const auto privileges = Read(token.get(), TokenPrivileges);
  // DISABLE_MAX_PRIVILEGE followed by RemoveAllPrivileges leaves no privileges.
  EXPECT_EQ(reinterpret_cast<const TOKEN_PRIVILEGES*>(privileges.data())->PrivilegeCount, 0u);
  const auto type = Read(token.get(), ::TokenType);
  EXPECT_EQ(*reinterpret_cast<const TOKEN_TYPE*>(type.data()), TokenPrimary);

  // The default DACL now grants everything to the random SID, the user and restricted code.
  const auto dacl_buffer = Read(token.get(), TokenDefaultDacl);
  const ACL* dacl = reinterpret_cast<const TOKEN_DEFAULT_DACL*>(dacl_buffer.data())->DefaultDacl;
  ASSERT_NE(dacl, nullptr);
  const auto user_buffer = Read(token.get(), TokenUser);
  const Sid user = Sid::FromPsid(reinterpret_cast<const TOKEN_USER*>(user_buffer.data())->User.Sid);
  std::vector<std::wstring> granted_all;
  // Collects the SIDs of allow entries whose mask includes GENERIC_ALL.
  for (WORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(const_cast<ACL*>(dacl), i, &ace));
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && (allowed->Mask & GENERIC_ALL)) {
      granted_all.push_back(Sid::FromPsid(&allowed->SidStart).ToString());
    }
  }
  // Checked as a superset, since the DACL may hold other entries as well.
  EXPECT_THAT(granted_all, ::testing::IsSupersetOf({random.ToString(), user.ToString(), std::wstring(L"S-1-5-12")}));
}

TEST(RestrictedTokenSystemTest, LimitedImpersonationTokenKeepsUsersEveryoneAndInteractiveEnabled) {
  SystemTokenApi api;
  ScopedHandle token;
  ASSERT_EQ(CreateRestrictedTokenForLevel(&api, USER_LIMITED, INTEGRITY_LEVEL_LAST, TokenType::kImpersonation, false,
                                          nullptr, &token),
            ERROR_SUCCESS);
  const auto groups_buffer = Read(token.get(), TokenGroups);
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(groups_buffer.data());
  // USER_LIMITED's exceptions; every other ordinary group must be deny-only.
  const std::vector<std::wstring> kept = {L"S-1-5-32-545", L"S-1-1-0", L"S-1-5-4"};
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    const DWORD attributes = groups->Groups[i].Attributes;
    const std::wstring sid = Sid::FromPsid(groups->Groups[i].Sid).ToString();
    if ((attributes & SE_GROUP_LOGON_ID) == SE_GROUP_LOGON_ID || (attributes & SE_GROUP_INTEGRITY)) continue;
    const bool is_kept = std::find(kept.begin(), kept.end(), sid) != kept.end();
    EXPECT_EQ((attributes & SE_GROUP_USE_FOR_DENY_ONLY) != 0, !is_kept) << sid;
  }
  const auto type = Read(token.get(), ::TokenType);
  EXPECT_EQ(*reinterpret_cast<const TOKEN_TYPE*>(type.data()), TokenImpersonation);
  const auto level = Read(token.get(), TokenImpersonationLevel);
  // SystemTokenApi::Duplicate always asks for SecurityImpersonation.
  EXPECT_EQ(*reinterpret_cast<const SECURITY_IMPERSONATION_LEVEL*>(level.data()), SecurityImpersonation);
}

TEST(RestrictedTokenSystemTest, LabelIsSetOnTheTokenWhereTheSystemKeepsIt) {
  SystemTokenApi api;
  ScopedHandle token;
  ASSERT_EQ(CreateRestrictedTokenForLevel(&api, USER_LIMITED, INTEGRITY_LEVEL_LOW, TokenType::kPrimary, false, nullptr,
                                          &token),
            ERROR_SUCCESS);
  // INTEGRITY_LEVEL_LOW maps to RID 0x1000, which reads back as S-1-16-4096 where the label is
  // kept.
  const auto label = Read(token.get(), TokenIntegrityLevel);
  const std::wstring sid =
      Sid::FromPsid(reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(label.data())->Label.Sid).ToString();
  // Wine accepts the label and keeps its fixed High level.
  EXPECT_EQ(sid, testing_support::RunningUnderWine() ? L"S-1-16-12288" : L"S-1-16-4096");
}

// Reports success without a token, the case CreateLowBox turns into ERROR_INVALID_HANDLE.
BOOL WINAPI NullTokenCreateAppContainerToken(HANDLE, SECURITY_CAPABILITIES*, HANDLE* result) {
  *result = nullptr;
  return TRUE;
}

// Lets the callback report what it saw, since its function type has no context argument. It is set
// only while the real-calls lowbox test runs.
std::vector<std::wstring>* g_seen_capabilities = nullptr;

// Checks the block it is handed and answers with a copy of the token, as a lowbox token would be.
BOOL WINAPI CopyingCreateAppContainerToken(HANDLE token, SECURITY_CAPABILITIES* capabilities, HANDLE* result) {
  g_seen_capabilities->push_back(Sid::FromPsid(capabilities->AppContainerSid).ToString());
  for (DWORD i = 0; i < capabilities->CapabilityCount; ++i) {
    if (capabilities->Capabilities[i].Attributes != SE_GROUP_ENABLED) return FALSE;
    g_seen_capabilities->push_back(Sid::FromPsid(capabilities->Capabilities[i].Sid).ToString());
  }
  // Rejects a non-null array with a zero count, which enforces CreateLowBox's rule of null for an
  // empty list.
  if (capabilities->CapabilityCount == 0 && capabilities->Capabilities != nullptr) return FALSE;
  // A plain primary copy lets the rest of CreateSpawnTokens run the real DACL calls on a real
  // token.
  return ::DuplicateTokenEx(token, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary, result);
}

TEST(RestrictedTokenSystemTest, LowBoxCreationFailsWithoutTheFunctionOrWithoutAToken) {
  const LowBoxIdentity lowbox = {S(L"S-1-15-2-1-2-3-4-5-6-7"), {}, {}};
  SpawnTokenOptions options;
  options.lowbox = &lowbox;
  // A null function fails with ERROR_PROC_NOT_FOUND before any call is made. The null-token fake
  // fails with ERROR_INVALID_HANDLE.
  for (CreateAppContainerTokenFunction function :
       {static_cast<CreateAppContainerTokenFunction>(nullptr), &NullTokenCreateAppContainerToken}) {
    SystemTokenApi api(function);
    SpawnTokens tokens;
    DWORD error = 0;
    EXPECT_EQ(CreateSpawnTokens(&api, options, &tokens, &error), SBOX_ERROR_CANNOT_CREATE_LOWBOX_TOKEN);
    EXPECT_EQ(error, function ? static_cast<DWORD>(ERROR_INVALID_HANDLE) : static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    EXPECT_FALSE(tokens.lockdown.is_valid());
  }
}

TEST(RestrictedTokenSystemTest, RealLookupOfTheLowBoxFunctionNeverImportsIt) {
  // Wine has no such export; Windows 8 and later have. Either way the answer comes without a
  // load-time import, so this test program starts at all.
  const CreateAppContainerTokenFunction function = ResolveCreateAppContainerToken();
  HMODULE kernelbase = ::GetModuleHandleW(L"kernelbase.dll");
  // Must equal a direct lookup, which is null when the module or the export is missing.
  EXPECT_EQ(reinterpret_cast<void*>(function),
            kernelbase ? reinterpret_cast<void*>(::GetProcAddress(kernelbase, "CreateAppContainerToken")) : nullptr);
}

TEST(RestrictedTokenSystemTest, LowBoxTokensGetTheirDaclThroughTheRealCalls) {
  std::vector<std::wstring> seen;
  g_seen_capabilities = &seen;
  const LowBoxIdentity lowbox = {S(L"S-1-15-2-1-2-3-4-5-6-7"), {S(L"S-1-15-3-1"), S(L"S-1-15-3-12")}, {}};
  SpawnTokenOptions options;
  options.lowbox = &lowbox;
  SystemTokenApi api(&CopyingCreateAppContainerToken);
  SpawnTokens tokens;
  DWORD error = 0;
  ASSERT_EQ(CreateSpawnTokens(&api, options, &tokens, &error), SBOX_ALL_OK) << error;
  // Cleared right after use, so the global never points at a local that has gone out of scope.
  g_seen_capabilities = nullptr;
  // The primary lowbox call records the package and both capabilities. The impersonation call
  // records only the package, because its capability list is empty.
  EXPECT_THAT(seen, ElementsAre(L"S-1-15-2-1-2-3-4-5-6-7", L"S-1-15-3-1", L"S-1-15-3-12", L"S-1-15-2-1-2-3-4-5-6-7"));
  EXPECT_TRUE(tokens.lockdown.is_valid());
  EXPECT_TRUE(tokens.initial.is_valid());
  const auto type = Read(tokens.initial.get(), ::TokenType);
  EXPECT_EQ(*reinterpret_cast<const TOKEN_TYPE*>(type.data()), TokenImpersonation);
}

}  // namespace
}  // namespace sandbox
