/*
 * Tests the app-container helpers in four groups: capability SIDs built from numbers and names,
 * lowbox containers with their two capability lists, the security-capabilities block that copies
 * the SIDs it points to, and profile creation. Profile creation runs against
 * FakeAppContainerSystem, which scripts the derive and register answers and records every derive,
 * register and unregister call, while the folder work runs for real under a temporary directory.
 * Each profile test builds its own fake and temporary folder, so the recorded calls and the
 * folders seen belong to that case alone.
 */
#include "sandbox/win/src/app_container.h"

#include <aclapi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/win/scoped_generic.h"
#include "base/win/scoped_handle.h"
#include "testing/temp_dir.h"

namespace sandbox {
namespace {

// Turns each SID into its "S-1-…" text so whole lists compare with EXPECT_EQ and a failure prints
// readable SIDs.
std::vector<std::wstring> Strings(const std::vector<SidBytes>& sids) {
  std::vector<std::wstring> texts;
  for (const SidBytes& sid : sids) texts.push_back(SidToString(sid));
  return texts;
}

TEST(AppContainerTest, CapabilitySidsFromNumbersAndNames) {
  // WellKnownCapabilitySid(n) yields S-1-15-3-(n+1): 0 gives the sub-authority 1 and 1023 gives
  // 1024.
  EXPECT_EQ(SidToString(WellKnownCapabilitySid(0)), L"S-1-15-3-1");
  EXPECT_EQ(SidToString(WellKnownCapabilitySid(1023)), L"S-1-15-3-1024");
  // Name lookup ignores case. "INTERNETclientSERVER" still finds its well-known SID, and both
  // spellings of myCapability give one SID because the name is upper-cased before it is digested.
  struct Case {
    const wchar_t* name;
    const wchar_t* sid;
  } cases[] = {
      {L"internetClient", L"S-1-15-3-1"},
      {L"INTERNETclientSERVER", L"S-1-15-3-2"},
      {L"contacts", L"S-1-15-3-12"},
      // Unlisted names are upper-cased and digested: SHA-256 of "MYCAPABILITY" in UTF-16LE, as
      // eight little-endian words.
      {L"myCapability",
       L"S-1-15-3-1024-4261994221-3271795132-3651070439-830838980-3380963370-2858447480-657390409-4189018268"},
      {L"MYCAPABILITY",
       L"S-1-15-3-1024-4261994221-3271795132-3651070439-830838980-3380963370-2858447480-657390409-4189018268"},
  };
  for (const Case& c : cases) {
    const auto sid = NamedCapabilitySid(c.name);
    // Asserts before dereferencing the optional; streaming the name tells which case failed.
    ASSERT_TRUE(sid) << c.name;
    EXPECT_EQ(SidToString(*sid), c.sid) << c.name;
  }
}

TEST(AppContainerTest, LowboxFromSidStringCarriesItsCapabilityLists) {
  // Text that does not parse as a SID, the empty string included, gives no container at all.
  EXPECT_EQ(AppContainerInfo::CreateLowbox(L"not a sid"), nullptr);
  EXPECT_EQ(AppContainerInfo::CreateLowbox(L""), nullptr);

  auto container = AppContainerInfo::CreateLowbox(L"S-1-15-2-1-2-3-4-5-6-7");
  ASSERT_NE(container, nullptr);
  EXPECT_EQ(container->Type(), AppContainerType::kLowbox);
  EXPECT_EQ(container->package_name(), L"lowbox");
  EXPECT_EQ(SidToString(container->package_sid()), L"S-1-15-2-1-2-3-4-5-6-7");
  EXPECT_FALSE(container->LowPrivilege());

  // Every capability added here is also appended to the impersonation list. Traced: 0u gives
  // S-1-15-3-1, "contacts" gives S-1-15-3-12, and the parsed "S-1-15-3-99" is taken as it is, so
  // both lists start with these three in call order.
  container->AddCapability(0u);
  container->AddCapability(std::wstring_view(L"contacts"));
  EXPECT_TRUE(container->AddCapabilitySid(L"S-1-15-3-99"));
  // A SID string that fails to parse returns false and adds nothing to either list. The expected
  // lists below hold no entry for it or for "bad".
  EXPECT_FALSE(container->AddCapabilitySid(L"S-X-15-3"));
  // Impersonation-only capabilities go after the shared ones: 1u gives S-1-15-3-2, and
  // "documentsLibrary" and "S-1-15-3-77" follow. None of them reaches Capabilities().
  container->AddImpersonationCapability(1u);
  container->AddImpersonationCapability(std::wstring_view(L"documentsLibrary"));
  EXPECT_TRUE(container->AddImpersonationCapabilitySid(L"S-1-15-3-77"));
  EXPECT_FALSE(container->AddImpersonationCapabilitySid(L"bad"));
  container->SetLowPrivilege(true);
  EXPECT_TRUE(container->LowPrivilege());

  EXPECT_EQ(Strings(container->Capabilities()),
            (std::vector<std::wstring>{L"S-1-15-3-1", L"S-1-15-3-12", L"S-1-15-3-99"}));
  EXPECT_EQ(Strings(container->ImpersonationCapabilities()),
            (std::vector<std::wstring>{L"S-1-15-3-1", L"S-1-15-3-12", L"S-1-15-3-99", L"S-1-15-3-2", L"S-1-15-3-7",
                                       L"S-1-15-3-77"}));
}

TEST(AppContainerTest, SecurityCapabilitiesBlockPointsAtItsOwnCopies) {
  auto container = AppContainerInfo::CreateLowbox(L"S-1-15-2-9");
  ASSERT_NE(container, nullptr);
  // With no capabilities, the block still points at the package SID but has a null array and a
  // count of zero.
  auto empty = container->SecurityCapabilities();
  const auto* package = static_cast<uint8_t*>(empty->get()->AppContainerSid);
  EXPECT_EQ(SidToString(SidBytes(package, package + ::GetLengthSid(empty->get()->AppContainerSid))), L"S-1-15-2-9");
  EXPECT_EQ(empty->get()->Capabilities, nullptr);
  EXPECT_EQ(empty->get()->CapabilityCount, 0u);

  // 4u and 5u become S-1-15-3-5 and S-1-15-3-6, which the loop below expects in the order they
  // were added.
  container->AddCapability(4u);
  container->AddCapability(5u);
  auto block = container->SecurityCapabilities();
  // Reading the SIDs only after the container is gone shows the block points at its own copies and
  // not into the container's vectors.
  container.reset();  // the block outlives the container
  SECURITY_CAPABILITIES* caps = block->get();
  ASSERT_EQ(caps->CapabilityCount, 2u);
  EXPECT_EQ(caps->Reserved, 0u);
  for (DWORD i = 0; i < 2; ++i) {
    EXPECT_EQ(caps->Capabilities[i].Attributes, static_cast<DWORD>(SE_GROUP_ENABLED));
    const auto* sid = static_cast<uint8_t*>(caps->Capabilities[i].Sid);
    EXPECT_EQ(SidToString(SidBytes(sid, sid + ::GetLengthSid(caps->Capabilities[i].Sid))),
              i == 0 ? L"S-1-15-3-5" : L"S-1-15-3-6");
  }
}

// Scripted answers of the system's app-container calls; the folder calls run for real in a
// temporary local application data folder.
class FakeAppContainerSystem : public AppContainerSystem {
 public:
  // Records each package name it is asked about, failed requests too, so the tests can count
  // derive calls.
  std::optional<SidBytes> DeriveSid(const std::wstring& package_name) override {
    derived.push_back(package_name);
    if (!derive_ok) return std::nullopt;
    return SidFromString(L"S-1-15-2-11-22-33-44-55-66-77");
  }
  HRESULT RegisterSid(const SidBytes& sid, const std::wstring& package_name,
                      const std::wstring& display_name) override {
    // Joins the SID, package name and display name into one string so a single comparison checks
    // all three arguments.
    registered.push_back(SidToString(sid) + L"|" + package_name + L"|" + display_name);
    return register_result;
  }
  void UnregisterSid(const SidBytes& sid) override { unregistered.push_back(SidToString(sid)); }
  // Stays empty unless the test sets a folder.
  std::optional<std::wstring> LocalAppDataFolder() override { return local_app_data; }

