// The process snapshot of a live client that crashed and reported the crash through a handler's
// pipe, checked against what the client itself wrote down before crashing; and the parts of
// the snapshot that are plain rules, on their own.
#include "skorrel/snapshot/process_snapshot_win.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/strings/utf.h"
#include "base/win/scoped_handle.h"
#include "skorrel/handler/exception_handler_server.h"
#include "skorrel/snapshot/test/crash_target_for_testing.h"
#include "skorrel/snapshot/live_target_for_testing.h"
#include "skorrel/snapshot/scoped_process_suspend.h"
#include "testing/log_capture_for_testing.h"
#include "testing/temp_dir.h"
#include "testing/test_process.h"

namespace skorrel {
namespace {

// Everything the tests check, copied out of the snapshot while the client was suspended.
struct ThreadFacts {
  // Runs crash_target against a pipe server in this process whose delegate suspends the client,
  // snapshots it and copies every checked value into plain Facts structs while still suspended.
  // The tests then compare those facts with values the client printed, read back through Hex, Dec
  // and Text. A second fixture snapshots a waiting snapshot_target without an exception, checking
  // environment memory, duplicate-free extra ranges, suspend counts, and that damaged loader data
  // still yields threads. A table test covers MergeClientOptions on its own.
  uint64_t id = 0;
  std::string name;
  int suspend_count = 0;
  uint64_t instruction_pointer = 0;
  uint64_t stack_pointer = 0;
  uint64_t stack_base = 0;
  uint64_t stack_size = 0;
  uint64_t teb = 0;
  // The thread's extra ranges without its first entry, with zero-sized ranges dropped.
  std::vector<AddressRange> pointed_to;
};

struct ModuleFacts {
  std::string name;
  uint64_t base = 0;
  uint64_t size = 0;
  UUID uuid;
  uint32_t age = 0;
  std::vector<uint16_t> file_version;
  std::map<std::string, std::string> simple_annotations;
  std::map<std::string, std::string> text_annotations;
};

struct SnapshotFacts {
  bool initialized = false;
  uint32_t process_id = 0;
  TimeValue snapshot_time;
  std::vector<ThreadFacts> threads;
  std::vector<ModuleFacts> modules;
  std::vector<UnloadedModuleSnapshot> unloaded_modules;
  bool has_exception = false;
  uint64_t exception_thread = 0;
  uint32_t exception_code = 0;
  uint32_t exception_flags = 0;
  uint64_t exception_address = 0;
  std::vector<uint64_t> exception_codes;
  uint64_t exception_instruction_pointer = 0;
  std::vector<AddressRange> exception_extra;
  std::vector<AddressRange> extra;
  std::map<uint64_t, std::string> extra_bytes;  // by address, for the small ranges
  size_t memory_map_regions = 0;
  size_t handles = 0;
  CpuArchitecture architecture = kCpuArchitectureUnknown;
  std::string os_version_full;
  SkorrelInfoClientOptions options;
};

// Keeps a copy of every chunk, so the bytes can be compared after the snapshot is gone.
class BytesDelegate : public MemorySnapshot::Delegate {
 public:
  bool MemorySnapshotDelegateRead(void* data, size_t size) override {
    bytes.append(static_cast<const char*>(data), size);
    return true;
  }
  std::string bytes;
};

// Zero-sized snapshots are skipped, so an empty range never counts as covering anything.
std::vector<AddressRange> RangesOf(const std::vector<const MemorySnapshot*>& memory) {
  std::vector<AddressRange> ranges;
  for (const MemorySnapshot* snapshot : memory) {
    if (snapshot->Size() != 0) ranges.push_back({snapshot->Address(), snapshot->Size()});
  }
  return ranges;
}

// Must run while both the snapshot and the client's suspension are alive, since the snapshot only
// references target memory. Only ranges of at most 4096 bytes that read successfully are stored in
// extra_bytes.
SnapshotFacts FactsOf(const ProcessSnapshotWin& snapshot) {
  SnapshotFacts facts;
  facts.initialized = true;
  facts.process_id = snapshot.ProcessID();
  facts.snapshot_time = snapshot.SnapshotTime();
  for (const ThreadSnapshot* thread : snapshot.Threads()) {
    ThreadFacts t;
    t.id = thread->ThreadID();
    t.name = thread->ThreadName();
    t.suspend_count = thread->SuspendCount();
    t.instruction_pointer = thread->Context()->InstructionPointer();
    t.stack_pointer = thread->Context()->StackPointer();
    t.stack_base = thread->Stack()->Address();
    t.stack_size = thread->Stack()->Size();
    t.teb = thread->ThreadSpecificDataAddress();
    std::vector<const MemorySnapshot*> extra = thread->ExtraMemory();
    extra.erase(extra.begin());  // the TEB
    t.pointed_to = RangesOf(extra);
    facts.threads.push_back(t);
  }
  for (const ModuleSnapshot* module : snapshot.Modules()) {
    ModuleFacts m;
    m.name = module->Name();
    m.base = module->Address();
    m.size = module->Size();
    module->UUIDAndAge(&m.uuid, &m.age);
    uint16_t v[4];
    module->FileVersion(&v[0], &v[1], &v[2], &v[3]);
    m.file_version.assign(v, v + 4);
    m.simple_annotations = module->AnnotationsSimpleMap();
    for (const AnnotationSnapshot& annotation : module->AnnotationObjects()) {
      m.text_annotations[annotation.name] = std::string(annotation.value.begin(), annotation.value.end());
    }
    facts.modules.push_back(m);
  }
  facts.unloaded_modules = snapshot.UnloadedModules();
  if (const ExceptionSnapshot* exception = snapshot.Exception()) {
    facts.has_exception = true;
    facts.exception_thread = exception->ThreadID();
    facts.exception_code = exception->Exception();
    facts.exception_flags = exception->ExceptionInfo();
    facts.exception_address = exception->ExceptionAddress();
    facts.exception_codes = exception->Codes();
    facts.exception_instruction_pointer = exception->Context()->InstructionPointer();
    facts.exception_extra = RangesOf(exception->ExtraMemory());
  }
  for (const MemorySnapshot* memory : snapshot.ExtraMemory()) {
    facts.extra.push_back({memory->Address(), memory->Size()});
    BytesDelegate bytes;
    if (memory->Size() <= 4096 && memory->Read(&bytes)) facts.extra_bytes[memory->Address()] = bytes.bytes;
  }
  facts.memory_map_regions = snapshot.MemoryMap().size();
  facts.handles = snapshot.Handles().size();
  facts.architecture = snapshot.System()->GetCpuArchitecture();
  facts.os_version_full = snapshot.System()->OSVersionFull();
  facts.options = snapshot.GetSkorrelInfoClientOptions();
  return facts;
}

// Snapshots each client that asks, keeps the facts and ends the client with its exception code.
class SnapshottingDelegate : public ServerDelegate {
 public:
  // The suspension spans the whole call. TolerateTermination is called before returning because
  // the returned code ends the client. Returning the exception code lets RunClient's exit code
  // show what was captured.
  uint32_t HandleClientException(HANDLE process, WinVMAddress exception_information,
                                 WinVMAddress critical_section) override {
    ScopedProcessSuspend suspend(process);
    ProcessSnapshotWin snapshot;
    if (snapshot.Initialize(process, ProcessSuspensionState::kSuspended, exception_information, critical_section)) {
      facts_ = FactsOf(snapshot);
    }
    suspend.TolerateTermination();
    return facts_.has_exception ? facts_.exception_code : kNoSnapshotExitCode;
  }

