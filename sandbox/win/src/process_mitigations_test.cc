/*
 * Tests the mitigation code against a RecordingSystem installed through
 * ScopedMitigationSystemForTesting, with ScopedBuildNumberForTesting choosing the Windows version
 * each case sees. Table-driven cases check the creation words before and after the options mask,
 * the order and values of policy calls on a running process, how a failing non-policy step stops
 * the sequence, and the thread-only bit. The label test builds an ACL by hand. The fatal-path test
 * relaunches this binary to run a disabled test as a child and inspects its exit code and stderr,
 * and the last test calls the real system and expects Wine's results.
 */
#include "sandbox/win/src/process_mitigations.h"

#include <gtest/gtest.h>

#include "base/logging.h"
#include "base/win/module_path.h"
#include "testing/temp_dir.h"
#include "testing/test_process.h"

#include <string>
#include <vector>

namespace sandbox {
namespace {

using base::win::ScopedBuildNumberForTesting;

// Records every call in order; each call kind can be told to fail.
class RecordingSystem : public MitigationSystem {
 public:
  // One recorded call; `policy` stays -1 for calls that are not process policies. The defaulted ==
  // lets whole vectors of calls be compared.
  struct Call {
    std::string what;
    int policy = -1;
    uint64_t value = 0;
    bool operator==(const Call&) const = default;
  };

  bool SetDefaultDllDirectories(DWORD flags) override { return Record({"dlldirs", -1, flags}); }
  bool EnableHeapTerminationOnCorruption() override { return Record({"heap"}); }
  bool HardenOwnTokenLabel() override { return Record({"label"}); }
  bool SetProcessPolicy(PROCESS_MITIGATION_POLICY policy, DWORD value) override {
    return Record({"policy", static_cast<int>(policy), value});
  }
  // Not recorded in `calls`; only the requested size is logged, so tests can check that the mask
  // is read once and with 8 or 16 bytes. The second word is written only for a 16-byte read.
  bool ReadOptionsMask(uint64_t* words, size_t size) override {
    mask_sizes.push_back(size);
    words[0] = mask[0];
    if (size == 16) words[1] = mask[1];
    return true;
  }
  bool SetThreadDynamicCodePolicy(DWORD value) override { return Record({"thread", -1, value}); }

  std::vector<Call> calls;
  std::vector<size_t> mask_sizes;
  // All ones by default, so unless a case sets it the mask trims nothing.
  uint64_t mask[2] = {~uint64_t{0}, ~uint64_t{0}};
  // The call kind, compared with Call::what, that fails with ERROR_ACCESS_DENIED after being
  // recorded.
  std::string failing;