  bool derive_ok = true;
  HRESULT register_result = S_OK;
  std::optional<std::wstring> local_app_data;
  std::vector<std::wstring> derived, registered, unregistered;
};

bool Exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Whether `dacl` grants `sid` full file access, inherited by files and folders below.
bool GrantsFullAccess(ACL* dacl, const SidBytes& sid) {
  // Skips ACEs that cannot be read and any that are not access-allowed. One matching ACE is
  // enough, and it must carry every FILE_ALL_ACCESS bit and both inherit flags.
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    if (!::GetAce(dacl, i, reinterpret_cast<void**>(&ace)) || ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    // In an access-allowed ACE the SID starts at the SidStart field, so its address serves as the
    // ACE's PSID.
    if (::EqualSid(&ace->SidStart, AsPsid(sid)) && (ace->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS &&
        (ace->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) ==
            (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) {
      return true;
    }
  }
  return false;
}

TEST(AppContainerTest, NewProfileIsRegisteredWithItsFolder) {
  testing_support::ScopedTempDir local_app_data;
  FakeAppContainerSystem system;
  system.local_app_data = local_app_data.path();
  // One successful CreateProfile makes exactly one registration, under kAppContainerDisplayName,
  // and no unregistration.
  auto container = AppContainerInfo::CreateProfile(L"ostrel.test.package", &system);
  ASSERT_NE(container, nullptr);
  EXPECT_EQ(container->Type(), AppContainerType::kProfile);
  EXPECT_EQ(container->package_name(), L"ostrel.test.package");
  EXPECT_EQ(SidToString(container->package_sid()), L"S-1-15-2-11-22-33-44-55-66-77");
  EXPECT_TRUE(container->Capabilities().empty());
  EXPECT_EQ(system.registered,
            std::vector<std::wstring>{L"S-1-15-2-11-22-33-44-55-66-77|ostrel.test.package|Ostrel Sandbox"});
  // The profile folder lands at <local app data>\Packages\<package name>\AC, and its Temp folder
  // is made too.
  const std::wstring ac = local_app_data.Append(L"Packages\\ostrel.test.package\\AC");
  EXPECT_TRUE(Exists(ac + L"\\Temp"));
  EXPECT_TRUE(system.unregistered.empty());
}

// Wine keeps no DACL written to a file, so the "AC" folder's DACL is checked as built.
TEST(AppContainerTest, PackageFolderDaclKeepsWhatItHadAndGrantsThePackage) {
  testing_support::ScopedTempDir folder;
  ACL* dacl = nullptr;
  base::win::ScopedLocalFree<PSECURITY_DESCRIPTOR> descriptor;
  // The descriptor owns the buffer that `dacl` points into, so `dacl` stays valid only while
  // `descriptor` lives.
  ASSERT_EQ(::GetNamedSecurityInfoW(folder.path().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    &dacl, nullptr, descriptor.Receive()),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);
  const SidBytes package = *SidFromString(L"S-1-15-2-11-22-33-44-55-66-77");
  // The temporary folder must not already grant the package full access, or the check after
  // building the new DACL would prove nothing.
  EXPECT_FALSE(GrantsFullAccess(dacl, package));
  base::win::ScopedLocalFree<ACL*> granted = DaclGrantingPackageAccess(dacl, package);
  ASSERT_TRUE(granted.is_valid());
  EXPECT_TRUE(GrantsFullAccess(granted.get(), package));
  // The new DACL holds exactly one ACE more than the old one, so the folder's existing entries are
  // kept and not replaced.
  EXPECT_EQ(granted.get()->AceCount, dacl->AceCount + 1u);
}

TEST(AppContainerTest, ProfileFailuresLeaveNothingBehind) {
  struct Case {
    const char* name;
    bool derive_ok;
    HRESULT register_result;
    bool folder_blocked;
    bool created;
    size_t registrations, unregistrations;
  } cases[] = {
      {"no SID", false, S_OK, false, false, 0, 0},
      {"registration refused", true, E_ACCESSDENIED, false, false, 1, 0},
      // An existing registration keeps the folder it has and makes none.
      {"already registered", true, static_cast<HRESULT>(0x800700B7), false, true, 1, 0},
      {"folder cannot be made", true, S_OK, true, false, 1, 1},
  };
  // Each case gets a fresh folder and a fresh fake, so the call counts and the folder check see
  // that case alone.
  for (const Case& c : cases) {
    testing_support::ScopedTempDir local_app_data;
    FakeAppContainerSystem system;
    system.derive_ok = c.derive_ok;
    system.register_result = c.register_result;
    system.local_app_data = local_app_data.path();
    const std::wstring packages = local_app_data.Append(L"Packages");
    // Creating the file "pkg" where the package folder belongs makes the folder creation fail
    // after registration has already succeeded. That is the one case that expects an
    // unregistration.
    if (c.folder_blocked) {
      // A file where the package folder goes.
      ASSERT_TRUE(::CreateDirectoryW(packages.c_str(), nullptr));
      base::win::ScopedHandle file(::CreateFileW((packages + L"\\pkg").c_str(), GENERIC_WRITE, 0, nullptr,
                                                 CREATE_NEW, 0, nullptr));
      ASSERT_TRUE(file.is_valid());
    }
    auto container = AppContainerInfo::CreateProfile(L"pkg", &system);
    EXPECT_EQ(container != nullptr, c.created) << c.name;
    EXPECT_EQ(system.registered.size(), c.registrations) << c.name;
    EXPECT_EQ(system.unregistered.size(), c.unregistrations) << c.name;
    // The AC folder is absent in every case, even the "already registered" one, which still yields
    // a container.
    EXPECT_FALSE(Exists(packages + L"\\pkg\\AC")) << c.name;
  }
}

// Wine has none of the app-container calls: deriving the SID fails and no profile is made.
TEST(AppContainerTest, RealSystemUnderWineMakesNoProfile) {
  EXPECT_EQ(AppContainerInfo::CreateProfile(L"ostrel.wine.package", RealAppContainerSystem()), nullptr);
}

}  // namespace
}  // namespace sandbox
