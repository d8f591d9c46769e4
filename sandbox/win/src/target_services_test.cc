/*
 * Tests for two parts of the target's startup: the token-lowering sequence, driven through a fake
 * system that records each step, and the handle scrubber, driven through a fixture of made-up
 * handles. Each test configures its fake or fixture, runs LowerToken or
 * HandleScrubber::CloseHandles, and compares the recorded steps, closed handles or exit code with
 * the expected ones. The heap-signature check is tested on a hand-built header buffer. The last
 * test uses the real system to list handles and read their type names.
 */
#include "sandbox/win/src/target_services.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/win/scoped_handle.h"
#include "gtest/gtest.h"
#include "sandbox/win/src/handle_scrubber.h"
#include "sandbox/win/src/sandbox.h"
#include "sandbox/win/src/sandbox_types.h"

namespace sandbox {
namespace {

// Records each step and fails the one named in `fail`.
class FakeLowering final : public TargetLoweringSystem {
 public:
  // An empty `fail` lets every step succeed; otherwise any step whose text starts with `fail`
  // returns false.
  explicit FakeLowering(std::string fail = "") : fail_(std::move(fail)) {}

  bool SetOwnIntegrityLabel(uint32_t rid) override { return Step("label " + std::to_string(rid)); }
  bool RevertToSelf() override { return Step("revert"); }
  bool FlushRegistryRoot(HKEY root) override {
    // Any root other than the first two is recorded as HKU, because LowerToken flushes only these
    // three roots.
    return Step(root == HKEY_LOCAL_MACHINE ? "flush HKLM" : root == HKEY_CLASSES_ROOT ? "flush HKCR" : "flush HKU");
  }
  bool DisablePredefinedCache() override { return Step("cache"); }
  bool WarmUpLocale() override { return Step("locale"); }
  bool CloseHandles(const uint8_t (&config)[5], uint8_t* csrss_connected) override {
    *csrss_connected = config[4] ? 0 : 1;
    return Step("close");
  }
  bool ApplyDelayedMitigations(MitigationFlags startup, MitigationFlags delayed) override {
    char text[64];
    // Prints both flag sets in hex, so the startup value 0x40 with a delayed value of 0x11 is
    // recorded as "mitigations 40 11".
    std::snprintf(text, sizeof(text), "mitigations %llx %llx", static_cast<unsigned long long>(startup),
                  static_cast<unsigned long long>(delayed));
    return Step(text);
  }

  std::vector<std::string> steps;

