// The module readers against a live, suspended module_target: what it published through its
// module information record, and the two modules it loaded, checked against what the program
// itself reported.
#include "skorrel/snapshot/module_snapshot_win.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/strings/utf.h"
#include "skorrel/client/skorrel_info.h"
#include "base/win/scoped_handle.h"
#include "skorrel/snapshot/live_target_for_testing.h"
#include "skorrel/snapshot/module_version.h"
#include "skorrel/snapshot/process_reader_win.h"
#include "skorrel/snapshot/scoped_process_suspend.h"
#include "testing/temp_dir.h"
#include "testing/test_process.h"

namespace skorrel {
namespace {

// Each test starts module_target and requires its report to contain `stream_two` before anything
// is read. It then suspends the target and gives every loaded module a ModuleSnapshotWin. A module
// that fails to initialise fails the setup.
class LiveModuleTest : public testing::Test {
 protected:
  void SetUp() override {
    target_.Start(L"module_target.exe", L"");
    // On failure the target's whole report text is printed, to show what it did report.
    ASSERT_TRUE(target_.Has("stream_two")) << target_.WholeText();

    // The target is suspended before the reader is initialised and stays suspended until TearDown.
    // This keeps the module list and every published record fixed while the snapshots read them.
    // The reader is told the target is suspended to match.
    suspend_ = std::make_unique<ScopedProcessSuspend>(target_.process());
    ASSERT_TRUE(reader_.Initialize(target_.process(), ProcessSuspensionState::kSuspended));
    std::vector<ProcessInfo::Module> modules;
    ASSERT_TRUE(reader_.GetProcessInfo().Modules(&modules));
    for (const ProcessInfo::Module& module : modules) {
      auto snapshot = std::make_unique<ModuleSnapshotWin>();
      // Every module must initialise, not only the three the tests check; Initialize fails only
      // when an image cannot be read as one range.
      ASSERT_TRUE(snapshot->Initialize(&reader_, module)) << base::WideToUTF8(module.name);
      snapshots_.push_back(std::move(snapshot));
    }
  }

  // The suspension is released before Finish, so the target is running again when the harness
  // finishes it.
  void TearDown() override {
    suspend_.reset();
    target_.Finish();
  }

  uint64_t Hex(const std::string& key) const { return target_.Hex(key); }
  const std::string& Text(const std::string& key) const { return target_.Text(key); }

  // Names are compared with ASCII case folded on both sides. A name that matches nothing records a
  // failure and returns null, so each caller asserts non-null before using the result.
  const ModuleSnapshotWin* Module(const std::string& name_key) const {
    for (const auto& snapshot : snapshots_) {
      if (base::ToLowerASCII(snapshot->Name()) == base::ToLowerASCII(Text(name_key))) return snapshot.get();
    }
    ADD_FAILURE() << "no module " << Text(name_key);
    return nullptr;
  }

  // Reads the range straight from the target through the process reader, apart from any snapshot,
  // so a reported range can be checked against the bytes really there. A failed read records a
  // failure and leaves the buffer zeroed.
  std::vector<uint8_t> ReadTarget(const AddressRange& range) const {
    std::vector<uint8_t> bytes(range.size);
    EXPECT_TRUE(reader_.Memory()->Read(range.base, bytes.size(), bytes.data()));
    return bytes;
  }

