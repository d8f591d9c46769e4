/*
 * Exercises the interception code inside one process, which serves as its own child through a
 * duplicated handle to itself. A helper library exports stubs of each accepted and rejected form
 * under known names. The tests cover stub recognition, copying and patching through
 * HookPlan::Install, failure on unknown or already patched stubs, and the order in which services
 * and basic hooks register. They also cover the module hook description and two runs of a helper
 * program acting as broker and child. Since Install writes this process's own g_hook_trampolines,
 * TearDown clears it after each test.
 */
#include "sandbox/win/src/interception.h"

#include <cstring>
#include <string>

#include "base/win/scoped_generic.h"
#include "base/win/scoped_handle.h"
#include "gtest/gtest.h"
#include "sandbox/win/src/call_router.h"
#include "sandbox/win/src/export_hooks.h"
#include "sandbox/win/src/nt_entry_table.h"
#include "sandbox/win/src/policy_rules.h"
#include "testing/temp_dir.h"
#include "testing/test_process.h"

namespace sandbox {
namespace {

// Its address is only written into patches; the patched stubs are never run.
void FakeInterceptor() {}

struct Stub {
  const char* name;
  bool accepted;
};
// The first three entries are the accepted forms, which AcceptedStubsAreCopiedAndPatched hooks by
// index.
constexpr Stub kStubs[] = {{"StubForm1", true}, {"StubForm2", true}, {"StubForm3", true},
                           {"StubPatched", false}, {"StubUnknown", false}};

// This process stands in for the child: the library's stubs are patched here, never run.
class InterceptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library_.Reset(::LoadLibraryW(testing_support::BinPath(L"sandbox_stub_forms.dll").c_str()));
    ASSERT_TRUE(library_.is_valid());
    HANDLE self = nullptr;
    // Duplicated into a real process handle that self_ owns and closes.
    ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentProcess(), ::GetCurrentProcess(), &self, 0,
                                  FALSE, DUPLICATE_SAME_ACCESS));
    self_.Set(self);
  }
  // Install writes this process's table, so each test starts from a cleared one.
  void TearDown() override { std::memset(g_hook_trampolines, 0, sizeof(g_hook_trampolines)); }

  const uint8_t* Export(const char* name) {
    return reinterpret_cast<const uint8_t*>(::GetProcAddress(library_.get(), name));
  }

  base::win::ScopedLibrary library_;
  base::win::ScopedHandle self_;
};

TEST_F(InterceptionTest, StubFormsAreTold) {
  for (const Stub& stub : kStubs) {
    SCOPED_TRACE(stub.name);
    uint8_t bytes[kStubSize];
    // Compares the bytes read directly from the export, as Install reads them from the child.
    std::memcpy(bytes, Export(stub.name), kStubSize);
    EXPECT_EQ(IsAcceptedSyscallStub(bytes), stub.accepted);
  }
}

TEST_F(InterceptionTest, AcceptedStubsAreCopiedAndPatched) {
  uint8_t original[3][kStubSize];
  HookPlan plan(self_.get());
  plan.set_stub_module_for_testing(library_.get());
  // Any id below kMaxHookId is accepted by Add; file hook ids are used here.
  const HookId ids[] = {kCreateFileId, kOpenFileId, kQueryAttributesFileId};
  for (int i = 0; i < 3; ++i) {
    std::memcpy(original[i], Export(kStubs[i].name), kStubSize);
    ASSERT_TRUE(plan.Add(L"ntdll.dll", kStubs[i].name, HookKind::kSyscallStub,
                         reinterpret_cast<const void*>(&FakeInterceptor), ids[i]));
  }
  // With only stub entries there is no module description, so no mapping hooks come first.
  ASSERT_EQ(plan.Install(), SBOX_ALL_OK);

  uint8_t jump[kPatchSize];
  MakeJumpPatch(reinterpret_cast<uint64_t>(&FakeInterceptor), jump);
  const uint8_t* first_slot = static_cast<const uint8_t*>(g_hook_trampolines[ids[0]]);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(kStubs[i].name);
    EXPECT_EQ(std::memcmp(Export(kStubs[i].name), jump, kPatchSize), 0);
    const auto* slot = static_cast<const uint8_t*>(g_hook_trampolines[ids[i]]);
    ASSERT_NE(slot, nullptr);
    // Slots are consecutive in entry order, kThunkSlotSize apart.
    EXPECT_EQ(slot - first_slot, static_cast<ptrdiff_t>(kThunkSlotSize * i));
    // Each slot holds the stub's bytes as they were before patching.
    EXPECT_EQ(std::memcmp(slot, original[i], kStubSize), 0);
    MEMORY_BASIC_INFORMATION info;
    ASSERT_TRUE(::VirtualQuery(slot, &info, sizeof(info)));
    // After Install, the area is lowered from execute-read-write to execute-read.
    EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_EXECUTE_READ));
  }
  // The header in front of the slots: area size, used bytes and the hook count.
  uint64_t header[4];
  std::memcpy(header, first_slot - kThunkHeaderSize, sizeof(header));
  // The area size is the 32-byte header plus the spare slot (96), plus three 64-byte slots.
  EXPECT_EQ(header[0], 96u + 64u * 3);
  // The used size leaves out the spare slot: 32 plus three slots.
  EXPECT_EQ(header[1], 32u + 64u * 3);
  // The fourth 64-bit word holds hook_count in its low half and the reserved word in its high
  // half.
  EXPECT_EQ(static_cast<uint32_t>(header[3]), 3u);

  // Patched once, the stub is not accepted a second time.
  HookPlan again(self_.get());
  again.set_stub_module_for_testing(library_.get());
  ASSERT_TRUE(again.Add(L"ntdll.dll", "StubForm1", HookKind::kSyscallStub,
                        reinterpret_cast<const void*>(&FakeInterceptor), kCreateFileId));
  // StubForm1 now begins with the jump patch, which matches no accepted form, so SetupSyscallPatch
  // fails and Install returns 40.
  EXPECT_EQ(again.Install(), 40u);
}

