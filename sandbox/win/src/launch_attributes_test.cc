/*
 * Tests LaunchAttributes through RecordingAttributeListApi, which copies each attribute's bytes as
 * it is added and can fail a chosen attribute or the sizing call, so the checks cover the order,
 * values and sizes passed rather than what the system keeps. FillEverything sets every field so
 * all seven attributes are built; single-field tests cover the handle filter, the eight-byte
 * mitigation case, the empty list and the failure rules. One system test runs the real list calls
 * and expects the app-container attribute to be refused only under Wine.
 */
#include "sandbox/win/src/launch_attributes.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/win/scoped_handle.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/test_process.h"

namespace sandbox {
namespace {

using ::testing::ElementsAre;

// Makes a HANDLE from a plain number for tests that only compare handle values; none is opened.
HANDLE H(uintptr_t value) { return reinterpret_cast<HANDLE>(value); }

// Values whose low 32 bits are 0xfffffff4 or above are dropped, including 0x1fffffff4 whose high
// bits differ; the duplicate 0x44 is kept once, and 0xfffffff0, just below the bound, is kept.
TEST(LaunchAttributesTest, OnlyRealHandlesAreListedAndEachOnce) {
  LaunchAttributes attributes;
  for (uintptr_t value : {uintptr_t{0}, ~uintptr_t{0}, uintptr_t(-11), uintptr_t(-12), uintptr_t{0xfffffff4},
                          uintptr_t{0x1fffffff4}, uintptr_t{0x44}, uintptr_t{0x44}, uintptr_t{0xfffffff0}}) {
    attributes.AddHandle(H(value));
  }
  EXPECT_THAT(attributes.handle_list, ElementsAre(H(0x44), H(0xfffffff0)));

  LaunchAttributes same;
  same.SetStdHandles(H(0x88), H(0x88));
  EXPECT_THAT(same.handle_list, ElementsAre(H(0x88)));
  LaunchAttributes pseudo;
  // A skipped stdout is still stored for the startup information, only not listed.
  pseudo.SetStdHandles(H(uintptr_t(-11)), H(0x90));
  EXPECT_THAT(pseudo.handle_list, ElementsAre(H(0x90)));
  EXPECT_EQ(pseudo.stdout_handle, H(uintptr_t(-11)));
}

// Records each attribute as it is added, then passes it to the system; the attribute named in
// `fail_attribute` fails instead with `fail_error`.
class RecordingAttributeListApi : public AttributeListApi {
 public:
  // One recorded call: the attribute number and a copy of its value's bytes, taken before the list
  // is touched.
  struct Added {
    DWORD_PTR attribute;
    std::vector<uint8_t> value;
  };
  BOOL Initialize(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD count, SIZE_T* size) override {
    // Only the second, real Initialize call records a count; the sizing call passes a null list.
    if (list) counts.push_back(count);
    // Makes the sizing call report no size, to test the builder's zero-size failure.
    if (report_no_size && !list) {
      *size = 0;
      ::SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    return SystemAttributeListApi()->Initialize(list, count, size);
  }
  BOOL Update(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD_PTR attribute, void* value, SIZE_T size) override {
    const auto* bytes = static_cast<const uint8_t*>(value);
    // Copying here keeps the bytes comparable even after the builder's members change.
    added.push_back({attribute, std::vector<uint8_t>(bytes, bytes + size)});
    if (attribute == fail_attribute) {
      ::SetLastError(fail_error);
      return FALSE;
    }
    // Wine refuses some attributes the list is built with on Windows; their bytes are what is
    // checked here, so the list is given a value it accepts in their place.
    if (attribute == 0x20009 || attribute == 0x2000F || attribute == 0x2001A) return TRUE;
    return SystemAttributeListApi()->Update(list, attribute, value, size);
  }
  void Delete(LPPROC_THREAD_ATTRIBUTE_LIST list) override {
    ++deleted;
    SystemAttributeListApi()->Delete(list);
  }

  std::vector<DWORD> counts;
  std::vector<Added> added;
  // 0 matches no attribute the builder adds, so by default nothing fails.
  DWORD_PTR fail_attribute = 0;
  DWORD fail_error = 0;
  bool report_no_size = false;
  int deleted = 0;
};

template <typename T>
std::vector<uint8_t> Bytes(const T& value) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
  return std::vector<uint8_t>(bytes, bytes + sizeof(T));
}

// Two mitigation words with size 16, distinct stdout and stderr plus one more handle for a
// three-entry handle list, one job, and an app-container block with one capability.
void FillEverything(LaunchAttributes* attributes) {
  attributes->mitigation_words[0] = 0x10300;
  attributes->mitigation_words[1] = 0x10000;
  attributes->mitigation_size = 16;
  attributes->component_filter = 1;
  attributes->restrict_child_process = true;
  attributes->SetStdHandles(H(0x40), H(0x48));
  attributes->AddHandle(H(0x50));
  attributes->AddJob(H(0x60));
  attributes->security_capabilities = std::make_unique<SecurityCapabilitiesBlock>(
      *SidFromString(L"S-1-15-2-1-2-3-4-5-6-7"), std::vector<SidBytes>{*SidFromString(L"S-1-15-3-1")});
  attributes->all_app_packages_opt_out = true;
}

// Indices follow the fixed order of BuildAttributeList, each attribute added once. The security
// block is copied back into a SECURITY_CAPABILITIES to check its SIDs, the capability marked
// enabled and the zero reserved field.
TEST(LaunchAttributesTest,
     EveryAttributeIsAddedInOrderWithItsValueAndSize_CheckedAtTheCallBecauseWineIgnoresOrRefusesSome) {
  RecordingAttributeListApi api;
  {
    LaunchAttributes attributes(&api);
    FillEverything(&attributes);
    ASSERT_TRUE(attributes.BuildAttributeList());
    EXPECT_THAT(api.counts, ElementsAre(7u));
    ASSERT_EQ(api.added.size(), 7u);
    const uint64_t words[2] = {0x10300, 0x10000};
    EXPECT_EQ(api.added[0].attribute, 0x20007u);
    EXPECT_EQ(api.added[0].value, Bytes(words));
    EXPECT_EQ(api.added[1].attribute, 0x2001Au);
    EXPECT_EQ(api.added[1].value, Bytes(uint32_t{1}));
    EXPECT_EQ(api.added[2].attribute, 0x2000Eu);
    EXPECT_EQ(api.added[2].value, Bytes(uint32_t{1}));
    EXPECT_EQ(api.added[3].attribute, 0x20002u);
    const HANDLE handles[3] = {H(0x40), H(0x48), H(0x50)};
    EXPECT_EQ(api.added[3].value, Bytes(handles));
    EXPECT_EQ(api.added[4].attribute, 0x2000Du);
    EXPECT_EQ(api.added[4].value, Bytes(H(0x60)));
    EXPECT_EQ(api.added[5].attribute, 0x20009u);
    ASSERT_EQ(api.added[5].value.size(), 24u);
    SECURITY_CAPABILITIES block;
    std::memcpy(&block, api.added[5].value.data(), sizeof(block));
    EXPECT_EQ(Sid::FromPsid(block.AppContainerSid).ToString(), L"S-1-15-2-1-2-3-4-5-6-7");
    ASSERT_EQ(block.CapabilityCount, 1u);
    EXPECT_EQ(Sid::FromPsid(block.Capabilities[0].Sid).ToString(), L"S-1-15-3-1");
    EXPECT_EQ(block.Capabilities[0].Attributes, static_cast<DWORD>(SE_GROUP_ENABLED));
    EXPECT_EQ(block.Reserved, 0u);
    EXPECT_EQ(api.added[6].attribute, 0x2000Fu);
    EXPECT_EQ(api.added[6].value, Bytes(uint32_t{1}));

    const STARTUPINFOW& startup = attributes.startup_info.StartupInfo;
    EXPECT_EQ(startup.cb, 112u);
    EXPECT_TRUE(startup.dwFlags & STARTF_USESTDHANDLES);
    EXPECT_EQ(startup.hStdInput, nullptr);
    EXPECT_EQ(startup.hStdOutput, H(0x40));
    EXPECT_EQ(startup.hStdError, H(0x48));
    EXPECT_TRUE(attributes.inherit_handles);
    EXPECT_NE(attributes.startup_info.lpAttributeList, nullptr);
  }
  // Deleted exactly once, by the destructor at the end of the scope.
  EXPECT_EQ(api.deleted, 1);
}

// mitigation_size stays at its default of 8, so only words[0] is passed; with no handles,
// inherit_handles and the std-handle flag stay off.
TEST(LaunchAttributesTest, EightByteMitigationsPassOneWordAndNothingElseIsAdded) {
  RecordingAttributeListApi api;
  LaunchAttributes attributes(&api);
  attributes.mitigation_words[0] = 0x100;
  ASSERT_TRUE(attributes.BuildAttributeList());
  ASSERT_EQ(api.added.size(), 1u);
  EXPECT_EQ(api.added[0].value, Bytes(uint64_t{0x100}));
  EXPECT_FALSE(attributes.inherit_handles);
  EXPECT_FALSE(attributes.startup_info.StartupInfo.dwFlags & STARTF_USESTDHANDLES);
}

// Even with a count of 0 the list is initialised; the second build fails before calling
// Initialize, so the recorded counts are unchanged.
TEST(LaunchAttributesTest, AnEmptyBlockStillGetsAnInitialisedListButOnlyOnce) {
  RecordingAttributeListApi api;
  LaunchAttributes attributes(&api);
  ASSERT_TRUE(attributes.BuildAttributeList());
  EXPECT_THAT(api.counts, ElementsAre(0u));
  EXPECT_TRUE(attributes.has_attribute_list());
  EXPECT_FALSE(attributes.BuildAttributeList());
  EXPECT_THAT(api.counts, ElementsAre(0u));
}

// Only the component filter tolerates ERROR_NOT_SUPPORTED; that error on any other attribute, or
// another error on the filter, fails the build. The last case makes the sizing call report zero,
// which fails before the list is initialised.
TEST(LaunchAttributesTest, FailuresFailTheBuildExceptAnUnsupportedComponentFilter) {
  struct Case {
    DWORD_PTR attribute;
    DWORD error;
    bool built;
  };
  const std::vector<Case> cases = {
      {0x2001A, ERROR_NOT_SUPPORTED, true},  {0x2001A, ERROR_INVALID_PARAMETER, false},
      {0x20007, ERROR_NOT_SUPPORTED, false}, {0x20002, ERROR_INVALID_PARAMETER, false},
      {0x20009, ERROR_NOT_SUPPORTED, false}, {0x2000F, ERROR_NOT_SUPPORTED, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attribute);
    RecordingAttributeListApi api;
    api.fail_attribute = c.attribute;
    api.fail_error = c.error;
    LaunchAttributes attributes(&api);
    FillEverything(&attributes);
    EXPECT_EQ(attributes.BuildAttributeList(), c.built);
  }
  RecordingAttributeListApi api;
  api.report_no_size = true;
  LaunchAttributes attributes(&api);
  EXPECT_FALSE(attributes.BuildAttributeList());
  EXPECT_FALSE(attributes.has_attribute_list());
}

// The first build uses real handles from an event and a job. Under Wine the app-container
// attribute fails and BuildAttributeList leaves ERROR_NOT_SUPPORTED as the last error; elsewhere
// both builds succeed.
TEST(LaunchAttributesSystemTest, TheSystemTakesTheListAndRefusesAppContainerAttributesOnlyUnderWine) {
  base::win::ScopedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  base::win::ScopedHandle job(::CreateJobObjectW(nullptr, nullptr));
  LaunchAttributes attributes;
  attributes.mitigation_words[0] = 0x100;
  attributes.component_filter = 1;
  attributes.restrict_child_process = true;
  attributes.AddHandle(event.get());
  attributes.AddJob(job.get());
  EXPECT_TRUE(attributes.BuildAttributeList()) << ::GetLastError();

  LaunchAttributes container;
  container.security_capabilities =
      std::make_unique<SecurityCapabilitiesBlock>(*SidFromString(L"S-1-15-2-1-2-3-4-5-6-7"), std::vector<SidBytes>{});
  const bool built = container.BuildAttributeList();
  if (testing_support::RunningUnderWine()) {
    EXPECT_FALSE(built);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  } else {
    EXPECT_TRUE(built);
  }
}

}  // namespace
}  // namespace sandbox