 private:
  bool Step(const std::string& step) {
    steps.push_back(step);
    // rfind(fail_, 0) == 0 means `step` starts with `fail_`. An empty `fail_` is a prefix of every
    // string, so the empty case needs its own check. For example, "label" fails "label 4096", and
    // "flush HKCR" fails only that one flush.
    return step.rfind(fail_, 0) != 0 || fail_.empty();
  }
  std::string fail_;
};

// Closing is turned on by the master byte plus the port kind alone. The startup set is always
// 0x40.
LoweringInputs Inputs(uint32_t integrity, bool close, MitigationFlags delayed) {
  LoweringInputs inputs = {};
  inputs.delayed_integrity_level = integrity;
  if (close) {
    inputs.scrub_config[0] = 1;
    inputs.scrub_config[4] = 1;  // disconnect from the client/server runtime
  }
  inputs.startup_mitigations = 0x40;
  inputs.delayed_mitigations = delayed;
  return inputs;
}

TEST(LowerTokenTest, EveryStepRunsInItsOrder) {
  FakeLowering system;
  TargetState state{1, 1};
  EXPECT_EQ(LowerToken(Inputs(INTEGRITY_LEVEL_LOW, true, 0x11), &system, &state), 0u);
  // The label for INTEGRITY_LEVEL_LOW is 4096 (0x1000). The sequence must run in this order:
  // label, revert, the three registry flushes, cache, locale, close, then mitigations.
  EXPECT_EQ(system.steps, (std::vector<std::string>{"label 4096", "revert", "flush HKLM", "flush HKCR", "flush HKU",
                                                     "cache", "locale", "close", "mitigations 40 11"}));
  // Starting from state 1, a full lowering is expected to leave state 2, and the runtime is
  // disconnected because the port kind was closed.
  EXPECT_EQ(state.state, 2u);
  EXPECT_EQ(state.csrss_connected, 0);
}

TEST(LowerTokenTest, LevelSevenAndNothingToCloseOrApplyLeaveThoseStepsOut) {
  FakeLowering system;
  TargetState state{1, 0};
  // Level 7 skips the label step. A zero master byte skips closing, and a zero delayed set skips
  // the mitigation step.
  EXPECT_EQ(LowerToken(Inputs(INTEGRITY_LEVEL_LAST, false, 0), &system, &state), 0u);
  EXPECT_EQ(system.steps,
            (std::vector<std::string>{"revert", "flush HKLM", "flush HKCR", "flush HKU", "cache", "locale"}));
  // The state starts at 0, so the 1 here must have been written by LowerToken even though no
  // closing ran.
  EXPECT_EQ(state.csrss_connected, 1) << "closing disabled keeps the runtime";
}

TEST(LowerTokenTest, IntegrityLevelsMapToTheirLabels) {
  // Indexed by integrity level 0 to 6; index 4 gives the 0x1000 seen as "label 4096" above, and
  // the last level gives a label of 0.
  const uint32_t rids[] = {0x4000, 0x3000, 0x2000, 0x1800, 0x1000, 0x800, 0};
  for (uint32_t level = 0; level < 7; ++level) {
    FakeLowering system;
    TargetState state;
    ASSERT_EQ(LowerToken(Inputs(level, false, 0), &system, &state), 0u);
    EXPECT_EQ(system.steps.front(), "label " + std::to_string(rids[level])) << level;
  }
}

// A failing step ends the lowering with its exit code; nothing after it runs.
TEST(LowerTokenTest, EachFailingStepEndsWithItsExitCode) {
  struct Case {
    const char* fail;
    uint32_t exit_code;
    size_t steps_run;
  } cases[] = {
      {"label", SBOX_FATAL_INTEGRITY, 1},     {"revert", SBOX_FATAL_DROPTOKEN, 2},
      {"flush HKCR", SBOX_FATAL_FLUSHANDLES, 4}, {"cache", SBOX_FATAL_CACHEDISABLE, 6},
      {"locale", SBOX_FATAL_WARMUP, 7},       {"close", SBOX_FATAL_CLOSEHANDLES, 8},
      {"mitigations", SBOX_FATAL_MITIGATION, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    FakeLowering system(c.fail);
    TargetState state{1, 1};
    EXPECT_EQ(LowerToken(Inputs(INTEGRITY_LEVEL_LOW, true, 0x11), &system, &state), c.exit_code);
    EXPECT_EQ(system.steps.size(), c.steps_run);
  }
}

TEST(LowerTokenTest, ADelayedSetOutsideTheMaskEndsBeforeAnyMitigationIsApplied) {
  FakeLowering system;
  TargetState state;
  // The delayed set 0x80 must be refused before ApplyDelayedMitigations is called. Because closing
  // is off, "locale" is the last step recorded.
  EXPECT_EQ(LowerToken(Inputs(INTEGRITY_LEVEL_LAST, false, 0x80), &system, &state), SBOX_FATAL_MITIGATION);
  EXPECT_EQ(system.steps.back(), "locale");
}

// Handles of a made-up process, with their types and names.
class FixtureHandles final : public HandleScrubberSystem {
 public:
  struct Object {
    std::wstring type;
    std::wstring name;
  };

  bool IsVerifierLoaded() override { return verifier; }
  bool ListHandles(std::vector<HANDLE>* handles) override {
    if (!listable) return false;
    for (const auto& [value, object] : objects) handles->push_back(reinterpret_cast<HANDLE>(value));
    return true;
  }
  std::optional<std::wstring> TypeName(HANDLE handle) override {
    const auto it = objects.find(reinterpret_cast<uintptr_t>(handle));
    // An empty type string stands for a handle whose type cannot be read, so the scrubber gets no
    // type for 0x2c.
    if (it == objects.end() || it->second.type.empty()) return std::nullopt;
    return it->second.type;
  }
  std::optional<std::wstring> ObjectName(HANDLE handle) override {
    return objects.at(reinterpret_cast<uintptr_t>(handle)).name;
  }
  bool EnumerateSystemLocales() override {
    ++locale_enumerations;
    return locales;
  }
  std::optional<HANDLE> FindCsrssHeap() override {
    if (!heap) return std::nullopt;
    // The heap's value is fixed; only the `heap` switch decides whether it is found.
    return reinterpret_cast<HANDLE>(0x5000);
  }
  void DestroyHeap(HANDLE) override { ++heaps_destroyed; }
  bool CloseHandle(HANDLE handle) override {
    closed.push_back(reinterpret_cast<uintptr_t>(handle));
    return true;
  }
  void FillSlot(HANDLE handle) override { filled.push_back(reinterpret_cast<uintptr_t>(handle)); }

  // Besides the one target per kind, this includes near-misses that must stay open: 0x14 has a
  // longer name, 0x20 has an extra path part, 0x30 has a type that differs only in case, and 0x34
  // is the right name on an Event.
  std::map<uintptr_t, Object> objects = {
      {0x10, {L"Section", L"\\Sessions\\1\\BaseNamedObjects\\windows_shell_global_counters"}},
      {0x14, {L"Section", L"\\BaseNamedObjects\\windows_shell_global_counters_and_more"}},
      {0x18, {L"File", L"\\Device\\DeviceApi"}},
      {0x1c, {L"File", L"\\Device\\KsecDD"}},
      {0x20, {L"File", L"\\Device\\KsecDD\\x"}},
      {0x24, {L"ALPC Port", L""}},
      {0x28, {L"ALPC Port", L""}},
      {0x2c, {L"", L""}},  // type unreadable
      {0x30, {L"file", L"\\Device\\KsecDD"}},  // names are compared case-sensitively
      {0x34, {L"Event", L"\\Device\\KsecDD"}},
  };
  bool verifier = false;
  bool listable = true;
  bool locales = true;
  bool heap = true;
  int locale_enumerations = 0;
  int heaps_destroyed = 0;
  std::vector<uintptr_t> closed;
  std::vector<uintptr_t> filled;
};

TEST(HandleScrubberTest, EachKindClosesOnlyItsOwnHandles) {
  struct Case {
    const char* what;
    uint8_t config[5];
    std::vector<uintptr_t> closed;
    std::vector<uintptr_t> filled;
    uint8_t csrss_connected;
  } cases[] = {
      {"disabled kinds", {1, 0, 0, 0, 0}, {}, {}, 1},
      {"shell counters", {1, 1, 0, 0, 0}, {0x10}, {}, 1},
      {"device api", {1, 0, 1, 0, 0}, {0x18}, {0x18}, 1},
      {"ksecdd", {1, 0, 0, 1, 0}, {0x1c}, {0x1c}, 1},
      {"alpc ports", {1, 0, 0, 0, 1}, {0x24, 0x28}, {}, 0},
      {"everything", {1, 1, 1, 1, 1}, {0x10, 0x18, 0x1c, 0x24, 0x28}, {0x18, 0x1c}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FixtureHandles handles;
    HandleScrubber scrubber(c.config, &handles);
    EXPECT_TRUE(scrubber.CloseHandles());
    EXPECT_EQ(handles.closed, c.closed);
    EXPECT_EQ(handles.filled, c.filled);
    EXPECT_EQ(scrubber.csrss_connected(), c.csrss_connected);
  }
}

TEST(HandleScrubberTest, PortsStayOpenWithoutTheRuntimesHeapOrItsLocales) {
  // When the locales cannot be enumerated, neither port is closed and no heap is destroyed,
  // whether or not the runtime's heap is found.
  for (const bool heap_found : {false, true}) {
    FixtureHandles handles;
    handles.heap = heap_found;
    handles.locales = false;
    const uint8_t config[5] = {1, 0, 0, 0, 1};
    HandleScrubber scrubber(config, &handles);
    EXPECT_TRUE(scrubber.CloseHandles());
    EXPECT_TRUE(handles.closed.empty());
    EXPECT_EQ(scrubber.csrss_connected(), 1);
    EXPECT_EQ(handles.heaps_destroyed, 0);
  }
  FixtureHandles handles;
  handles.heap = false;
  const uint8_t config[5] = {1, 0, 0, 0, 1};
  HandleScrubber scrubber(config, &handles);
  EXPECT_TRUE(scrubber.CloseHandles());
  EXPECT_TRUE(handles.closed.empty());
  // With the locales available but no heap found, both ports stay open, and enumeration runs once
  // per port (0x24 and 0x28).
  EXPECT_EQ(handles.locale_enumerations, 2) << "tried again for the second port";
}

TEST(HandleScrubberTest, VerifierMeansNothingClosedAndAnUnlistableProcessFails) {
  const uint8_t config[5] = {1, 1, 1, 1, 1};
  FixtureHandles verified;
  verified.verifier = true;
  // A loaded verifier makes closing succeed without closing anything. A process whose handles
  // cannot be listed makes it fail.
  EXPECT_TRUE(HandleScrubber(config, &verified).CloseHandles());
  EXPECT_TRUE(verified.closed.empty());

  FixtureHandles unlistable;
  unlistable.listable = false;
  EXPECT_FALSE(HandleScrubber(config, &unlistable).CloseHandles());
}

TEST(HandleScrubberTest, TheRuntimesHeapIsKnownByItsSignatures) {
  std::vector<uint8_t> header(256);
  const uint64_t address = 0x00000234'56780000;
  auto put32 = [&](size_t offset, uint32_t value) { std::memcpy(header.data() + offset, &value, 4); };
  // The header passes only when all four hold: 0xFFEEFFEE at offset 16, the heap's own address at
  // 40, 0x8123 at 112, and 0xEEFFEEFF at 152. The second signature ends at byte 156, so a 155-byte
  // header is refused.
  put32(16, 0xFFEEFFEE);
  std::memcpy(header.data() + 40, &address, 8);
  put32(112, 0x8123);
  put32(152, 0xEEFFEEFF);
  EXPECT_TRUE(LooksLikeCsrssHeap(header.data(), header.size(), address));
  EXPECT_FALSE(LooksLikeCsrssHeap(header.data(), header.size(), address + 0x1000)) << "not its own address";
  EXPECT_FALSE(LooksLikeCsrssHeap(header.data(), 155, address)) << "header too short";
  put32(112, 0x4123);
  EXPECT_FALSE(LooksLikeCsrssHeap(header.data(), header.size(), address)) << "flags";
  put32(112, 0x8123);
  put32(152, 0);
  EXPECT_FALSE(LooksLikeCsrssHeap(header.data(), header.size(), address)) << "second signature";
}

// Windows lists the process's handles; Wine does not model the handle table, so there lowering
// with closing enabled fails while the real steps before it succeed. Which system this is decides
// what must come out, not what came out.
TEST(HandleScrubberTest, TheRealSystemListsHandlesOrSaysWhyNot) {
  // Creating an event gives the listing one handle whose value and type are known.
  base::win::ScopedHandle event(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  ASSERT_TRUE(event.is_valid());
  const bool wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  std::vector<HANDLE> handles;
  ::SetLastError(0);
  const bool listed = RealHandleScrubberSystem()->ListHandles(&handles);
  if (wine) {
    EXPECT_FALSE(listed);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  } else {
    ASSERT_TRUE(listed);
    EXPECT_NE(std::find(handles.begin(), handles.end(), event.get()), handles.end()) << "the event just made";
  }
  // Reading a type name is expected to work on both systems, whatever the listing did.
  EXPECT_EQ(RealHandleScrubberSystem()->TypeName(event.get()), std::optional<std::wstring>(L"Event"));
}

}  // namespace
}  // namespace sandbox