 private:
  LiveTargetForTesting target_;
  std::unique_ptr<ScopedProcessSuspend> suspend_;
  ProcessReaderWin reader_;
  std::vector<std::unique_ptr<ModuleSnapshotWin>> snapshots_;
};

std::vector<uint8_t> Bytes(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(bytes, bytes + size);
}

TEST_F(LiveModuleTest, ReadsEverythingTheProgramPublished) {
  const ModuleSnapshotWin* exe = Module("exe_name");
  ASSERT_NE(exe, nullptr);
  EXPECT_EQ(exe->Address(), Hex("exe_base"));

  uint8_t handler_behavior, forwarding, gather;
  uint32_t cap;
  // The header says all four are zero without a valid record, so these non-zero values show the
  // exe's record was found and decoded.
  exe->GetSkorrelOptions(&handler_behavior, &forwarding, &gather, &cap);
  EXPECT_EQ(handler_behavior, 1);
  EXPECT_EQ(forwarding, 2);
  EXPECT_EQ(gather, 1);
  EXPECT_EQ(cap, 12345u);

  const std::map<std::string, std::string> simple = {
      {"ptype", "module-target"}, {"replaced", "new"}, {"simple-key", "simple value"}};
  EXPECT_EQ(exe->AnnotationsSimpleMap(), simple);

  // Newest first; the cleared one is skipped; the big one is cut to the list's largest value.
  const std::vector<AnnotationSnapshot> annotations = exe->AnnotationObjects();
  ASSERT_EQ(annotations.size(), 3u);
  EXPECT_EQ(annotations[0].name, "big-annotation");
  EXPECT_EQ(annotations[0].type, 0x8002);
  // 20480 is the 20 KiB value cap, so the reader cuts the larger value to exactly this length. The
  // target wrote a repeating a to z pattern, so the last kept byte is 'a' + 20479 % 26 = 'a' + 17
  // = 'r'.
  ASSERT_EQ(annotations[0].value.size(), 20480u);
  EXPECT_EQ(annotations[0].value[0], 'a');
  EXPECT_EQ(annotations[0].value[20479], 'a' + 20479 % 26);
  EXPECT_EQ(annotations[1].name, "binary-annotation");
  EXPECT_EQ(annotations[1].type, 0x8001);
  const uint8_t binary[] = {0x00, 0x01, 0xFE, 0xFF, 0x7F};
  EXPECT_EQ(annotations[1].value, Bytes(binary, sizeof(binary)));
  EXPECT_EQ(annotations[2].name, "text-annotation");
  EXPECT_EQ(annotations[2].type, 1);
  // The value is the 10 text bytes with no terminating NUL.
  EXPECT_EQ(annotations[2].value, Bytes("text value", 10));

  // Ordered by base; the range inserted twice is there once, the one removed is gone.
  std::vector<AddressRange> expected_ranges = {{Hex("extra_a"), 100}, {Hex("extra_b"), 300}};
  // The two bases come from the target's own allocations, so their order is not known in advance.
  // Sorting the expectation matches the reader's ordering by base.
  if (expected_ranges[1].base < expected_ranges[0].base) std::swap(expected_ranges[0], expected_ranges[1]);
  const std::vector<AddressRange> ranges = exe->ExtraMemoryRanges();
  EXPECT_EQ(ranges, expected_ranges);
  for (const AddressRange& range : ranges) {
    const std::vector<uint8_t> bytes = ReadTarget(range);
    // The string stops at the first NUL inside the range, so only the published text is compared.
    const std::string text(reinterpret_cast<const char*>(bytes.data()));
    EXPECT_TRUE(text == "extra memory a" || text == "extra memory b") << text;
  }

  // In the order added; the stream of size 0 is left out.
  const std::vector<UserMinidumpStream> streams = exe->CustomMinidumpStreams();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].stream_type, 0x4B6B1001u);
  // sizeof a string literal counts its NUL, so the expected size is 17 characters plus 1, that is
  // 18.
  EXPECT_EQ(streams[0].range, (AddressRange{Hex("stream_one"), sizeof("first user stream")}));
  EXPECT_EQ(ReadTarget(streams[0].range), Bytes("first user stream", sizeof("first user stream")));
  EXPECT_EQ(streams[1].stream_type, 0x4B6B1003u);
  const uint32_t two[] = {0xCAFEF00D, 0x12345678};
  // Only the bytes of the second stream are checked, since its base is wherever the target placed
  // its array.
  EXPECT_EQ(ReadTarget(streams[1].range), Bytes(two, sizeof(two)));

  // Linked without a build id and without a version resource.
  UUID uuid;
  uint32_t age;
  exe->UUIDAndAge(&uuid, &age);
  // A module without a debug record gives the zero UUID, and its debug file name falls back to the
  // module's own name.
  EXPECT_EQ(uuid, UUID());
  EXPECT_EQ(exe->DebugFileName(), exe->Name());
}

TEST_F(LiveModuleTest, ModuleWithBuildIdAndVersionResource) {
  const ModuleSnapshotWin* module = Module("versioned_name");
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->Address(), Hex("versioned_base"));
  EXPECT_EQ(module->Size(), Hex("versioned_size"));

  UUID uuid;
  uint32_t age;
  module->UUIDAndAge(&uuid, &age);
  EXPECT_EQ(uuid.ToString(), Text("versioned_guid"));
  EXPECT_NE(uuid, UUID());
  // The target reports the age as decimal text.
  EXPECT_EQ(age, std::strtoul(Text("versioned_age").c_str(), nullptr, 10));
  // This toolchain's linker names no symbol file in its record.
  EXPECT_EQ(module->DebugFileName(), "");

  uint16_t v[4];
  module->FileVersion(&v[0], &v[1], &v[2], &v[3]);
  EXPECT_EQ(std::vector<uint16_t>(v, v + 4), (std::vector<uint16_t>{7, 6, 5, 4}));
  module->SourceVersion(&v[0], &v[1], &v[2], &v[3]);
  EXPECT_EQ(std::vector<uint16_t>(v, v + 4), (std::vector<uint16_t>{3, 2, 1, 9}));
  EXPECT_EQ(module->GetModuleType(), ModuleSnapshot::kModuleTypeSharedLibrary);

  // The same block read from the file on disk, the way the system snapshot reads kernel32.
  internal::VSFixedFileInfo from_file;
  ASSERT_TRUE(GetModuleVersionAndType(base::UTF8ToWide(Text("versioned_name")), &from_file));
  EXPECT_EQ(from_file.dwFileVersionMS, 0x00070006u);
  EXPECT_EQ(from_file.dwFileVersionLS, 0x00050004u);
  // GetModuleVersionAndType ANDs dwFileFlags with dwFileFlagsMask, so 0x22 is the value after
  // masking.
  EXPECT_EQ(from_file.dwFileFlags, 0x22u);  // within the mask 0x3F

  // No module information record in this one.
  uint8_t handler_behavior, forwarding, gather;
  uint32_t cap;
  module->GetSkorrelOptions(&handler_behavior, &forwarding, &gather, &cap);
  // OR-ing the three bytes checks that all are zero in one comparison; the cap is not checked
  // here.
  EXPECT_EQ(handler_behavior | forwarding | gather, 0);
  EXPECT_TRUE(module->AnnotationsSimpleMap().empty());
}