  const SnapshotFacts& facts() const { return facts_; }

  // Returned when the facts hold no exception, so a failed snapshot shows up as a wrong exit code
  // in the tests.
  static constexpr uint32_t kNoSnapshotExitCode = 0xBAD5;

 private:
  SnapshotFacts facts_;
};

// crash_target run against a pipe server of this process whose delegate snapshots it.
class CrashedClientTest : public testing::Test {
 protected:
  std::optional<DWORD> RunClient(const std::wstring& mode) { return server_.RunClient(mode); }
  uint64_t Hex(const std::string& key) const { return server_.Hex(key); }
  uint64_t Dec(const std::string& key) const { return server_.Dec(key); }
  std::string Text(const std::string& key) const { return server_.Text(key); }

  // ADD_FAILURE records a non-fatal failure and returns null; callers ASSERT_NE on the result to
  // stop the test there.
  const ThreadFacts* Thread(uint64_t id) const {
    for (const ThreadFacts& thread : delegate_.facts().threads) {
      if (thread.id == id) return &thread;
    }
    ADD_FAILURE() << "no thread " << id;
    return nullptr;
  }

  const ModuleFacts* Module(uint64_t base) const {
    for (const ModuleFacts& module : delegate_.facts().modules) {
      if (module.base == base) return &module;
    }
    ADD_FAILURE() << "no module at " << std::hex << base;
    return nullptr;
  }