TEST_F(InterceptionTest, PatchedOrUnknownStubsFailTheInstallation) {
  for (const char* name : {"StubPatched", "StubUnknown"}) {
    SCOPED_TRACE(name);
    uint8_t before[kStubSize];
    std::memcpy(before, Export(name), kStubSize);
    HookPlan plan(self_.get());
    plan.set_stub_module_for_testing(library_.get());
    ASSERT_TRUE(plan.Add(L"ntdll.dll", name, HookKind::kSyscallStub, reinterpret_cast<const void*>(&FakeInterceptor),
                         kCreateFileId));
    ::SetLastError(0);
    EXPECT_EQ(plan.Install(), 40u);
    // The error says why: a stub of a form the interception does not know.
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
    // The refusal happens before any write, so the export's bytes are unchanged.
    EXPECT_EQ(std::memcmp(Export(name), before, kStubSize), 0);
  }
  HookPlan empty(self_.get());
  // An empty plan returns at once without touching the process.
  EXPECT_EQ(empty.Install(), SBOX_ALL_OK);
  HookPlan exports(self_.get());
  ASSERT_TRUE(exports.Add(L"ntdll.dll", "NtClose", HookKind::kExport, reinterpret_cast<const void*>(&FakeInterceptor),
                          kGetStockObjectId));
  EXPECT_EQ(exports.Install(), SBOX_ERROR_BAD_PARAMS);  // the system library takes stub hooks only
}

TEST(HookPlanTest, ServicesRegisterTheirHooksInTagOrderThenTheBasicOnes) {
  RuleSet rules;
  for (IpcTag tag : {IpcTag::kNtCreateSection, IpcTag::kNtQueryAttributesFile, IpcTag::kNtCreateFile,
                     IpcTag::kGetStockObject}) {
    // GetStockObject gets a fixed answer with no condition; the other tags ask the broker for
    // names under one directory pattern.
    RuleBuilder builder(tag == IpcTag::kGetStockObject ? FAKE_SUCCESS : ASK_BROKER);
    if (tag != IpcTag::kGetStockObject) {
      ASSERT_TRUE(builder.AddStringMatch(kRuleMustHold, kFileName, L"\\??\\c:\\x\\*"));
    }
    ASSERT_TRUE(AddRule(&rules, tag, &builder));
  }
  auto table = NewPolicyTable();
  ASSERT_TRUE(Compile(rules, table.get()));

  CallRouter router(table.get(), nullptr, /*startup_mitigations=*/0x800);
  HookPlan plan(nullptr);
  for (size_t tag = 1; tag < kMaxIpcTag; ++tag) {
    if (tag == 8 || tag == 9 || tag == 13) continue;  // their hooks are the basic ones
    ASSERT_TRUE(router.RegisterService(&plan, static_cast<IpcTag>(tag))) << tag;
  }
  ASSERT_TRUE(plan.AddBasicHooks(/*csrss_connected=*/false));
  std::vector<uint32_t> ids;
  for (const HookPlanEntry& entry : plan.entries()) ids.push_back(entry.id);
  // Registering in tag order adds CreateFile 9, QueryAttributesFile 11, GetStockObject 16 and
  // CreateSection 18. AddBasicHooks then adds its seven stubs and, because the child is not
  // connected, CreateThread 14.
  EXPECT_EQ(ids, (std::vector<uint32_t>{9, 11, 16, 18, 5, 6, 7, 2, 3, 8, 4, 14}));
  // The GetStockObject hook is an export hook in gdi32, not a stub.
  EXPECT_EQ(plan.entries()[2].kind, HookKind::kExport);
  EXPECT_EQ(plan.entries()[2].module, L"gdi32.dll");

  // Faking the window system's start is refused unless the child's window system is off.
  CallRouter without(table.get(), nullptr, /*startup_mitigations=*/0);
  HookPlan refused(nullptr);
  // With startup mitigations of 0, the GetStockObject service refuses to register.
  EXPECT_FALSE(without.RegisterService(&refused, IpcTag::kGetStockObject));
  EXPECT_EQ(without.ServedTags(), (std::vector<IpcTag>{IpcTag::kPing1, IpcTag::kPing2, IpcTag::kNtCreateFile,
                                                       IpcTag::kNtQueryAttributesFile, IpcTag::kNtOpenThread,
                                                       IpcTag::kNtOpenProcessTokenEx, IpcTag::kGetStockObject,
                                                       IpcTag::kCreateThread, IpcTag::kNtCreateSection}));
}

