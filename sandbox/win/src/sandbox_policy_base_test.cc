/*
 * Tests PolicyConfig's setters, the rules each adds per IPC tag and how the compiled table then
 * answers calls, followed by SandboxPolicy's per-launch state. RuleCounts and StringOf inspect the
 * uncompiled rule set, so they are used before Freeze; EvaluateFileCall and EvaluateTable read the
 * compiled table, so they need Freeze first. ScopedBuildNumberForTesting decides which system
 * build the config believes it runs on, and an inner scope overrides an outer one until it ends.
 * Most cases build a fresh PolicyConfig so rules and settings from one case cannot leak into the
 * next.
 */
#include "sandbox/win/src/sandbox_policy_base.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/win/module_path.h"
#include "base/win/scoped_handle.h"
#include "base/win/windows_version.h"
#include "testing/temp_dir.h"

namespace sandbox {
namespace {

using base::win::ScopedBuildNumberForTesting;

// Rules of a config's set, counted per tag.
std::map<IpcTag, int> RuleCounts(const PolicyConfig& config) {
  std::map<IpcTag, int> counts;
  // A null rule set, before the first rule or after Freeze, yields an empty map, which is what the
  // refused cases compare against.
  if (config.rule_set()) {
    for (const auto& [tag, rule] : config.rule_set()->rules) ++counts[tag];
  }
  return counts;
}

// The text of the string match opcode `index` of `rule`.
std::wstring StringOf(const RuleBuilder& rule, size_t index) {
  const RuleOpcode* op = rule.opcode(index);
  if (!op || op->id != static_cast<uint16_t>(OpcodeId::kWideStringMatch)) return L"<no string>";
  // arguments[0] is the byte offset from the opcode to its text and arguments[1] the length in
  // characters, so the text is not expected to be null-terminated.
  const auto* text = reinterpret_cast<const wchar_t*>(reinterpret_cast<const uint8_t*>(op) + op->arguments[0]);
  return std::wstring(text, op->arguments[1]);
}

// open_only is 1 for a call that only opens what exists and 0 for one that may create, matching
// what the broker's create handler derives from the disposition.
struct FileCall {
  std::wstring name;
  uint32_t access;
  uint32_t open_only;
};

// The name goes in as a pointer to a local pointer, as the broker's own file check does; the
// config must be frozen, since policy_table is dereferenced, and any match must ask the broker
// rather than fake a result.
PolicyResult EvaluateFileCall(const PolicyConfig& config, IpcTag tag, const FileCall& call) {
  const wchar_t* name = call.name.c_str();
  ParamSet params;
  params.count = 3;
  params.entries[kFileName] = {ArgType::kWString, &name};
  params.entries[kFileAccess] = {ArgType::kUint32, &call.access};
  params.entries[kFileOpenOnly] = {ArgType::kUint32, &call.open_only};
  const EvalOutcome outcome = EvaluateTable(config.policy_table()->bytes(), tag, params);
  if (outcome.result == POLICY_MATCH) {
    EXPECT_EQ(outcome.action, ASK_BROKER);
  }
  return outcome.result;
}

TEST(PolicyConfigTest, SetterResults) {
  PolicyConfig config;
  EXPECT_EQ(config.SetTokenLevels(USER_LIMITED, USER_LOCKDOWN), SBOX_ALL_OK);
  // The reversed pair is refused and leaves the first pair in place, as the next two checks show.
  EXPECT_EQ(config.SetTokenLevels(USER_LOCKDOWN, USER_LIMITED), SBOX_ERROR_BAD_PARAMS);
  EXPECT_EQ(config.InitialTokenLevel(), USER_LIMITED);
  EXPECT_EQ(config.LockdownTokenLevel(), USER_LOCKDOWN);

  EXPECT_EQ(config.SetJob(JobLevel::kInteractive, 0x1), SBOX_ALL_OK);
  EXPECT_EQ(config.JobLevelOf(), JobLevel::kInteractive);
  EXPECT_EQ(config.ui_exceptions(), 0x1u);

  // Each flag set is tried on both setters; a refused setter must leave its flags at 0.
  struct MitigationCase {
    MitigationFlags flags;
    SandboxResult startup, delayed;
  } mitigations[] = {
      {0, SBOX_ALL_OK, SBOX_ALL_OK},
      {kMitStrictHandles, SBOX_ERROR_BAD_PARAMS, SBOX_ALL_OK},  // only refused at start-up
      {kMitDllSearchOrder, SBOX_ERROR_BAD_PARAMS, SBOX_ALL_OK},
      {0x4, SBOX_ALL_OK, SBOX_ERROR_BAD_PARAMS},
      {kMitHighEntropyAslr, SBOX_ALL_OK, SBOX_ERROR_BAD_PARAMS},
      {kMitWin32kDisable | kMitComponentFilter, SBOX_ALL_OK, SBOX_ERROR_BAD_PARAMS},
      {kDelayedMitigationMask, SBOX_ERROR_BAD_PARAMS, SBOX_ALL_OK},
  };
  for (const MitigationCase& c : mitigations) {
    // A fresh config per case, so flags accepted by one case cannot change the outcome of the
    // next.
    PolicyConfig fresh;
    EXPECT_EQ(fresh.SetStartupMitigations(c.flags), c.startup) << std::hex << c.flags;
    EXPECT_EQ(fresh.StartupMitigations(), c.startup == SBOX_ALL_OK ? c.flags : 0) << std::hex << c.flags;
    EXPECT_EQ(fresh.SetDelayedMitigations(c.flags), c.delayed) << std::hex << c.flags;
    EXPECT_EQ(fresh.DelayedMitigations(), c.delayed == SBOX_ALL_OK ? c.flags : 0) << std::hex << c.flags;
  }

  EXPECT_EQ(config.close_handles(), (CloseHandleSettings{0, 0, 0, 0, 0}));
  // kKsecDD's byte sits at index 3, and adding any kind also sets the enabled flag at index 0.
  config.CloseHandleKindAtStart(HandleCloseKind::kKsecDD);
  EXPECT_EQ(config.close_handles(), (CloseHandleSettings{1, 0, 0, 1, 0}));
  EXPECT_TRUE(config.csrss_connected());
  // Disconnecting from csrss also marks the last handle kind for closing, alongside clearing
  // csrss_connected.
  config.DisconnectCsrss();
  EXPECT_FALSE(config.csrss_connected());
  EXPECT_EQ(config.close_handles(), (CloseHandleSettings{1, 0, 0, 1, 1}));
}

// Scripted profile calls: every profile succeeds in a temporary folder.
class FakeProfiles : public AppContainerSystem {
 public:
  // The same SID comes back for every package name and registration always succeeds, so only the
  // config's own rules decide the outcomes.
  std::optional<SidBytes> DeriveSid(const std::wstring&) override { return SidFromString(L"S-1-15-2-5-6-7"); }
  HRESULT RegisterSid(const SidBytes&, const std::wstring&, const std::wstring&) override { return S_OK; }
  void UnregisterSid(const SidBytes&) override {}
  std::optional<std::wstring> LocalAppDataFolder() override { return folder.path(); }
  // The temporary folder lives as long as the fake, which each block declares before the config
  // that points at it.
  testing_support::ScopedTempDir folder;
};

TEST(PolicyConfigTest, AppContainerExcludesAnIntegrityLevelAndNeedsItsBuild) {
  {
    // The default Wine prefix reports a system before app containers.
    ScopedBuildNumberForTesting build(6, 7601);
    PolicyConfig config;
    EXPECT_EQ(config.UseAppContainerProfile(L"pkg"), SBOX_ERROR_UNSUPPORTED);
    EXPECT_EQ(config.SetLowbox(L"S-1-15-2-1"), SBOX_ERROR_UNSUPPORTED);
    EXPECT_EQ(config.AppContainerOf(), nullptr);
  }
  // This build stays in force for the rest of the test.
  ScopedBuildNumberForTesting build(10, 17763);
  {
    FakeProfiles profiles;
    PolicyConfig config;
    config.set_app_container_system_for_testing(&profiles);
    EXPECT_EQ(config.UseAppContainerProfile(L"pkg"), SBOX_ALL_OK);
    ASSERT_NE(config.AppContainerOf(), nullptr);
    EXPECT_EQ(config.AppContainerOf()->Type(), AppContainerType::kProfile);
    // Once a profile is set, an integrity level is refused and stays at its unset value.
    EXPECT_EQ(config.SetIntegrity(INTEGRITY_LEVEL_LOW), SBOX_ERROR_BAD_PARAMS);
    EXPECT_EQ(config.IntegrityOf(), INTEGRITY_LEVEL_LAST);
    // A second app container of either kind is refused once one exists.
    EXPECT_EQ(config.UseAppContainerProfile(L"pkg"), SBOX_ERROR_BAD_PARAMS);
    EXPECT_EQ(config.SetLowbox(L"S-1-15-2-1"), SBOX_ERROR_BAD_PARAMS);
    EXPECT_EQ(config.SetStartupMitigations(kMitWin32kDisable), SBOX_ALL_OK);
    {
      // Same config and same flag: only the reported build differs while the profile is in use.
      ScopedBuildNumberForTesting older(10, 17134);
      EXPECT_EQ(config.SetStartupMitigations(kMitWin32kDisable), SBOX_ERROR_BAD_PARAMS);
    }
  }
  {
    FakeProfiles profiles;
    PolicyConfig config;
    config.set_app_container_system_for_testing(&profiles);
    // The reverse order also conflicts: an integrity level set first blocks the profile.
    EXPECT_EQ(config.SetIntegrity(INTEGRITY_LEVEL_LOW), SBOX_ALL_OK);
    EXPECT_EQ(config.UseAppContainerProfile(L"pkg"), SBOX_ERROR_BAD_PARAMS);
  }
  {
    PolicyConfig config;
    // A lowbox SID needs no profile system, and a malformed one gets its own result code.
    EXPECT_EQ(config.SetLowbox(L"not a sid"), SBOX_ERROR_INVALID_LOWBOX_SID);
    EXPECT_EQ(config.SetLowbox(L"S-1-15-2-1-2"), SBOX_ALL_OK);
    EXPECT_EQ(config.AppContainerOf()->Type(), AppContainerType::kLowbox);
    EXPECT_EQ(config.SetLowbox(L"S-1-15-2-1-2"), SBOX_ERROR_BAD_PARAMS);
  }
  {
    // Wine has no app-container calls: the real profile creation fails.
    PolicyConfig config;
    // No test system is installed here, so the real profile calls are made.
    EXPECT_EQ(config.UseAppContainerProfile(L"ostrel.wine.package"), SBOX_ERROR_CREATE_APPCONTAINER_PROFILE);
    EXPECT_EQ(config.AppContainerOf(), nullptr);
  }
}

TEST(PolicyConfigTest, FileAccessRules) {
  using Counts = std::map<IpcTag, int>;
  // Read-only and pipe patterns produce these four rules, one each; a writable pattern that is not
  // an NT pipe name adds a rename rule.
  const Counts kFour = {{IpcTag::kNtCreateFile, 1}, {IpcTag::kNtOpenFile, 1}, {IpcTag::kNtQueryAttributesFile, 1},
                        {IpcTag::kNtQueryFullAttributesFile, 1}};
  Counts five = kFour;
  five[IpcTag::kNtSetInfoRename] = 1;
  struct Case {
    FileSemantics semantics;
    const wchar_t* pattern;
    SandboxResult result;
    Counts counts;
    const wchar_t* first_fragment;  // of the NtCreateFile rule
  } cases[] = {
      {FileSemantics::kAllowReadonly, L"C:\\x\\*", SBOX_ALL_OK, kFour, L"\\??\\C:\\x\\"},
      {FileSemantics::kAllowAny, L"C:\\x\\*", SBOX_ALL_OK, five, L"\\??\\C:\\x\\"},
      {FileSemantics::kAllowAny, L"\\??\\pipe\\ostrel.*", SBOX_ALL_OK, kFour, L"\\??\\pipe\\ostrel."},
      {FileSemantics::kAllowAny, L"\\??\\PIPE\\x", SBOX_ALL_OK, kFour, L"\\??\\PIPE\\x"},
      // Only the NT form names a pipe; other names starting with a backslash are kept as given.
      {FileSemantics::kAllowAny, L"\\\\.\\pipe\\x", SBOX_ALL_OK, five, L"\\\\.\\pipe\\x"},
      {FileSemantics::kAllowAny, L"", SBOX_ERROR_BAD_PARAMS, {}, nullptr},
      {FileSemantics::kAllowAny, L"C:\\a**b", SBOX_ERROR_BAD_PARAMS, {}, nullptr},
      {static_cast<FileSemantics>(2), L"C:\\x", SBOX_ERROR_BAD_PARAMS, {}, nullptr},
  };
  for (const Case& c : cases) {
    PolicyConfig config;
    EXPECT_EQ(config.PermitFileAccess(c.semantics, c.pattern), c.result) << c.pattern;
    EXPECT_EQ(RuleCounts(config), c.counts) << c.pattern;
    if (c.first_fragment) {
      EXPECT_EQ(StringOf(*config.rule_set()->rules[0].second, 0), c.first_fragment) << c.pattern;
    }
  }
}

TEST(PolicyConfigTest, ReadOnlyFileRulesAskTheBrokerForReadsOnly) {
  PolicyConfig config;
  ASSERT_EQ(config.PermitFileAccess(FileSemantics::kAllowReadonly, L"C:\\ro\\*"), SBOX_ALL_OK);
  ASSERT_EQ(config.PermitFileAccess(FileSemantics::kAllowAny, L"C:\\rw\\*"), SBOX_ALL_OK);
  // Freezing compiles the rules into the table and drops the rule set.
  ASSERT_TRUE(config.Freeze());
  EXPECT_TRUE(config.IsFrozen());
  EXPECT_EQ(config.rule_set(), nullptr);

  // The name's case differs from the pattern's, so the match ignores case.
  const FileCall read{L"\\??\\c:\\RO\\file.txt", GENERIC_READ | SYNCHRONIZE, 1};
  const FileCall write{L"\\??\\c:\\ro\\file.txt", GENERIC_WRITE, 1};
  // Read access alone is not enough under a read-only rule when the call may create.
  const FileCall create{L"\\??\\c:\\ro\\file.txt", GENERIC_READ, 0};
  const FileCall write_rw{L"\\??\\c:\\rw\\file.txt", GENERIC_WRITE, 0};
  for (IpcTag tag : {IpcTag::kNtCreateFile, IpcTag::kNtOpenFile}) {
    EXPECT_EQ(EvaluateFileCall(config, tag, read), POLICY_MATCH);
    EXPECT_EQ(EvaluateFileCall(config, tag, write), NO_POLICY_MATCH);
    EXPECT_EQ(EvaluateFileCall(config, tag, create), NO_POLICY_MATCH);
    EXPECT_EQ(EvaluateFileCall(config, tag, write_rw), POLICY_MATCH);
  }
  // Attribute queries carry no access to check.
  EXPECT_EQ(EvaluateFileCall(config, IpcTag::kNtQueryAttributesFile, write), POLICY_MATCH);
  // Only the writable folder got a rename rule, so a rename into the read-only one finds no match.
  EXPECT_EQ(EvaluateFileCall(config, IpcTag::kNtSetInfoRename, read), NO_POLICY_MATCH);
  EXPECT_EQ(EvaluateFileCall(config, IpcTag::kNtSetInfoRename, write_rw), POLICY_MATCH);
}

TEST(PolicyConfigTest, FakeWindowSystemRulesAnswerWithoutConditions) {
  PolicyConfig config;
  ASSERT_EQ(config.FakeWindowSystemInit(), SBOX_ALL_OK);
  EXPECT_EQ(RuleCounts(config), (std::map<IpcTag, int>{{IpcTag::kGdiDllInitialize, 1},
                                                       {IpcTag::kGetStockObject, 1},
                                                       {IpcTag::kRegisterClassW, 1}}));
  ASSERT_TRUE(config.Freeze());
  // These rules carry no conditions, so any parameter value matches.
  const uint32_t value = 0;
  ParamSet params;
  params.count = 1;
  params.entries[0] = {ArgType::kUint32, &value};
  for (IpcTag tag : {IpcTag::kGdiDllInitialize, IpcTag::kGetStockObject, IpcTag::kRegisterClassW}) {
    const EvalOutcome outcome = EvaluateTable(config.policy_table()->bytes(), tag, params);
    EXPECT_EQ(outcome.result, POLICY_MATCH);
    EXPECT_EQ(outcome.action, FAKE_SUCCESS);
  }
}

TEST(PolicyConfigTest, ImageLoadRuleNamesTheFileExactly) {
  // The running test binary is a file that surely exists.
  const std::wstring exe = base::win::GetModulePath(nullptr);
  {
    ScopedBuildNumberForTesting build(6, 7601);  // no image-load policy: nothing to add
    PolicyConfig config;
    EXPECT_EQ(config.PermitImageLoad(exe.c_str()), SBOX_ALL_OK);
    EXPECT_EQ(config.rule_set(), nullptr);
  }
  ScopedBuildNumberForTesting build(10, 10586);
  PolicyConfig config;
  // A relative path, a wildcard and a missing file are each refused without adding a rule.
  EXPECT_EQ(config.PermitImageLoad(L"relative\\x.dll"), SBOX_ERROR_BAD_PARAMS);
  EXPECT_EQ(config.PermitImageLoad(L"C:\\windows\\*.dll"), SBOX_ERROR_BAD_PARAMS);
  EXPECT_EQ(config.PermitImageLoad((exe + L".missing").c_str()), SBOX_ERROR_BAD_PARAMS);
  EXPECT_EQ(RuleCounts(config), (std::map<IpcTag, int>{}));

  ASSERT_EQ(config.PermitImageLoad(exe.c_str()), SBOX_ALL_OK);
  ASSERT_EQ(RuleCounts(config), (std::map<IpcTag, int>{{IpcTag::kNtCreateSection, 1}}));
  const RuleBuilder& rule = *config.rule_set()->rules[0].second;
  const std::wstring name = StringOf(rule, 0);
  // The base name keeps its leading backslash, since substr starts at the last separator.
  const std::wstring base_name = exe.substr(exe.rfind(L'\\'));
  // The rule records the system's own form of the path, which starts with a backslash rather than
  // a drive letter, so only its last component is compared with the Win32 path.
  EXPECT_TRUE(name.starts_with(L"\\")) << name;
  EXPECT_TRUE(name.ends_with(base_name)) << name;
  EXPECT_EQ(rule.opcode(0)->arguments[2], 0u);  // anchored at the start...
  EXPECT_EQ(rule.opcode(0)->arguments[3], 1u);  // ...and the whole name
}

TEST(PolicyConfigTest, RulesThatOverflowTheTableFailToFreeze) {
  PolicyConfig config;
  // Each rule is accepted on its own; the overflow only shows when all twenty are compiled
  // together.
  const std::wstring pattern = L"C:\\" + std::wstring(400, L'x') + L"\\*";
  for (int i = 0; i < 20; ++i) ASSERT_EQ(config.PermitFileAccess(FileSemantics::kAllowAny, pattern.c_str()), SBOX_ALL_OK);
  EXPECT_FALSE(config.Freeze());
  // A failed Freeze still freezes, so later setters leave the table as it is.
  EXPECT_TRUE(config.IsFrozen());
}

TEST(SandboxPolicyTest, PoliciesOfOneConfigSeeEachOthersSettings) {
  PolicyConfig shared;
  SandboxPolicy first("renderer", &shared);
  SandboxPolicy second("renderer", &shared);
  // An empty tag and a null config: the policy makes its own config on first use.
  SandboxPolicy alone("", nullptr);
  EXPECT_EQ(first.Config(), &shared);
  first.Config()->SetDelayedIntegrity(INTEGRITY_LEVEL_LOW);
  second.Config()->ZeroAppShim();
  EXPECT_EQ(second.Config()->delayed_integrity_level(), INTEGRITY_LEVEL_LOW);
  EXPECT_TRUE(first.Config()->zero_appshim());

  // config() does not create the config; only Config() does.
  EXPECT_EQ(alone.config(), nullptr);  // made on first use
  PolicyConfig* own = alone.Config();
  EXPECT_NE(own, &shared);
  // Repeated calls return the same owned config instead of making a new one.
  EXPECT_EQ(alone.Config(), own);
  EXPECT_EQ(own->delayed_integrity_level(), INTEGRITY_LEVEL_LAST);
  EXPECT_FALSE(own->zero_appshim());
}

TEST(SandboxPolicyTest, StandardHandlesMustBeFilesOrPipes) {
  testing_support::ScopedTempDir dir;
  // CREATE_NEW in a fresh temporary folder guarantees a new disk file.
  base::win::ScopedHandle file(::CreateFileW(dir.Append(L"out.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                             0, nullptr));
  ASSERT_TRUE(file.is_valid());
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
  base::win::ScopedHandle pipe_read(read_end), pipe_write(write_end);
  // A valid handle that is neither a file nor a pipe.
  base::win::ScopedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));

  SandboxPolicy policy("", nullptr);
  EXPECT_EQ(policy.SetOutputHandle(file.get()), SBOX_ALL_OK);
  EXPECT_EQ(policy.SetErrorHandle(pipe_write.get()), SBOX_ALL_OK);
  // Each bad handle is refused by both setters and leaves the handles accepted earlier in place,
  // as checked below.
  for (HANDLE bad : {event.get(), INVALID_HANDLE_VALUE, static_cast<HANDLE>(nullptr)}) {
    EXPECT_EQ(policy.SetOutputHandle(bad), SBOX_ERROR_BAD_PARAMS);
    EXPECT_EQ(policy.SetErrorHandle(bad), SBOX_ERROR_BAD_PARAMS);
  }
  EXPECT_EQ(policy.stdout_handle(), file.get());
  EXPECT_EQ(policy.stderr_handle(), pipe_write.get());
}

TEST(SandboxPolicyTest, SharedHandlesBecomeInheritableAndPayloadIsCopied) {
  base::win::ScopedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  DWORD flags = 0;
  ASSERT_TRUE(::GetHandleInformation(event.get(), &flags));
  // Null security attributes give a handle that is not inheritable, so the test can see
  // ShareHandleWithChild change the flag.
  ASSERT_FALSE(flags & HANDLE_FLAG_INHERIT);

  SandboxPolicy policy("", nullptr);
  policy.ShareHandleWithChild(event.get());
  ASSERT_TRUE(::GetHandleInformation(event.get(), &flags));
  EXPECT_TRUE(flags & HANDLE_FLAG_INHERIT);
  EXPECT_EQ(policy.shared_handles(), std::vector<HANDLE>{event.get()});

  EXPECT_EQ(policy.delegate_data(), nullptr);
  std::vector<uint8_t> payload = {1, 2, 3};
  policy.AttachPayload(payload);
  // Changing the caller's vector after attaching shows the policy holds its own copy.
  payload[0] = 9;
  ASSERT_NE(policy.delegate_data(), nullptr);
  EXPECT_EQ(*policy.delegate_data(), (std::vector<uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace sandbox