  // Checks address - base < size instead of address < base + size, so base + size is never
  // computed. For base 0x1000 and size 0x100, 0x10FF is covered and 0x1100 is not.
  static bool Covers(const std::vector<AddressRange>& ranges, uint64_t address) {
    return std::any_of(ranges.begin(), ranges.end(), [address](const AddressRange& range) {
      return address >= range.base && address - range.base < range.size;
    });
  }

  SnapshottingDelegate delegate_;
  // Declared after delegate_, so the delegate exists before the server that uses it and is
  // destroyed after it.
  test::CrashTargetServer server_{&delegate_};
};

TEST_F(CrashedClientTest, CrashSnapshotMatchesWhatTheClientKnew) {
  ASSERT_EQ(RunClient(L"crash"), std::optional<DWORD>(EXCEPTION_ACCESS_VIOLATION));
  const SnapshotFacts& facts = delegate_.facts();
  ASSERT_TRUE(facts.initialized);
  EXPECT_EQ(facts.process_id, Dec("pid"));
  EXPECT_EQ(facts.architecture, kCpuArchitectureX86_64);
  EXPECT_FALSE(facts.os_version_full.empty());
  // Only a lower bound on seconds; it checks that a current time was taken, not its exact value.
  EXPECT_GT(facts.snapshot_time.seconds, 1700000000);

  // The exception: a write to address 0x20 inside CrashHere, on the main thread.
  ASSERT_TRUE(facts.has_exception);
  EXPECT_EQ(facts.exception_thread, Dec("main_thread"));
  EXPECT_EQ(facts.exception_code, static_cast<uint32_t>(EXCEPTION_ACCESS_VIOLATION));
  EXPECT_EQ(facts.exception_flags, 0u);
  EXPECT_GE(facts.exception_address, Hex("crash_function"));
  // The faulting address must fall within the first 64 bytes after the address the client printed
  // for its crash function.
  EXPECT_LT(facts.exception_address, Hex("crash_function") + 64);
  EXPECT_EQ(facts.exception_instruction_pointer, facts.exception_address);
  EXPECT_EQ(facts.exception_codes, (std::vector<uint64_t>{1, 0x20}));

  // Threads with their names; every stack holds its stack pointer, and no thread is left with
  // the handler's own suspension.
  ASSERT_EQ(facts.threads.size(), 3u);
  // The keys are the client's printed thread IDs; the values are the names the client gave those
  // threads.
  const std::map<std::string, std::string> names = {
      {"main_thread", "crash-main"}, {"worker1_thread", "crash-worker-1"}, {"worker2_thread", "crash-worker-2"}};
  for (const auto& [key, name] : names) {
    const ThreadFacts* thread = Thread(Dec(key));
    ASSERT_NE(thread, nullptr) << key;
    EXPECT_EQ(thread->name, name);
    EXPECT_EQ(thread->suspend_count, 0) << key;
    EXPECT_NE(thread->teb, 0u);
    ASSERT_NE(thread->stack_size, 0u) << key;
    // The stack pointer must lie in [base, base + size).
    EXPECT_GE(thread->stack_pointer, thread->stack_base) << key;
    EXPECT_LT(thread->stack_pointer, thread->stack_base + thread->stack_size) << key;
  }

  // Modules: the executable first, the one with a build id and version resource, the plain one.
  ASSERT_FALSE(facts.modules.empty());
  // The executable comes first because modules keep the process info's order.
  EXPECT_EQ(facts.modules[0].base, Hex("exe_base"));
  const ModuleFacts* versioned = Module(Hex("versioned_base"));
  ASSERT_NE(versioned, nullptr);
  EXPECT_EQ(base::ToLowerASCII(versioned->name), base::ToLowerASCII(Text("versioned_name")));
  EXPECT_EQ(versioned->size, Hex("versioned_size"));
  EXPECT_EQ(versioned->uuid.ToString(), Text("versioned_guid"));
  EXPECT_EQ(versioned->age, Dec("versioned_age"));
  EXPECT_EQ(versioned->file_version, (std::vector<uint16_t>{7, 6, 5, 4}));
  const ModuleFacts* plain = Module(Hex("plain_base"));
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->uuid, UUID());
  EXPECT_EQ(plain->file_version, (std::vector<uint16_t>{0, 0, 0, 0}));

  // The annotations live in the executable's module information record.
  EXPECT_EQ(facts.modules[0].simple_annotations.at("crash-key"), "crash value");
  EXPECT_EQ(facts.modules[0].text_annotations.at("crash-text"), "text at crash");
  // This is the merged raw value; the snapshot only gathers when this value equals
  // kTriStateEnabled.
  EXPECT_EQ(facts.options.gather_indirectly_referenced_memory, 1);

