/*
 * Tests PolicyReport and RuleStrings. A fixture pins the Windows build number and installs a
 * mitigation system that reports every creation option as supported, which fixes the platform
 * mitigation output. One test checks a fully configured policy's key order, values and rule text,
 * and that reports are snapshots. A table-driven test checks which app container keys appear. A
 * last test lays out a program by hand to cover each opcode's text, the action names and
 * out-of-range offsets.
 */
#include "sandbox/win/src/policy_report.h"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/win/windows_version.h"
#include "testing/temp_dir.h"

namespace sandbox {
namespace {

using base::win::ScopedBuildNumberForTesting;
using Json = nlohmann::ordered_json;

// Every creation bit is supported; nothing else is called.
class AllOptionsSystem : public MitigationSystem {
 public:
  bool SetDefaultDllDirectories(DWORD) override { return false; }
  bool EnableHeapTerminationOnCorruption() override { return false; }
  bool HardenOwnTokenLabel() override { return false; }
  bool SetProcessPolicy(PROCESS_MITIGATION_POLICY, DWORD) override { return false; }
  // Filling all size bytes with 0xFF marks every option word as supported.
  bool ReadOptionsMask(uint64_t* words, size_t size) override {
    std::memset(words, 0xFF, size);
    return true;
  }
  bool SetThreadDynamicCodePolicy(DWORD) override { return false; }
};

// ordered_json keeps insertion order, so the returned keys let tests compare key order.
std::vector<std::string> Keys(const Json& json) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  return keys;
}

class PolicyReportTest : public testing::Test {
 protected:
  // options_ is declared before mitigations_, so it already exists when mitigations_ takes its
  // address and is destroyed after it.
  ScopedBuildNumberForTesting build_{10, 19041};
  AllOptionsSystem options_;
  ScopedMitigationSystemForTesting mitigations_{&options_};
};

TEST_F(PolicyReportTest, FullReportInKeyOrderWithRenderedRules) {
  PolicyConfig shared;
  SandboxPolicy policy("gpu", &shared);
  PolicyConfig* config = policy.Config();
  ASSERT_EQ(config->SetTokenLevels(USER_INTERACTIVE, USER_LIMITED), SBOX_ALL_OK);
  ASSERT_EQ(config->SetJob(JobLevel::kLimitedUser, 0), SBOX_ALL_OK);
  ASSERT_EQ(config->SetIntegrity(INTEGRITY_LEVEL_LOW), SBOX_ALL_OK);
  // The delayed level overrides the initial Low level in the report, which gives Untrusted below.
  config->SetDelayedIntegrity(INTEGRITY_LEVEL_UNTRUSTED);
  ASSERT_EQ(config->SetStartupMitigations(kMitForceRelocate | kMitWin32kDisable | kMitShadowStackOff |
                                          kMitComponentFilter),
            SBOX_ALL_OK);
  ASSERT_EQ(config->SetDelayedMitigations(kMitDllSearchOrder), SBOX_ALL_OK);
  // A lowbox SID also creates the app container, so the lowboxSid key is expected.
  ASSERT_EQ(config->SetLowbox(L"S-1-15-2-1-2-3"), SBOX_ALL_OK);
  config->AppContainerOf()->AddCapability(0u);
  config->AppContainerOf()->AddImpersonationCapability(11u);
  ASSERT_EQ(config->PermitFileAccess(FileSemantics::kAllowReadonly, L"C:\\x\\*"), SBOX_ALL_OK);
  ASSERT_EQ(config->PermitFileAccess(FileSemantics::kAllowAny, L"C:\\a*b*c"), SBOX_ALL_OK);
  ASSERT_EQ(config->FakeWindowSystemInit(), SBOX_ALL_OK);
  config->CloseHandleKindAtStart(HandleCloseKind::kWindowsShellGlobalCounters);
  config->DisconnectCsrss();
  config->ZeroAppShim();
  ASSERT_TRUE(config->Freeze());

  PolicyReport report(0x1234, &policy);
  const std::string& text = report.ToJson();
  EXPECT_EQ(text.find('\n'), std::string::npos);  // compact
  const Json json = Json::parse(text);
  // Keys must come in the order ToJson inserts them, including the app container keys that appear
  // only in this configuration.
  EXPECT_EQ(Keys(json), (std::vector<std::string>{"processId", "tag", "lockdownLevel", "jobLevel",
                                                  "desiredIntegrityLevel", "desiredMitigations",
                                                  "platformMitigations", "componentFilters", "appContainerSid",
                                                  "appContainerCapabilities", "appContainerInitialCapabilities",
                                                  "lowboxSid", "policyRules", "disconnectCsrss", "zeroAppShim",
                                                  "handlesToClose"}));
  EXPECT_EQ(json["processId"], 0x1234);
  EXPECT_EQ(json["tag"], "gpu");
  EXPECT_EQ(json["lockdownLevel"], "Limited");
  EXPECT_EQ(json["jobLevel"], "Limited User");
  EXPECT_EQ(json["desiredIntegrityLevel"], "S-1-16-0 Untrusted");
  EXPECT_EQ(json["desiredMitigations"], "0000000000c00a08");
  EXPECT_EQ(json["platformMitigations"], "0000000010000100" "0000000020000000");
  EXPECT_EQ(json["componentFilters"], "00800000");
  EXPECT_EQ(json["appContainerSid"], "S-1-15-2-1-2-3");
  EXPECT_EQ(json["appContainerCapabilities"], Json::array({"S-1-15-3-1"}));
  // The initial capabilities list repeats the regular capability before the impersonation one.
  EXPECT_EQ(json["appContainerInitialCapabilities"], Json::array({"S-1-15-3-1", "S-1-15-3-12"}));
  EXPECT_EQ(json["lowboxSid"], "S-1-15-2-1-2-3");
  EXPECT_EQ(json["disconnectCsrss"], "enabled");
  EXPECT_EQ(json["zeroAppShim"], true);
  EXPECT_EQ(json["handlesToClose"], Json::array({"*\\windows_shell_global_counters", "ALPC Port"}));

  const Json& rules = json["policyRules"];
  EXPECT_EQ(Keys(rules), (std::vector<std::string>{"Ping1", "Ping2", "NtCreateFile", "NtOpenFile",
                                                   "NtQueryAttributesFile", "NtQueryFullAttributesFile",
                                                   "NtSetInfoRename", "NtOpenThread", "NtOpenProcessTokenEx",
                                                   "GdiDllInitialize", "GetStockObject", "RegisterClassW",
                                                   "CreateThread"}));
  const std::string read_only = "prefix(p[0], '\\??\\C:\\x\\') && !(p[1] & 5fedff56) && p[2] == 1 -> askBroker";
  const std::string any = "prefix(p[0], '\\??\\C:\\a') && scan(p[0], 'b') && ends(p[0], 'c') -> askBroker";
  EXPECT_EQ(rules["NtCreateFile"], Json::array({read_only, any}));
  EXPECT_EQ(rules["NtOpenFile"], Json::array({read_only, any}));
  // For attribute queries, the read-only rule keeps only its prefix condition.
  EXPECT_EQ(rules["NtQueryAttributesFile"], Json::array({"prefix(p[0], '\\??\\C:\\x\\') -> askBroker", any}));
  EXPECT_EQ(rules["NtSetInfoRename"], Json::array({any}));
  // A rule without conditions prints as just the arrow and its action.
  EXPECT_EQ(rules["GdiDllInitialize"], Json::array({" -> fakeSuccess"}));
  // Served tags without rules still appear, with empty arrays.
  EXPECT_EQ(rules["Ping1"], Json::array());
  EXPECT_EQ(rules["CreateThread"], Json::array());

  // The report is a picture: later changes to the config do not reach text already built, nor
  // a report made before them.
  PolicyReport second(1, &policy);
  config->SetDelayedIntegrity(INTEGRITY_LEVEL_LAST);
  // The same address shows the cached string is returned, not rebuilt.
  EXPECT_EQ(&report.ToJson(), &text);
  // The second report was built before the change, so it still shows the delayed level.
  EXPECT_EQ(Json::parse(second.ToJson())["desiredIntegrityLevel"], "S-1-16-0 Untrusted");
}

// Profiles are made in a temporary folder.
class FakeProfiles : public AppContainerSystem {
 public:
  // Every package name derives the same SID, the one the lowbox case below also uses.
  std::optional<SidBytes> DeriveSid(const std::wstring&) override { return SidFromString(L"S-1-15-2-8"); }
  HRESULT RegisterSid(const SidBytes&, const std::wstring&, const std::wstring&) override { return S_OK; }
  void UnregisterSid(const SidBytes&) override {}
  std::optional<std::wstring> LocalAppDataFolder() override { return folder.path(); }
  testing_support::ScopedTempDir folder;
};

TEST_F(PolicyReportTest, AppContainerKeysOnlyWhenTheyApply) {
  struct Case {
    const char* name;
    int container;  // 0 none, 1 profile, 2 lowbox
    std::vector<std::string> container_keys;
  } cases[] = {
      {"none", 0, {}},
      {"profile without capabilities", 1, {"appContainerSid", "appContainerCapabilities"}},
      {"lowbox without capabilities", 2, {"appContainerSid", "appContainerCapabilities", "lowboxSid"}},
  };
  for (const Case& c : cases) {
    // profiles is declared before policy, so the policy, which keeps its address, is destroyed
    // first.
    FakeProfiles profiles;
    SandboxPolicy policy("", nullptr);
    policy.Config()->set_app_container_system_for_testing(&profiles);
    if (c.container == 1) {
      ASSERT_EQ(policy.Config()->UseAppContainerProfile(L"pkg"), SBOX_ALL_OK);
    } else if (c.container == 2) {
      ASSERT_EQ(policy.Config()->SetLowbox(L"S-1-15-2-8"), SBOX_ALL_OK);
    }
    PolicyReport report(7, &policy);
    const Json json = Json::parse(report.ToJson());
    std::vector<std::string> expected = {"processId", "tag", "lockdownLevel", "jobLevel", "desiredIntegrityLevel",
                                         "desiredMitigations", "platformMitigations", "componentFilters"};
    expected.insert(expected.end(), c.container_keys.begin(), c.container_keys.end());
    expected.insert(expected.end(), {"policyRules", "disconnectCsrss", "zeroAppShim", "handlesToClose"});
    EXPECT_EQ(Keys(json), expected) << c.name;
    if (c.container == 0) {
      // Defaults, with no rules: only the calls every child may make are served.
      EXPECT_EQ(json["lockdownLevel"], "Lockdown");
      EXPECT_EQ(json["jobLevel"], "Lockdown");
      EXPECT_EQ(json["desiredIntegrityLevel"], "Default");
      EXPECT_EQ(json["desiredMitigations"], "0000000000000000");
      EXPECT_EQ(json["platformMitigations"], "0000000000000000");
      EXPECT_EQ(json["componentFilters"], "00000000");
      EXPECT_EQ(Keys(json["policyRules"]), (std::vector<std::string>{"Ping1", "Ping2", "NtOpenThread",
                                                                     "NtOpenProcessTokenEx", "CreateThread"}));
      EXPECT_EQ(json["disconnectCsrss"], "disabled");
      EXPECT_EQ(json["zeroAppShim"], false);
      EXPECT_EQ(json["handlesToClose"], Json::array());
    }
  }
}

// Programs laid out by hand: every opcode kind, options and action names, and damaged offsets.
TEST(PolicyReportRulesTest, EveryOpcodeKindHasItsText) {
  // The table is addressed as raw bytes, so programs and strings can be placed at chosen offsets.
  auto table = NewPolicyTable();
  auto* base = reinterpret_cast<uint8_t*>(table.get());
  const size_t program = kPolicyTableHeaderSize;
  const wchar_t kText[] = L"abc";
  // "abc" goes 16 bytes before the table's end, and only its 6 bytes are copied, since compiled
  // strings carry no terminator.
  const size_t string_offset = kPolicyTableSize - 16;
  std::memcpy(base + string_offset, kText, 6);
  std::vector<RuleOpcode> ops;
  // Every opcode uses parameter 1, which is why each text shows p[1].
  auto add = [&](OpcodeId id, uint32_t options, uint64_t a0, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0) {
    RuleOpcode op = {};
    op.id = static_cast<uint16_t>(id);
    op.has_parameter = 1;
    op.parameter = 1;
    op.options = options;
    op.arguments[0] = a0;
    op.arguments[1] = a1;
    op.arguments[2] = a2;
    op.arguments[3] = a3;
    ops.push_back(op);
  };
  // The string offset is taken relative to the opcode about to be added, whose position follows
  // from the current opcode count.
  auto add_string = [&](uint32_t options, uint64_t start, uint64_t exact) {
    const size_t at = program + kProgramHeaderSize + ops.size() * sizeof(RuleOpcode);
    add(OpcodeId::kWideStringMatch, options, string_offset - at, 3, start, exact);
  };
  // The OR option on the first opcode makes the joint after "true" print as "||".
  add(OpcodeId::kAlwaysTrue, kOpOrEvaluation, 0);
  add(OpcodeId::kAlwaysFalse, kOpNegate, 0);
  add(OpcodeId::kNumberEquals, 0, 0x1f, kNumberType32);
  // Type 3 is not kNumberType32, so this value prints through %p.
  add(OpcodeId::kNumberEquals, 0, 0x10, 3);
  add(OpcodeId::kAction, 0, FAKE_ACCESS_DENIED);
  add_string(0, 0, 1);
  add_string(0, 0, 0);
  // A fixed start of 7 has no name and prints as "unknown".
  add_string(0, 7, 0);
  // Start 0 with the exact flag still prints "exact", but its text comes out empty.
  add(OpcodeId::kWideStringMatch, 0, 0x100000, 3, 0, 1);  // string outside the table
  // Id 9 matches no opcode and prints "Unknown".
  add(static_cast<OpcodeId>(9), 0, 0);
  add(OpcodeId::kAction, 0, 1);
  // 0 and 99 are not named actions and print as "true".
  for (uint64_t action : {2, 4, 5, 0, 99}) add(OpcodeId::kAction, 0, action);
  const uint64_t count = ops.size();
  std::memcpy(base + program, &count, sizeof(count));
  std::memcpy(base + program + kProgramHeaderSize, ops.data(), ops.size() * sizeof(RuleOpcode));
  // Only kNtOpenFile gets this program; kNtCreateFile is left without one.
  table->entry[static_cast<size_t>(IpcTag::kNtOpenFile)] = program;

  char pointer[32];
  // The expected pointer text is formatted the same way ConditionText formats it, so the check
  // holds on any C library.
  std::snprintf(pointer, sizeof(pointer), "%p", reinterpret_cast<void*>(0x10));
  EXPECT_EQ(RuleStrings(*table, IpcTag::kNtOpenFile),
            (std::vector<std::string>{"true || !(false) && p[1] == 1f && p[1] == " + std::string(pointer) +
                                          " -> fakeDenied",
                                      "exact(p[1], 'abc') && prefix(p[1], 'abc') && unknown(p[1], 'abc') && "
                                      "exact(p[1], '') && Unknown -> false",
                                      " -> error", " -> deny", " -> alarm", " -> true", " -> true"}));

  // A program whose count runs past the table stops at its end; an entry past it gives nothing.
  const uint64_t huge = ~uint64_t{0} / 2;
  // With a huge count the loop stops at the table's end, and opcodes after the last action add no
  // rule, so seven rules remain.
  std::memcpy(base + program, &huge, sizeof(huge));
  EXPECT_EQ(RuleStrings(*table, IpcTag::kNtOpenFile).size(), 7u);
  // An entry 4 bytes before the end cannot hold the 8-byte count.
  table->entry[static_cast<size_t>(IpcTag::kNtOpenFile)] = kPolicyTableSize - 4;
  EXPECT_TRUE(RuleStrings(*table, IpcTag::kNtOpenFile).empty());
  // A tag with no program entry set gives an empty list.
  EXPECT_TRUE(RuleStrings(*table, IpcTag::kNtCreateFile).empty());
}

}  // namespace
}  // namespace sandbox