 private:
  // Records before deciding whether to fail, so a failing call still appears last in `calls`.
  bool Record(Call call) {
    calls.push_back(call);
    if (call.what != failing) return true;
    ::SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
};

// Builds the Call that RecordingSystem records for SetProcessPolicy, for use in expected call
// lists.
RecordingSystem::Call Policy(PROCESS_MITIGATION_POLICY policy, uint64_t value) {
  return {"policy", static_cast<int>(policy), value};
}

// A major version and build number; ClassifyVersion and ScopedBuildNumberForTesting turn such a
// pair into the Version the code compares against.
struct Build {
  uint32_t major, build;
};
constexpr Build kWin7{6, 7601}, kTh2{10, 10586}, kRs1{10, 14393}, kRs2{10, 15063}, kRs3{10, 16299},
    k20H1{10, 19041}, k22H2{10, 19045}, k24H2{10, 26100};

// Checks ComputeCreationPolicy alone, with no mask or system involved. Paired cases put a flag on
// a build before its table version and on a build at that version.
TEST(ProcessMitigationsTest, CreationWordsFollowTheFlagsAndTheBuild) {
  struct Case {
    MitigationFlags flags;
    Build build;
    uint64_t word0, word1;
  } cases[] = {
      {kMitForceRelocate | kMitRequireRelocs | kMitBottomUpAslr, kRs1, 0x10300, 0},
      {kMitRequireRelocs, k24H2, 0, 0},  // without forced relocation there is nothing to refuse
      {kMitForceRelocate, kWin7, 0x100, 0},
      {kMitHeapTerminate | kMitHighEntropyAslr | kMitStrictHandles, kWin7, 0x1101000, 0},
      {kMitWin32kDisable | kMitExtensionPointDisable | kMitDynamicCodeDisable | kMitFontDisable, kWin7,
       0x1001110000000, 0},
      {kMitDllSearchOrder | kMitHardenTokenLabel | kMitDynamicCodeThisThread | kMitComponentFilter, k24H2, 0, 0},
      {kMitDynamicCodeOptOut, kTh2, 0, 0},
      {kMitDynamicCodeOptOut, kRs1, 0x3000000000, 0},
      {kMitSignedImagesOnly | kMitNoRemoteImages | kMitNoLowLabelImages, kWin7, 0, 0},
      {kMitSignedImagesOnly | kMitNoRemoteImages | kMitNoLowLabelImages, kTh2, 0x110100000000000, 0},
      {kMitPreferSystem32, kTh2, 0, 0},
      {kMitPreferSystem32, kRs1, 0x1000000000000000, 0},
      {kMitIndirectBranchRestrict, kRs2, 0, 0},
      {kMitIndirectBranchRestrict, kRs3, 0, 0x10000},
      {kMitShadowStackOff | kMitCetDynamicApisInProc, kRs3, 0, 0},
      {kMitShadowStackOff | kMitCetDynamicApisInProc, k20H1, 0, 0x2000020000000},
      {kMitShadowStackStrict, k20H1, 0, 0x30000000},
      {kMitFsctlDisable, k20H1, 0, 0},
      {kMitFsctlDisable, k22H2, 0, 0x100000000000000},
      {kMitRestrictCoreSharing, k22H2, 0, 0},
      {kMitRestrictCoreSharing, k24H2, 0, 0x10000000000000},
  };
  for (const Case& c : cases) {
    const auto version = base::win::ClassifyVersion(c.build.major, c.build.build);
    // Example: heap-terminate, high-entropy ASLR and strict-handles on 7601 or together 0x1000,
    // 0x100000 and 0x1000000 into 0x1101000. Flags without a table entry, such as
    // kMitDllSearchOrder, give 0.
    const CreationPolicy policy = ComputeCreationPolicy(c.flags, version);
    EXPECT_EQ(policy.words[0], c.word0) << std::hex << c.flags << " on " << std::dec << c.build.build;
    EXPECT_EQ(policy.words[1], c.word1) << std::hex << c.flags << " on " << std::dec << c.build.build;
  }
}

// Runs ToCreationPolicy with a chosen mask and build. Each case installs a fresh seam, whose
// constructor clears the cached mask so that the case's own mask is read.
TEST(ProcessMitigationsTest, CreationPolicyIsTrimmedToWhatTheSystemSupports) {
  struct Case {
    Build build;
    MitigationFlags flags;
    uint64_t mask0, mask1;
    uint64_t word0, word1;
    size_t size, mask_size;
  } cases[] = {
      // The options mask drops what the system does not know.
      {k20H1, kMitForceRelocate | kMitHeapTerminate, 0x100, ~0ull, 0x100, 0, 8, 16},
      // A second word makes the policy 16 bytes from 15063 on...
      {k20H1, kMitForceRelocate | kMitShadowStackOff, ~0ull, ~0ull, 0x100, 0x20000000, 16, 16},
      // ...unless the mask clears it.
      {k20H1, kMitForceRelocate | kMitShadowStackOff, ~0ull, 0, 0x100, 0, 8, 16},
      // Before 15063 the second word is never passed, and the mask is read as one word.
      {kRs1, kMitForceRelocate | kMitIndirectBranchRestrict, ~0ull, ~0ull, 0x100, 0, 8, 8},
      {kRs3, kMitIndirectBranchRestrict, ~0ull, ~0ull, 0, 0x10000, 16, 16},
  };
  for (const Case& c : cases) {
    ScopedBuildNumberForTesting build(c.build.major, c.build.build);
    RecordingSystem system;
    system.mask[0] = c.mask0;
    system.mask[1] = c.mask1;
    ScopedMitigationSystemForTesting seam(&system);
    // In the first case, 0x100|0x1000 and'ed with the mask 0x100 leaves 0x100. Word 1 is 0, so the
    // size is 8 even though the mask was read as 16 bytes.
    const CreationPolicy policy = ToCreationPolicy(c.flags);
    EXPECT_EQ(policy.words[0], c.word0) << c.build.build << " " << std::hex << c.flags;
    EXPECT_EQ(policy.words[1], c.word1) << c.build.build << " " << std::hex << c.flags;
    EXPECT_EQ(policy.size, c.size) << c.build.build << " " << std::hex << c.flags;
    // The mask is read once, however many policies are built.
    ToCreationPolicy(c.flags);
    // The single read asks for 16 bytes from 15063 on and 8 before, whatever the flags.
    EXPECT_EQ(system.mask_sizes, std::vector<size_t>{c.mask_size});
  }
}

// Checks the exact call list and now_applied for ApplyToCurrentProcess; each case starts from an
// empty RecordingSystem on its own build.
TEST(ProcessMitigationsTest, RunningProcessGetsEachPolicyInOrderWithItsValue) {
  using Calls = std::vector<RecordingSystem::Call>;
  // Used both as the full request and as an already applied set.
  constexpr MitigationFlags kAll = 0x1f7f7b;
  struct Case {
    const char* name;
    Build build;
    MitigationFlags applied, flags;
    Calls expected;
    MitigationFlags now_applied;
  } cases[] = {
      {"nothing new", kRs1, 0x1f7f7b, kMitHeapTerminate | kMitFontDisable, {}, 0x1f7f7b},
      {"everything, from 14393",
       kRs1,
       0,
       kAll,
       {{"dlldirs", -1, 0xC00},
        {"heap"},
        {"label"},
        Policy(ProcessASLRPolicy, 0xB),  // the delayed mask has no high-entropy bit
        Policy(ProcessStrictHandleCheckPolicy, 3),
        Policy(ProcessSystemCallDisablePolicy, 1),
        Policy(ProcessExtensionPointDisablePolicy, 1),
        Policy(ProcessDynamicCodePolicy, 1),
        Policy(ProcessFontDisablePolicy, 1),
        Policy(ProcessSignaturePolicy, 1),
        Policy(ProcessImageLoadPolicy, 7),
        Policy(ProcessDynamicCodePolicy, 3)},
       kAll},
      // 10586 knows the image-load policy without its third bit, and no dynamic-code opt-out.
      {"10586",
       kTh2,
       0,
       kMitPreferSystem32 | kMitNoRemoteImages | kMitNoLowLabelImages | kMitDynamicCodeOptOut,
       {Policy(ProcessImageLoadPolicy, 3)},
       kMitPreferSystem32 | kMitNoRemoteImages | kMitNoLowLabelImages},
      // Before 10586 the later policies are skipped and do not count as applied.
      {"before 10586",
       kWin7,
       kMitHardenTokenLabel,
       kMitFontDisable | kMitSignedImagesOnly | kMitNoRemoteImages | kMitDynamicCodeOptOut,
       {Policy(ProcessFontDisablePolicy, 1)},
       kMitHardenTokenLabel | kMitFontDisable},
      // The ASLR policy carries the ASLR bits already applied; every bit asked for is applied
      // again once something is new.
      {"aslr on top",
       kRs1,
       kMitBottomUpAslr | kMitHighEntropyAslr | kMitHeapTerminate,
       kMitForceRelocate | kMitHeapTerminate,
       {{"heap"}, Policy(ProcessASLRPolicy, 2 | 1 | 4)},
       kMitForceRelocate | kMitBottomUpAslr | kMitHighEntropyAslr | kMitHeapTerminate},
      // Bits 0 and 1 have nothing to apply; the broker's own set hardens the label only.
      {"broker", kWin7, kMitExtensionPointDisable, kBrokerOwnMitigations, {{"label"}},
       kMitExtensionPointDisable | kBrokerOwnMitigations},
  };
  for (const Case& c : cases) {
    ScopedBuildNumberForTesting build(c.build.major, c.build.build);
    RecordingSystem system;
    ScopedMitigationSystemForTesting seam(&system);
    MitigationFlags now_applied = 0;
    // In the 10586 case the image-load value is 1|2 = 3 without the third bit, yet
    // kMitPreferSystem32 counts as applied because the step records every image-load flag asked
    // for.
    EXPECT_TRUE(ApplyToCurrentProcess(c.applied, c.flags, &now_applied)) << c.name;
    // The comparison is element by element, so any change in call order fails it.
    EXPECT_EQ(system.calls, c.expected) << c.name;
    EXPECT_EQ(now_applied, c.now_applied) << c.name << std::hex << " got " << now_applied;
  }
}

// Each iteration fails one of the three non-policy steps; kMitFontDisable checks that no policy
// call follows the failure.
TEST(ProcessMitigationsTest, FailingStepWithoutPolicyCallStopsTheSequence) {
  for (const char* failing : {"dlldirs", "heap", "label"}) {
    ScopedBuildNumberForTesting build(10, 19041);
    RecordingSystem system;
    system.failing = failing;
    ScopedMitigationSystemForTesting seam(&system);
    MitigationFlags now_applied = 0;
    EXPECT_FALSE(ApplyToCurrentProcess(
        0, kMitDllSearchOrder | kMitHeapTerminate | kMitHardenTokenLabel | kMitFontDisable, &now_applied));
    ASSERT_FALSE(system.calls.empty());
    EXPECT_EQ(system.calls.back().what, failing);
    // What ran before the failure stays applied; nothing after it ran.
    const MitigationFlags before = std::string(failing) == "dlldirs" ? 0
                                   : std::string(failing) == "heap" ? kMitDllSearchOrder
                                                                    : kMitDllSearchOrder | kMitHeapTerminate;
    EXPECT_EQ(now_applied, before) << failing;
  }
}

// Covers ApplyToCurrentThread with 0, a mixed set, a process-only bit, a build before 14393, and
// the call succeeding or failing.
TEST(ProcessMitigationsTest, ThreadTakesTheDynamicCodeBitAlone) {
  struct Case {
    Build build;
    MitigationFlags flags;
    bool failing;
    bool result;
    size_t calls;
  } cases[] = {
      {kRs1, 0, false, true, 0},
      {kRs1, kMitDynamicCodeThisThread | 1, false, false, 0},
      {kRs1, kMitDynamicCodeDisable, false, false, 0},
      {kTh2, kMitDynamicCodeThisThread, false, true, 0},
      {kRs1, kMitDynamicCodeThisThread, false, true, 1},
      {kRs1, kMitDynamicCodeThisThread, true, false, 1},
  };
  for (const Case& c : cases) {
    ScopedBuildNumberForTesting build(c.build.major, c.build.build);
    RecordingSystem system;
    if (c.failing) system.failing = "thread";
    ScopedMitigationSystemForTesting seam(&system);
    EXPECT_EQ(ApplyToCurrentThread(c.flags), c.result) << std::hex << c.flags;
    ASSERT_EQ(system.calls.size(), c.calls) << std::hex << c.flags;
    if (c.calls) {
      // The thread policy value sent is always 1.
      EXPECT_EQ(system.calls[0], (RecordingSystem::Call{"thread", -1, 1}));
    }
  }
}

TEST(ProcessMitigationsTest, LabelHardeningChangesTheFirstLabelOnly) {
  // Aligned so the buffer can hold the ACL header and its ACEs.
  alignas(8) uint8_t buffer[256];
  auto* acl = reinterpret_cast<ACL*>(buffer);
  ASSERT_TRUE(::InitializeAcl(acl, sizeof(buffer), ACL_REVISION));
  // A freshly initialized ACL has no ACEs, hence no label.
  EXPECT_FALSE(AddNoUpPolicyToLabel(acl));

  SID_IDENTIFIER_AUTHORITY mandatory = SECURITY_MANDATORY_LABEL_AUTHORITY;
  uint8_t low[SECURITY_MAX_SID_SIZE], high[SECURITY_MAX_SID_SIZE];
  ASSERT_TRUE(::InitializeSid(low, &mandatory, 1));
  *::GetSidSubAuthority(low, 0) = SECURITY_MANDATORY_LOW_RID;
  ASSERT_TRUE(::InitializeSid(high, &mandatory, 1));
  *::GetSidSubAuthority(high, 0) = SECURITY_MANDATORY_HIGH_RID;
  // A low label, then a high one, both with no-write-up only, so the test can tell which of the
  // two was changed.
  ASSERT_TRUE(::AddMandatoryAce(acl, ACL_REVISION, 0, SYSTEM_MANDATORY_LABEL_NO_WRITE_UP, low));
  ASSERT_TRUE(::AddMandatoryAce(acl, ACL_REVISION, 0, SYSTEM_MANDATORY_LABEL_NO_WRITE_UP, high));
  ASSERT_TRUE(AddNoUpPolicyToLabel(acl));

  DWORD masks[2];
  for (DWORD i = 0; i < 2; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(acl, i, &ace));
    masks[i] = static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(ace)->Mask;
  }
  // The first label gains no-read-up and no-execute-up on top of no-write-up (1|2|4 = 7); the
  // second keeps its original mask.
  EXPECT_EQ(masks[0], 7u);
  EXPECT_EQ(masks[1], 1u);
}

// Run only as the child of the test below: a refused policy call ends it.
TEST(ProcessMitigationsTest, DISABLED_RefusedPolicyChild) {
  logging::LogSettings settings;
  // Logs go to stderr, which the parent redirects to a file and searches for the fatal message.
  settings.logging_dest = logging::LOG_TO_STDERR;
  ASSERT_TRUE(logging::ConfigureLogging(settings));
  RecordingSystem system;
  // Every SetProcessPolicy call fails. The heap step has no policy call and succeeds, so the font
  // policy is the first call refused.
  system.failing = "policy";
  ScopedMitigationSystemForTesting seam(&system);
  ApplyToCurrentProcess(0, kMitHeapTerminate | kMitFontDisable);
  // Reached only if the fatal log returns.
  ADD_FAILURE() << "the refused policy call returned";
}

TEST(ProcessMitigationsTest, RefusedPolicyCallEndsTheProcessNamingThePolicy) {
  // The exit code the parent expects from a child ended by the fatal log.
  constexpr DWORD kStatusIllegalInstruction = 0xC000001D;
  testing_support::ScopedTempDir dir;
  testing_support::LaunchOptions options;
  options.stderr_path = dir.Append(L"stderr.txt");
  // The child is a test program too; its early end is the point, not a fault of this run.
  options.environment = {L"TEST_PREMATURE_EXIT_FILE="};
  // Relaunches this binary, filtered to the disabled child test, and waits for it to exit.
  const DWORD exit_code = testing_support::RunToExit(
      L"\"" + base::win::GetModulePath(nullptr) +
          L"\" --gtest_filter=ProcessMitigationsTest.DISABLED_RefusedPolicyChild --gtest_also_run_disabled_tests",
      options);
  const std::string errors = testing_support::ReadFileToString(options.stderr_path);
  EXPECT_EQ(exit_code, kStatusIllegalInstruction) << errors;
  // The fatal message must come from process_mitigations.cc and name the font policy, the first
  // refused one, followed by the error.
  EXPECT_NE(errors.find(":FATAL:sandbox/win/src/process_mitigations.cc:"), std::string::npos) << errors;
  EXPECT_NE(errors.find("Check failed: . SetProcessMitigationPolicy failed with Policy: " +
                        std::to_string(ProcessFontDisablePolicy) + ": "),
            std::string::npos)
      << errors;
}

// What Wine's own calls give: the process policies and the label are accepted, the thread
// policy is refused, and the options mask is never written, so no creation bit survives.
TEST(ProcessMitigationsTest, RealSystemCallsUnderWine) {
  // Installing the real system through the seam also clears any mask cached by earlier tests, so
  // the read below reaches the real system.
  ScopedMitigationSystemForTesting real(RealMitigationSystem());
  MitigationFlags now_applied = 0;
  // The label, ASLR and font steps all succeed, so all three flags come back as applied.
  EXPECT_TRUE(ApplyToCurrentProcess(0, kMitHardenTokenLabel | kMitForceRelocate | kMitFontDisable, &now_applied));
  EXPECT_EQ(now_applied, kMitHardenTokenLabel | kMitForceRelocate | kMitFontDisable);

  // The build is set after the process steps so that the thread call is attempted and the mask is
  // read as 16 bytes.
  ScopedBuildNumberForTesting build(10, 19041);
  EXPECT_FALSE(ApplyToCurrentThread(kMitDynamicCodeThisThread));
  // kMitForceRelocate and kMitShadowStackOff would each set a bit in a different word; with the
  // mask left at zero both are dropped and the second word is not passed.
  const CreationPolicy policy = ToCreationPolicy(kMitForceRelocate | kMitShadowStackOff);
  EXPECT_EQ(policy.words[0], 0u);
  EXPECT_EQ(policy.words[1], 0u);
  EXPECT_EQ(policy.size, 8u);
}

}  // namespace
}  // namespace sandbox