  // The module it loaded and freed again.
  const auto unloaded = std::find_if(facts.unloaded_modules.begin(), facts.unloaded_modules.end(),
                                     [&](const UnloadedModuleSnapshot& m) { return m.address == Hex("unloaded_base"); });
  ASSERT_NE(unloaded, facts.unloaded_modules.end());
  EXPECT_EQ(base::ToLowerASCII(unloaded->name), "snapshot_target_module.dll");
  EXPECT_NE(unloaded->size, 0u);

  // Extra memory: the published range with its bytes, and the critical section with its debug
  // record.
  ASSERT_EQ(facts.extra_bytes.count(Hex("extra")), 1u);
  const std::string& extra = facts.extra_bytes.at(Hex("extra"));
  ASSERT_EQ(extra.size(), 200u);
  // Byte i must equal i XOR 0x5A, so byte 0 is 0x5A and byte 1 is 0x5B.
  for (size_t i = 0; i < extra.size(); ++i) ASSERT_EQ(static_cast<uint8_t>(extra[i]), (i ^ 0x5A) & 0xFF) << i;
  // A non-zero count passes. Address and size must both match exactly.
  EXPECT_TRUE(std::count(facts.extra.begin(), facts.extra.end(), AddressRange{Hex("critical_section"), 40}));
  EXPECT_TRUE(std::count(facts.extra.begin(), facts.extra.end(), AddressRange{Hex("critical_section_debug"), 48}));

  // The buffer that only a word on the crashing thread's stack points to was gathered, within
  // the client's budget.
  const ThreadFacts* main_thread = Thread(Dec("main_thread"));
  ASSERT_NE(main_thread, nullptr);
  EXPECT_TRUE(Covers(main_thread->pointed_to, Hex("pointed_to")));
  // Adds up every range gathered for the exception and for all threads, and compares the total
  // with the 1 MiB budget the client asked for.
  uint64_t gathered = 0;
  for (const AddressRange& range : facts.exception_extra) gathered += range.size;
  for (const ThreadFacts& thread : facts.threads) {
    for (const AddressRange& range : thread.pointed_to) gathered += range.size;
  }
  EXPECT_LE(gathered, 1024u * 1024u);

  // Only lower bounds, since the exact region and handle counts vary between runs.
  EXPECT_GT(facts.memory_map_regions, 10u);
  EXPECT_GT(facts.handles, 0u);
}

// Here the exception is reported on the client's behalf: flags 1, no codes, and the address taken
// from the blamed worker's context.
TEST_F(CrashedClientTest, TriggeredExceptionBlamesTheNamedThread) {
  constexpr uint32_t kBlamedExceptionCode = 0xE0000042;
  ASSERT_EQ(RunClient(L"triggered"), std::optional<DWORD>(kBlamedExceptionCode));
  const SnapshotFacts& facts = delegate_.facts();
  ASSERT_TRUE(facts.has_exception);
  EXPECT_EQ(facts.exception_code, kBlamedExceptionCode);
  EXPECT_EQ(facts.exception_flags, 1u);
  EXPECT_EQ(facts.exception_thread, Dec("worker1_thread"));
  EXPECT_TRUE(facts.exception_codes.empty());
  const ThreadFacts* worker = Thread(Dec("worker1_thread"));
  ASSERT_NE(worker, nullptr);
  EXPECT_EQ(facts.exception_address, worker->instruction_pointer);
  EXPECT_EQ(facts.exception_instruction_pointer, worker->instruction_pointer);
  // The client's own suspension of the worker is taken back out of its count.
  EXPECT_EQ(worker->suspend_count, 0);
}

// A waiting snapshot_target, snapshotted without an exception.
class WaitingTargetTest : public testing::Test {
 protected:
  // The suspension is released first, so the target can run again before Finish.
  void TearDown() override {
    suspend_.reset();
    target_.Finish();
  }

  // Waits for the target to report "pages", so its setup is done before suspension and snapshot.
  void Snapshot(const std::wstring& arguments) {
    target_.Start(L"snapshot_target.exe", arguments);
    ASSERT_TRUE(target_.Has("pages")) << target_.WholeText();
    suspend_ = std::make_unique<ScopedProcessSuspend>(target_.process());
    ASSERT_TRUE(snapshot_.Initialize(target_.process(), ProcessSuspensionState::kSuspended, 0, 0));
  }