TEST(ModuleHookBlobTest, DescribesEachModuleOnceWithItsFunctions) {
  FillNtEntryTable();
  const auto* interceptor = reinterpret_cast<const void*>(&FakeInterceptor);
  const HookPlanEntry gdi_init{HookKind::kExport, L"gdi32.dll", "GdiDllInitialize", interceptor, kGdiDllInitializeId};
  // The same module in another spelling; the description must merge both entries into one record.
  const HookPlanEntry gdi_stock{HookKind::kExport, L"GDI32.DLL", "GetStockObject", interceptor, kGetStockObjectId};
  const HookPlanEntry unload{HookKind::kUnload, L"bad.dll", "z", reinterpret_cast<const void*>(1), kMaxHookId};
  const HookPlanEntry* entries[] = {&gdi_init, &gdi_stock, &unload};
  const std::vector<uint8_t> blob = BuildModuleHookBlob(entries);
  ASSERT_FALSE(blob.empty());

  // Lookup ignores case and takes the name with its length in characters: 9 for "Gdi32.Dll".
  const ModuleHookRecord gdi = FindModuleHooks(blob.data(), L"Gdi32.Dll", 9);
  ASSERT_NE(gdi.record, nullptr);
  EXPECT_FALSE(gdi.unload);
  // Both functions sit under the one record, in the order the entries were given.
  ASSERT_EQ(gdi.function_count, 2u);
  const uint8_t* cursor = gdi.functions;
  // Each call reads one function record and moves the cursor past it.
  const FunctionHookRecord first = NextFunctionHook(&cursor);
  const FunctionHookRecord second = NextFunctionHook(&cursor);
  EXPECT_STREQ(first.function, "GdiDllInitialize");
  EXPECT_EQ(first.id, kGdiDllInitializeId);
  EXPECT_EQ(first.interceptor, interceptor);
  EXPECT_STREQ(second.function, "GetStockObject");
  EXPECT_EQ(second.kind, HookKind::kExport);

  const ModuleHookRecord bad = FindModuleHooks(blob.data(), L"bad.dll", 7);
  ASSERT_NE(bad.record, nullptr);
  EXPECT_TRUE(bad.unload);
  EXPECT_EQ(FindModuleHooks(blob.data(), L"user32.dll", 10).record, nullptr);
  // A prefix of a described name, "gdi32.dl" with length 8, finds nothing.
  EXPECT_EQ(FindModuleHooks(blob.data(), L"gdi32.dl", 8).record, nullptr);

  // A module to refuse may carry nothing else.
  const HookPlanEntry bad_hook{HookKind::kExport, L"bad.dll", "F", interceptor, kRegisterClassWId};
  const HookPlanEntry* mixed[] = {&unload, &bad_hook};
  // An empty description means refusal; Install CHECKs against getting one.
  EXPECT_TRUE(BuildModuleHookBlob(mixed).empty());
}

// A child of the same program, prepared from outside while suspended: its file calls are
// intercepted and, when refused, answered by the broker.
TEST(InterceptedChildTest, FirstTryForcedRefusedUnderWineSoAllowedCallsReachTheBroker) {
  // The helper runs as broker in its "forced" mode with the temporary directory as its last
  // argument. Its exit code and the text it leaves in allowed.txt are the whole check.
  testing_support::ScopedTempDir dir;
  const std::wstring program = testing_support::BinPath(L"sandbox_intercept_test_program.exe");
  EXPECT_EQ(testing_support::RunToExit(L"\"" + program + L"\" broker forced \"" + dir.path() + L"\""), 0u);
  EXPECT_EQ(testing_support::ReadFileToString(dir.Append(L"allowed.txt")), "intercepted");
}

TEST(InterceptedChildTest, CallsTheSystemAllowsNeverReachTheBroker) {
  // The same check as above, with the helper in its "direct" mode.
  testing_support::ScopedTempDir dir;
  const std::wstring program = testing_support::BinPath(L"sandbox_intercept_test_program.exe");
  EXPECT_EQ(testing_support::RunToExit(L"\"" + program + L"\" broker direct \"" + dir.path() + L"\""), 0u);
  EXPECT_EQ(testing_support::ReadFileToString(dir.Append(L"allowed.txt")), "intercepted");
}

}  // namespace
}  // namespace sandbox