TEST_F(LiveModuleTest, ModuleWithoutDebugRecordOrVersionResource) {
  const ModuleSnapshotWin* module = Module("plain_name");
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->Address(), Hex("plain_base"));
  UUID uuid;
  // age starts non-zero so that the check below proves UUIDAndAge wrote 0 rather than leaving it
  // untouched; v below starts at ones for the same reason.
  uint32_t age = 1;
  module->UUIDAndAge(&uuid, &age);
  EXPECT_EQ(uuid, UUID());
  EXPECT_EQ(age, 0u);
  EXPECT_EQ(base::ToLowerASCII(module->DebugFileName()), base::ToLowerASCII(Text("plain_name")));
  uint16_t v[4] = {1, 1, 1, 1};
  module->FileVersion(&v[0], &v[1], &v[2], &v[3]);
  EXPECT_EQ(std::vector<uint16_t>(v, v + 4), (std::vector<uint16_t>{0, 0, 0, 0}));
  EXPECT_EQ(module->GetModuleType(), ModuleSnapshot::kModuleTypeUnknown);
  EXPECT_TRUE(module->AnnotationObjects().empty());
  EXPECT_TRUE(module->CustomMinidumpStreams().empty());

  internal::VSFixedFileInfo from_file;
  // The plain module's file has no version resource either, so the reader that works from disk
  // fails as well.
  EXPECT_FALSE(GetModuleVersionAndType(base::UTF8ToWide(Text("plain_name")), &from_file));
}

constexpr int kConcurrentAnnotations = 64;
// The names and annotations are globals, so they stay in place after the threads end and while the
// list is read back.
char g_concurrent_names[kConcurrentAnnotations][16];
StringAnnotation<16>* g_concurrent[kConcurrentAnnotations];

// Every annotation is set by several threads at once, each racing to link it into the list;
// read back through the handler's own readers, each must be listed exactly once.
TEST(ClientRecord, AnnotationsSetFromManyThreadsAreListedOnceEach) {
  for (int i = 0; i < kConcurrentAnnotations; ++i) {
    snprintf(g_concurrent_names[i], sizeof(g_concurrent_names[i]), "concurrent-%d", i);
    // Never freed: once set, the annotation belongs to the list for the rest of the process.
    g_concurrent[i] = std::make_unique<StringAnnotation<16>>(g_concurrent_names[i]).release();
  }
  // All eight threads spin on `go`, so their Set calls start at about the same time and race on
  // linking the same annotations.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&go] {
      while (!go.load()) std::this_thread::yield();
      // Every thread sets every annotation to its own name, so each annotation gets eight racing
      // Set calls.
      for (int i = 0; i < kConcurrentAnnotations; ++i) g_concurrent[i]->Set(g_concurrent_names[i]);
    });
  }
  go = true;
  for (std::thread& thread : threads) thread.join();

  ProcessReaderWin reader;
  // The test reads its own process, which keeps running, so the reader is told kRunning.
  ASSERT_TRUE(reader.Initialize(::GetCurrentProcess(), ProcessSuspensionState::kRunning));
  std::vector<ProcessInfo::Module> modules;
  ASSERT_TRUE(reader.GetProcessInfo().Modules(&modules));
  ASSERT_FALSE(modules.empty());
  ModuleSnapshotWin exe;
  ASSERT_TRUE(exe.Initialize(&reader, modules[0]));  // the loader lists the program first
  std::map<std::string, int> seen;
  for (const AnnotationSnapshot& annotation : exe.AnnotationObjects()) {
    ++seen[annotation.name];
    // Each value equals its name because Set was given the name.
    EXPECT_EQ(std::string(annotation.value.begin(), annotation.value.end()), annotation.name);
    EXPECT_EQ(annotation.type, Annotation::kTypeString);
  }
  // 64 distinct names, each seen once, shows that no annotation was lost and none was linked twice
  // by the race.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kConcurrentAnnotations));
  for (const auto& [name, count] : seen) EXPECT_EQ(count, 1) << name;
}

}  // namespace
}  // namespace skorrel
