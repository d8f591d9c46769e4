/*
 * Tests the alternate desktop helpers in two ways: direct checks of names, DACL entries and label
 * ACLs, and runs of AlternateDesktops against RecordingDesktopApi. That class hands out fixed fake
 * handles and logs every call, so the tests can assert the exact call order, access masks, DACLs
 * and labels passed to the system. Its `fail` field makes one named step fail, which drives each
 * failure path in turn. Its `open` counter shows whether every handle that was made got closed
 * again. The two AlternateDesktopSystemTest cases run on the real window system and expect
 * different results under Wine.
 */
#include "sandbox/win/src/alternate_desktop.h"

#include <map>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/test_process.h"

namespace sandbox {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The flag says whether the desktop sits on an alternate window station; false adds the
// local_winstation_ part. The process id follows 0x as unpadded upper-case hex, so 0x1A2B stays
// four digits and 0xFFFFFFFF keeps all eight.
TEST(AlternateDesktopTest, NamesCarryTheBrokersProcessIdAndWhereTheDesktopLives) {
  EXPECT_EQ(AlternateDesktopNameFor(0x1A2B, false), L"sbox_alternate_desktop_local_winstation_0x1A2B");
  EXPECT_EQ(AlternateDesktopNameFor(0x1A2B, true), L"sbox_alternate_desktop_0x1A2B");
  EXPECT_EQ(AlternateDesktopNameFor(0xFFFFFFFF, true), L"sbox_alternate_desktop_0xFFFFFFFF");
}

// A decoded ACE cut down to what the DACL tests compare: its type byte, access mask and SID in
// string form. The defaulted == lets gmock matchers compare whole entries.
struct Ace {
  BYTE type;
  ACCESS_MASK mask;
  std::wstring sid;
  friend bool operator==(const Ace&, const Ace&) = default;
};

// Walks the ACL held in `dacl` with GetAce in stored order, so tests can check both content and
// order; the buffer must already hold a valid ACL, since its size is not checked here.
std::vector<Ace> Aces(const std::vector<uint8_t>& dacl) {
  std::vector<Ace> aces;
  auto* acl = reinterpret_cast<ACL*>(const_cast<uint8_t*>(dacl.data()));
  for (WORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    EXPECT_TRUE(::GetAce(acl, i, &ace));
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);  // same layout for deny
    // The SID of each entry starts at SidStart and is turned into its S-1-… text for comparison.
    aces.push_back({allowed->Header.AceType, allowed->Mask, Sid::FromPsid(&allowed->SidStart).ToString()});
  }
  return aces;
}

// Applying the entries to no DACL at all yields three entries, one deny and two GENERIC_ALL
// grants; the deny mask is compared against the exact literal the code must produce.
TEST(AlternateDesktopTest, DesktopDaclDeniesRestrictedCodeAndReplacesANullDacl) {
  std::vector<uint8_t> from_null;
  ASSERT_EQ(ApplyAccessEntries(nullptr, AlternateDesktopDaclEntries(true), &from_null), ERROR_SUCCESS);
  EXPECT_THAT(Aces(from_null), ::testing::UnorderedElementsAre(Ace{ACCESS_DENIED_ACE_TYPE, 0xD013E, L"S-1-5-12"},
                                                               Ace{ACCESS_ALLOWED_ACE_TYPE, GENERIC_ALL, L"S-1-15-2-1"},
                                                               Ace{ACCESS_ALLOWED_ACE_TYPE, GENERIC_ALL, L"S-1-1-0"}));
  // Denials come first, or the grant would win.
  EXPECT_EQ(Aces(from_null)[0].type, ACCESS_DENIED_ACE_TYPE);

  // Builds a one-entry DACL that grants 0x1FF to a user SID, as a desktop with an existing DACL
  // would carry.
  std::vector<uint8_t> sample;
  ASSERT_EQ(
      ApplyAccessEntries(
          nullptr, {{*Sid::FromString(L"S-1-5-21-1-2-3-1000"), AccessMode::kGrant, 0x1FF, NO_INHERITANCE}}, &sample),
      ERROR_SUCCESS);
  std::vector<uint8_t> updated;
  ASSERT_EQ(
      ApplyAccessEntries(reinterpret_cast<const ACL*>(sample.data()), AlternateDesktopDaclEntries(false), &updated),
      ERROR_SUCCESS);
  // With an existing DACL no grants are added: the deny entry goes in front, and the existing
  // grant is kept unchanged after it.
  EXPECT_THAT(Aces(updated), ElementsAre(Ace{ACCESS_DENIED_ACE_TYPE, 0xD013E, L"S-1-5-12"},
                                         Ace{ACCESS_ALLOWED_ACE_TYPE, 0x1FF, L"S-1-5-21-1-2-3-1000"}));
}