  // Whether some extra range holds `text` as UTF-16.
  bool ExtraMemoryHolds(const std::wstring& text) const {
    // The needle is the raw bytes of the wide string without a terminator, matched within a single
    // range.
    const std::string needle(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
    for (const MemorySnapshot* memory : snapshot_.ExtraMemory()) {
      BytesDelegate bytes;
      if (memory->Read(&bytes) && bytes.bytes.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  LiveTargetForTesting target_;
  std::unique_ptr<ScopedProcessSuspend> suspend_;
  ProcessSnapshotWin snapshot_;
};

// The variable is set before the target starts, so the target inherits it. It is cleared right
// after the snapshot, which does not change the target's copy. The target has 4 threads.
TEST_F(WaitingTargetTest, DumpWithoutExceptionKeepsTheProcessEnvironment) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"SNAPSHOT_TEST_MARKER", L"inherited by the target"));
  Snapshot(L" \"an argument with spaces\"");
  ::SetEnvironmentVariableW(L"SNAPSHOT_TEST_MARKER", nullptr);
  EXPECT_EQ(snapshot_.Exception(), nullptr);
  EXPECT_EQ(snapshot_.Threads().size(), 4u);
  EXPECT_TRUE(ExtraMemoryHolds(target_.command_line()));
  EXPECT_TRUE(ExtraMemoryHolds(L"SNAPSHOT_TEST_MARKER=inherited by the target"));
  EXPECT_TRUE(ExtraMemoryHolds(L"snapshot_target_module.dll"));  // a loader entry's name

  // Ranges are listed once, however many loader lists lead to them.
  const std::vector<const MemorySnapshot*> extra = snapshot_.ExtraMemory();
  // Every pair is compared, so an exact duplicate anywhere in the list fails.
  for (size_t i = 0; i < extra.size(); ++i) {
    for (size_t j = i + 1; j < extra.size(); ++j) {
      EXPECT_FALSE(extra[i]->Address() == extra[j]->Address() && extra[i]->Size() == extra[j]->Size()) << i << " " << j;
    }
  }

  // The worker the target suspended itself keeps that suspension; the handler's is not counted.
  for (const ThreadSnapshot* thread : snapshot_.Threads()) {
    // Only the worker the target suspended itself may show a count of 1; every other thread must
    // show 0.
    EXPECT_EQ(thread->SuspendCount(), thread->ThreadID() == target_.Dec("suspended_worker") ? 1 : 0)
        << thread->ThreadName();
  }
}

// With the loader data damaged, modules are empty and the read failure is logged once, while
// threads, the memory map and the command line are still present.
TEST_F(WaitingTargetTest, UnreadableLoaderDataStillYieldsThreadsAndMemoryMap) {
  testing_support::LogCaptureForTesting log;
  Snapshot(L" --damage-loader-data");
  EXPECT_EQ(snapshot_.Threads().size(), 4u);
  EXPECT_FALSE(snapshot_.MemoryMap().empty());
  EXPECT_TRUE(snapshot_.Modules().empty());
  EXPECT_EQ(log.Count("ReadMemory PEB_LDR_DATA"), 1u);
  // The process parameters do not depend on the loader data.
  EXPECT_TRUE(ExtraMemoryHolds(target_.command_line()));
}

TEST(ProcessSnapshotRules, OptionsMergeFirstDecidingModuleWins) {
  struct Case {
    const char* name;
    std::vector<SkorrelInfoClientOptions> modules;
    SkorrelInfoClientOptions expected;
  };
  // Fields are listed in order: handler behavior, forwarding, gathering, cap.
  const Case cases[] = {
      {"no modules", {}, {0, 0, 0, 0}},
      {"first module decides, cap goes with it", {{0, 0, 1, 1000}, {0, 0, 2, 5000}}, {0, 0, 1, 1000}},
      {"unset modules are skipped", {{0, 0, 0, 0}, {2, 0, 0, 0}, {1, 1, 1, 77}}, {2, 1, 1, 77}},
      {"cap tracks the visited module until one decides", {{1, 0, 0, 10}, {0, 0, 0, 20}}, {1, 0, 0, 20}},
      {"later modules cannot change a decision", {{1, 2, 2, 9}, {2, 1, 1, 99}}, {1, 2, 2, 9}},
  };
  for (const Case& c : cases) {
    const SkorrelInfoClientOptions merged = internal::MergeClientOptions(c.modules);
    EXPECT_EQ(merged.handler_behavior, c.expected.handler_behavior) << c.name;
    EXPECT_EQ(merged.system_crash_reporter_forwarding, c.expected.system_crash_reporter_forwarding) << c.name;
    EXPECT_EQ(merged.gather_indirectly_referenced_memory, c.expected.gather_indirectly_referenced_memory) << c.name;
    EXPECT_EQ(merged.indirectly_referenced_memory_cap, c.expected.indirectly_referenced_memory_cap) << c.name;
  }
}

}  // namespace
}  // namespace skorrel