// Hands out made-up handles and records what it was asked; `fail` names the step that fails.
class RecordingDesktopApi : public DesktopApi {
 public:
  // Returns whichever station the last successful switch set, so the test can check that the
  // broker ends back on kOwnStation.
  HWINSTA GetProcessWindowStation() override {
    calls.push_back("get-station");
    return fail == "get-station" ? nullptr : current_station;
  }
  HDESK GetThreadDesktop() override {
    calls.push_back("get-desktop");
    return fail == "get-desktop" ? nullptr : kThreadDesktop;
  }
  // Only kOwnStation counts as a station, and any other handle is read as a desktop. A station
  // reads back the two-byte DACL {7, 7}, while a desktop reads back a null DACL. So the station's
  // DACL is passed through unchanged, and the desktop's must be built from the null case.
  DWORD ReadDacl(HANDLE object, ObjectDacl* dacl) override {
    const bool station = object == reinterpret_cast<HANDLE>(kOwnStation);
    calls.push_back(station ? "read-station-dacl" : "read-desktop-dacl");
    if (fail == calls.back()) return ERROR_ACCESS_DENIED;
    if (station) {
      *dacl = std::vector<uint8_t>{7, 7};
    } else {
      dacl->reset();
    }
    return ERROR_SUCCESS;
  }
  // Records every requested access so a retry can be seen. The "station-access" failure refuses
  // only the first attempt, which lets the second one, with narrower access, succeed.
  HWINSTA CreateWindowStation(ACCESS_MASK access, const ObjectDacl& dacl) override {
    calls.push_back("create-station");
    station_accesses.push_back(access);
    station_dacl = dacl;
    if (fail == "create-station" || (fail == "station-access" && station_accesses.size() == 1)) {
      ::SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    ++open;
    return kNewStation;
  }
  // A failing switch leaves current_station untouched, which is why the failure test resets it
  // before trying again.
  BOOL SetProcessWindowStation(HWINSTA station) override {
    const bool to_new = station == kNewStation;
    calls.push_back(to_new ? "switch-to-new" : "switch-back");
    if (fail == calls.back()) return FALSE;
    current_station = station;
    return TRUE;
  }
  // Remembers which station was current at creation, showing whether the desktop was made on the
  // new station or on the broker's own.
  HDESK CreateDesktop(const std::wstring& name, ACCESS_MASK access, const ObjectDacl& dacl) override {
    calls.push_back("create-desktop");
    desktop_name = name;
    desktop_access = access;
    desktop_dacl = dacl;
    desktop_created_on = current_station;
    if (fail == "create-desktop") return nullptr;
    ++open;
    return kNewDesktop;
  }
  // The new station reports a fixed name and anything else reports the last desktop name; "name"
  // makes every lookup return empty.
  std::wstring ObjectName(HANDLE object) override {
    if (fail == "name") return {};
    if (object == reinterpret_cast<HANDLE>(kNewStation)) return L"Service-0x0-0$";
    return desktop_name;
  }
  DWORD SetLabel(HDESK, DWORD rid) override {
    labels.push_back(rid);
    return fail == "label" ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
  }
  // open counts created objects minus closed ones, so zero after a run means every handle that was
  // made was closed.
  void CloseDesktop(HDESK) override { --open; }
  void CloseWindowStation(HWINSTA) override { --open; }
  DWORD ProcessId() override { return 0x1A2B; }

  static inline const HWINSTA kOwnStation = reinterpret_cast<HWINSTA>(0x10);
  static inline const HWINSTA kNewStation = reinterpret_cast<HWINSTA>(0x20);
  static inline const HDESK kThreadDesktop = reinterpret_cast<HDESK>(0x30);
  static inline const HDESK kNewDesktop = reinterpret_cast<HDESK>(0x40);

  // Names the one step to fail: a string pushed into calls, or one of the special cases
  // "station-access", "name" and "label". Empty means nothing fails.
  std::string fail;
  HWINSTA current_station = kOwnStation;
  HWINSTA desktop_created_on = nullptr;
  std::vector<std::string> calls;
  std::vector<ACCESS_MASK> station_accesses;
  ObjectDacl station_dacl, desktop_dacl;
  std::wstring desktop_name;
  ACCESS_MASK desktop_access = 0;
  std::vector<DWORD> labels;
  int open = 0;
};

// The full order for a desktop on a new station: read the broker's station DACL and copy it to the
// new station, then read the thread desktop's DACL. The switch to the new station wraps only
// CreateDesktop, and the broker switches back right after.
TEST(AlternateDesktopTest, AlternateStationDesktopGetsBuiltSecurity_CheckedThroughTheSeamBecauseWineDropsDesktopDacls) {
  RecordingDesktopApi api;
  AlternateDesktops desktops(&api);
  ASSERT_EQ(desktops.Make(DesktopKind::kAlternateWinstation), SBOX_ALL_OK);
  EXPECT_THAT(api.calls,
              ElementsAre("get-station", "read-station-dacl", "create-station", "get-desktop", "read-desktop-dacl",
                          "get-station", "switch-to-new", "create-desktop", "switch-back"));
  EXPECT_THAT(api.station_accesses, ElementsAre(static_cast<ACCESS_MASK>(GENERIC_READ | WINSTA_CREATEDESKTOP)));
  EXPECT_EQ(api.station_dacl, ObjectDacl(std::vector<uint8_t>{7, 7}));
  EXPECT_EQ(api.desktop_created_on, RecordingDesktopApi::kNewStation);
  EXPECT_EQ(api.current_station, RecordingDesktopApi::kOwnStation);
  EXPECT_EQ(api.desktop_name, L"sbox_alternate_desktop_0x1A2B");
  EXPECT_EQ(api.desktop_access, static_cast<ACCESS_MASK>(WRITE_OWNER | WRITE_DAC | READ_CONTROL | DESKTOP_CREATEWINDOW |
                                                         DESKTOP_READOBJECTS));
  // The thread desktop read back a null DACL, so the new desktop must get exactly the DACL built
  // from the null case.
  ASSERT_TRUE(api.desktop_dacl);
  std::vector<uint8_t> expected;
  ASSERT_EQ(ApplyAccessEntries(nullptr, AlternateDesktopDaclEntries(true), &expected), ERROR_SUCCESS);
  EXPECT_EQ(*api.desktop_dacl, expected);
  // A desktop with a station of its own is named as station and desktop joined by a backslash; the
  // kinds that were not made give empty names.
  EXPECT_EQ(desktops.Name(DesktopKind::kAlternateWinstation), L"Service-0x0-0$\\sbox_alternate_desktop_0x1A2B");
  EXPECT_EQ(desktops.Name(DesktopKind::kAlternateDesktop), L"");
  EXPECT_EQ(desktops.Name(DesktopKind::kDefault), L"");

  // An existing desktop is reused without a call.
  api.calls.clear();
  EXPECT_EQ(desktops.Make(DesktopKind::kAlternateWinstation), SBOX_ALL_OK);
  EXPECT_THAT(api.calls, IsEmpty());
  // CloseAll closes both the desktop and its station and empties the slot, so the name becomes
  // empty as well.
  desktops.CloseAll();
  EXPECT_EQ(api.open, 0);
  EXPECT_EQ(desktops.Name(DesktopKind::kAlternateWinstation), L"");
}

// On the broker's own station no station is read, created or switched, and the kDefault kind makes
// nothing yet still succeeds.
TEST(AlternateDesktopTest, DesktopOnTheOwnStationNeedsNoSwitch) {
  RecordingDesktopApi api;
  AlternateDesktops desktops(&api);
  ASSERT_EQ(desktops.Make(DesktopKind::kAlternateDesktop), SBOX_ALL_OK);
  EXPECT_THAT(api.calls, ElementsAre("get-desktop", "read-desktop-dacl", "create-desktop"));
  EXPECT_EQ(desktops.Name(DesktopKind::kAlternateDesktop), L"sbox_alternate_desktop_local_winstation_0x1A2B");
  EXPECT_EQ(desktops.Make(DesktopKind::kDefault), SBOX_ALL_OK);
}

// After the first attempt is refused, the second asks for WINSTA_CREATEDESKTOP |
// WINSTA_READATTRIBUTES instead of GENERIC_READ | WINSTA_CREATEDESKTOP.
TEST(AlternateDesktopTest, AStationRefusedForReadingIsRetriedWithLessAccess) {
  RecordingDesktopApi api;
  api.fail = "station-access";
  AlternateDesktops desktops(&api);
  ASSERT_EQ(desktops.Make(DesktopKind::kAlternateWinstation), SBOX_ALL_OK);
  EXPECT_THAT(api.station_accesses,
              ElementsAre(static_cast<ACCESS_MASK>(GENERIC_READ | WINSTA_CREATEDESKTOP),
                          static_cast<ACCESS_MASK>(WINSTA_CREATEDESKTOP | WINSTA_READATTRIBUTES)));
}

// Each entry pairs a failing step with the result Make must return. A failed switch to the new
// station is reported as a desktop-creation failure, and so is a failed name lookup after
// everything was created.
TEST(AlternateDesktopTest, EachFailingStepGivesItsResultAndLeavesNothingOpen) {
  const std::vector<std::pair<std::string, SandboxResult>> cases = {
      {"get-station", SBOX_ERROR_CANNOT_GET_WINSTATION},
      {"read-station-dacl", SBOX_ERROR_CANNOT_QUERY_WINSTATION_SECURITY},
      {"create-station", SBOX_ERROR_CANNOT_CREATE_WINSTATION},
      {"get-desktop", SBOX_ERROR_CANNOT_GET_DESKTOP},
      {"read-desktop-dacl", SBOX_ERROR_CANNOT_QUERY_DESKTOP_SECURITY},
      {"switch-to-new", SBOX_ERROR_CANNOT_CREATE_DESKTOP},
      {"create-desktop", SBOX_ERROR_CANNOT_CREATE_DESKTOP},
      {"switch-back", SBOX_ERROR_FAILED_TO_SWITCH_BACK_WINSTATION},
      {"name", SBOX_ERROR_CANNOT_CREATE_DESKTOP},
  };
  for (const auto& [step, result] : cases) {
    SCOPED_TRACE(step);
    RecordingDesktopApi api;
    api.fail = step;
    AlternateDesktops desktops(&api);
    EXPECT_EQ(desktops.Make(DesktopKind::kAlternateWinstation), result);
    // Nothing stays open and the slot stays empty, even when switch-back fails after the station
    // and desktop were already made.
    EXPECT_EQ(api.open, 0);
    EXPECT_EQ(desktops.holder(DesktopKind::kAlternateWinstation), nullptr);
    // The slot is free again: the next attempt starts from the beginning.
    api.fail.clear();
    // A failed switch back left the fake on the new station, so it is put back before the retry.
    api.current_station = RecordingDesktopApi::kOwnStation;
    EXPECT_EQ(desktops.Make(DesktopKind::kAlternateWinstation), SBOX_ALL_OK);
  }
}

// Trace of the labels: LOW sets 0x1000. MEDIUM is more trusted and LOW is equal, so neither calls
// SetLabel. UNTRUSTED fails under "label" after recording 0 and leaves integrity at LOW, and the
// retry records 0 again, giving {0x1000, 0, 0}. Before Make there is no desktop, which gives
// SBOX_ERROR_CANNOT_CREATE_DESKTOP.
TEST(AlternateDesktopTest, DesktopLabelOnlyMovesTowardsLessTrust_CheckedThroughTheSeamBecauseWineKeepsNoLabels) {
  RecordingDesktopApi api;
  AlternateDesktops desktops(&api);
  EXPECT_EQ(desktops.SetIntegrity(DesktopKind::kAlternateDesktop, INTEGRITY_LEVEL_LOW),
            SBOX_ERROR_CANNOT_CREATE_DESKTOP);
  ASSERT_EQ(desktops.Make(DesktopKind::kAlternateDesktop), SBOX_ALL_OK);
  EXPECT_EQ(desktops.SetIntegrity(DesktopKind::kAlternateDesktop, INTEGRITY_LEVEL_LOW), SBOX_ALL_OK);
  EXPECT_EQ(desktops.SetIntegrity(DesktopKind::kAlternateDesktop, INTEGRITY_LEVEL_MEDIUM), SBOX_ALL_OK);
  EXPECT_EQ(desktops.SetIntegrity(DesktopKind::kAlternateDesktop, INTEGRITY_LEVEL_LOW), SBOX_ALL_OK);
  api.fail = "label";
  EXPECT_EQ(desktops.SetIntegrity(DesktopKind::kAlternateDesktop, INTEGRITY_LEVEL_UNTRUSTED),
            SBOX_ERROR_CANNOT_SET_DESKTOP_INTEGRITY);
  EXPECT_EQ(desktops.holder(DesktopKind::kAlternateDesktop)->integrity, INTEGRITY_LEVEL_LOW);
  api.fail.clear();
  EXPECT_EQ(desktops.SetIntegrity(DesktopKind::kAlternateDesktop, INTEGRITY_LEVEL_UNTRUSTED), SBOX_ALL_OK);
  EXPECT_THAT(api.labels, ElementsAre(0x1000u, 0u, 0u));
  // kDefault has no desktop to label, so it succeeds without a call.
  EXPECT_EQ(desktops.SetIntegrity(DesktopKind::kDefault, INTEGRITY_LEVEL_LOW), SBOX_ALL_OK);
}

// Both kinds are made on the real system. Without Wine, the desktop on the broker's own station is
// named by its desktop name alone.
TEST(AlternateDesktopSystemTest, RealDesktopsAreMadeOrRefusedWhereTheirSecurityCannotBeRead) {
  AlternateDesktops desktops;
  const SandboxResult on_own_station = desktops.Make(DesktopKind::kAlternateDesktop);
  const SandboxResult on_new_station = desktops.Make(DesktopKind::kAlternateWinstation);
  if (testing_support::RunningUnderWine()) {
    // Wine hands out the process's station and the thread's desktop without READ_CONTROL.
    EXPECT_EQ(on_own_station, SBOX_ERROR_CANNOT_QUERY_DESKTOP_SECURITY);
    EXPECT_EQ(on_new_station, SBOX_ERROR_CANNOT_QUERY_WINSTATION_SECURITY);
    EXPECT_EQ(desktops.Name(DesktopKind::kAlternateDesktop), L"");
  } else {
    EXPECT_EQ(on_own_station, SBOX_ALL_OK);
    EXPECT_EQ(on_new_station, SBOX_ALL_OK);
    EXPECT_EQ(desktops.Name(DesktopKind::kAlternateDesktop), AlternateDesktopNameFor(::GetCurrentProcessId(), false));
  }
}

// Wine accepts a label on a desktop and keeps none, so what is checked is the ACL the system is
// handed: one mandatory label entry for the level, which keeps lower levels from writing up.
TEST(AlternateDesktopTest, TheLabelHandedToTheSystemNamesTheLevelAndRefusesWritesUp) {
  // Each RID must come out as a valid ACL with one non-inherited mandatory label ACE, whose mask
  // is no-write-up. Its SID must have 16 as the last byte of the six-byte authority and one
  // sub-authority equal to the RID.
  for (DWORD rid : {DWORD{0x0000}, DWORD{0x1000}, DWORD{0x2000}}) {
    std::vector<uint8_t> sacl = MandatoryLabelAcl(rid);
    ASSERT_FALSE(sacl.empty());
    auto* acl = reinterpret_cast<PACL>(sacl.data());
    ASSERT_TRUE(::IsValidAcl(acl));
    EXPECT_EQ(acl->AceCount, 1);
    void* raw = nullptr;
    ASSERT_TRUE(::GetAce(acl, 0, &raw));
    const auto* ace = static_cast<const SYSTEM_MANDATORY_LABEL_ACE*>(raw);
    EXPECT_EQ(ace->Header.AceType, SYSTEM_MANDATORY_LABEL_ACE_TYPE);
    EXPECT_EQ(ace->Header.AceFlags, 0);  // no inheritance
    EXPECT_EQ(ace->Mask, static_cast<DWORD>(SYSTEM_MANDATORY_LABEL_NO_WRITE_UP));
    auto sid = reinterpret_cast<PSID>(const_cast<DWORD*>(&ace->SidStart));
    EXPECT_EQ(::GetSidIdentifierAuthority(sid)->Value[5], 16);
    ASSERT_EQ(*::GetSidSubAuthorityCount(sid), 1);
    EXPECT_EQ(*::GetSidSubAuthority(sid, 0), rid);
  }
}

// Creates a throwaway desktop named after the test process's id, so separate runs do not share a
// name, and checks the real SetLabel and ObjectName against it.
TEST(AlternateDesktopSystemTest, ARealDesktopTakesTheLabelCallAndKeepsItsName) {
  const std::wstring name = L"sbox_label_test_" + std::to_wstring(::GetCurrentProcessId());
  HDESK desktop = ::CreateDesktopW(name.c_str(), nullptr, nullptr, 0, GENERIC_ALL, nullptr);
  ASSERT_NE(desktop, nullptr) << ::GetLastError();
  EXPECT_EQ(SystemDesktopApi()->SetLabel(desktop, 0x1000), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(SystemDesktopApi()->ObjectName(desktop), name);
  SystemDesktopApi()->CloseDesktop(desktop);
}

}  // namespace
}  // namespace sandbox
