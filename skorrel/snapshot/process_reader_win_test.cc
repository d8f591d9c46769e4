/*
 * Tests ProcessInfo, ProcessMemoryWin and ProcessReaderWin against a live snapshot_target child
 * process, which reports facts about itself (its pid, addresses, thread ids and names, a handle)
 * as keyed values. LiveTargetTest starts the child in SetUp and finishes it in TearDown, and each
 * test compares what the readers return with those reported values. DamagedLoaderDataTest only
 * adds an argument that makes the child damage its own loader data, so the same fixture can check
 * partial reading. Two tests need no child: one reads the test's own process, the other copies a
 * ThreadContextBuffer.
 */
#include "skorrel/snapshot/process_reader_win.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <map>
#include <string>

#include "base/strings/utf.h"
#include "base/win/scoped_handle.h"
#include "skorrel/snapshot/live_target_for_testing.h"
#include "skorrel/snapshot/process_info.h"
#include "skorrel/snapshot/process_memory_win.h"
#include "skorrel/snapshot/scoped_process_suspend.h"
#include "testing/log_capture_for_testing.h"
#include "testing/temp_dir.h"
#include "testing/test_process.h"

namespace skorrel {
namespace {

using testing_support::LogCaptureForTesting;

// The target's "pages" block and all offsets below are counted in units of this size: two readable
// pages, then a no-access page, then a guard page, as the protection cases show.
constexpr size_t kPage = 4096;

// snapshot_target started and waiting: what it wrote about itself is in info().
class LiveTargetTest : public testing::Test {
 protected:
  void SetUp() override {
    // The quoted argument with spaces and the plain last one make the command-line comparisons
    // check that quoting survives the round trip.
    target_.Start(L"snapshot_target.exe", ExtraArguments() + L" \"an argument with spaces\" last");
    // If the target reported no command line, the other keys are missing too, so the test stops
    // here and prints everything the target wrote.
    ASSERT_TRUE(target_.Has("command_line")) << target_.WholeText();
    command_line_ = target_.command_line();
  }

  void TearDown() override { target_.Finish(); }

  virtual std::wstring ExtraArguments() const { return L""; }

  // Hex and Dec parse the target's reported value under `key`; Wide converts its UTF-8 text for
  // comparison with ProcessInfo's wide strings.
  uint64_t Hex(const std::string& key) const { return target_.Hex(key); }
  uint64_t Dec(const std::string& key) const { return target_.Dec(key); }
  std::wstring Wide(const std::string& key) const { return base::UTF8ToWide(target_.Text(key)); }
  HANDLE process() const { return target_.process(); }

  std::wstring command_line_;

 private:
  LiveTargetForTesting target_;
};

TEST_F(LiveTargetTest, ProcessInfoIdentityCommandLineAndModules) {
  ProcessInfo info;
  ASSERT_TRUE(info.Initialize(process()));
  EXPECT_TRUE(info.Is64Bit());
  EXPECT_FALSE(info.IsWow64());
  EXPECT_EQ(info.ProcessID(), Dec("pid"));
  // This test process started the target, so it must be the parent.
  EXPECT_EQ(info.ParentProcessID(), ::GetCurrentProcessId());

  std::wstring command_line;
  ASSERT_TRUE(info.CommandLine(&command_line));
  EXPECT_EQ(command_line, command_line_);
  EXPECT_EQ(command_line, Wide("command_line"));

  WinVMAddress peb_address;
  WinVMSize peb_size;
  info.Peb(&peb_address, &peb_size);
  EXPECT_NE(peb_address, 0u);
  EXPECT_EQ(peb_size, 852u);

  std::vector<ProcessInfo::Module> modules;
  ASSERT_TRUE(info.Modules(&modules));
  ASSERT_GE(modules.size(), 3u);
  // The loader lists the executable first.
  EXPECT_EQ(modules[0].name, Wide("exe_name"));
  EXPECT_EQ(modules[0].dll_base, Hex("exe_base"));
  EXPECT_EQ(modules[0].size, Hex("exe_size"));
  EXPECT_NE(modules[0].timestamp, 0u);
  const auto dll = std::find_if(modules.begin(), modules.end(),
                                [&](const ProcessInfo::Module& m) { return m.dll_base == Hex("module_base"); });
  ASSERT_NE(dll, modules.end());
  EXPECT_EQ(dll->name, Wide("module_name"));
  EXPECT_EQ(dll->size, Hex("module_size"));
  const auto ntdll = std::find_if(modules.begin(), modules.end(), [](const ProcessInfo::Module& m) {
    return base::ToLowerASCII(m.name).find(L"ntdll.dll") != std::wstring::npos;
  });
  EXPECT_NE(ntdll, modules.end());

  // The memory map covers the space from 0 upwards without gaps or overlaps.
  const auto& map = info.MemoryInfo();
  ASSERT_FALSE(map.empty());
  EXPECT_EQ(map.front().BaseAddress, 0u);
  for (size_t i = 1; i < map.size(); ++i) {
    ASSERT_EQ(map[i].BaseAddress, map[i - 1].BaseAddress + map[i - 1].RegionSize) << i;
  }
}

TEST_F(LiveTargetTest, MemoryReadsStopWhereTheTargetsPagesDo) {
  ProcessMemoryWin memory;
  ASSERT_TRUE(memory.Initialize(process()));
  const WinVMAddress pages = Hex("pages");
  std::vector<uint8_t> expected(2 * kPage);
  // Byte i holds i*7+1 mod 256, which is zero when i is 73 mod 256: NULs at 73, 329, 585, … 8009,
  // apart from bytes 100 to 122, which the string overwrites.
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<uint8_t>(i * 7 + 1);
  static const char kString[] = "snapshot target string";
  std::memcpy(expected.data() + 100, kString, sizeof(kString));

  std::vector<uint8_t> buffer(4 * kPage, 0);
  // The buffer has four pages so that the later ReadAvailableMemory calls can ask for more than is
  // readable.
  ASSERT_TRUE(memory.Read(pages, 2 * kPage, buffer.data()));
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));

  // Wine's ReadProcessMemory also reads no-access, guard and reserved pages, so the partial copy
  // at the end of a readable region is shown on fixtures (target_decoders_test.cc); here the
  // readable part only.
  EXPECT_EQ(memory.ReadUpTo(pages + kPage + 4000, 96, buffer.data()), 96);
  // The start is 4096+4000 = 8096 and 96 bytes end exactly at 8192, the end of the readable pages,
  // so buffer[95] is expected[8191].
  EXPECT_EQ(buffer[0], expected[kPage + 4000]);
  EXPECT_EQ(buffer[95], expected[2 * kPage - 1]);

  std::string text;
  ASSERT_TRUE(memory.ReadCString(pages + 100, &text));
  EXPECT_EQ(text, "snapshot target string");
  // The string is 22 characters plus its NUL, so a limit of 23 reaches the NUL and a limit of 22
  // does not.
  ASSERT_TRUE(memory.ReadCStringSizeLimited(pages + 100, 23, &text));
  EXPECT_EQ(text, "snapshot target string");
  EXPECT_FALSE(memory.ReadCStringSizeLimited(pages + 100, 22, &text));
  // The pattern's last NUL is at 8009, so a limit below the 182 bytes after it finds none.
  EXPECT_FALSE(memory.ReadCStringSizeLimited(pages + 8010, 100, &text));
  // From 200 the next NUL of the pattern is at 329.
  ASSERT_TRUE(memory.ReadCStringSizeLimited(pages + 200, 300, &text));
  EXPECT_EQ(text, std::string(expected.begin() + 200, expected.begin() + 329));

  std::fill(buffer.begin(), buffer.end(), 0);
  // Only the readable prefix is copied: of four pages asked for, two come back.
  EXPECT_EQ(memory.ReadAvailableMemory(pages, 4 * kPage, buffer.data()), 2 * kPage);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
  EXPECT_EQ(memory.ReadAvailableMemory(pages + 2 * kPage, 2 * kPage, buffer.data()), 0u);
  // Starting one page before `pages` gives 0, so readable bytes after an unreadable start are not
  // counted.
  EXPECT_EQ(memory.ReadAvailableMemory(pages - kPage, 2 * kPage, buffer.data()), 0u);
}

TEST_F(LiveTargetTest, ReadableRangesFollowProtection) {
  ProcessInfo info;
  ASSERT_TRUE(info.Initialize(process()));
  const WinVMAddress pages = Hex("pages");
  struct Case {
    const char* what;
    AddressRange request;
    std::vector<AddressRange> runs;
  };
  const Case cases[] = {
      {"all four pages", {pages, 4 * kPage}, {{pages, 2 * kPage}}},
      {"inside the readable pages", {pages + 10, kPage}, {{pages + 10, kPage}}},
      {"readable into no-access", {pages + kPage, 2 * kPage}, {{pages + kPage, kPage}}},
      {"no-access page", {pages + 2 * kPage, kPage}, {}},
      {"guard page", {pages + 3 * kPage, kPage}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(info.GetReadableRanges(c.request), c.runs);
    // A range counts as fully readable only when it comes back as one run equal to the request.
    EXPECT_EQ(info.LoggingRangeIsFullyReadable(c.request), c.runs.size() == 1 && c.runs[0] == c.request);
  }
}

TEST_F(LiveTargetTest, HandlesIncludeTheTargetsEvent) {
  ProcessInfo info;
  ASSERT_TRUE(info.Initialize(process()));
  const std::vector<ProcessInfo::Handle>& handles = info.Handles();
  const auto event = std::find_if(handles.begin(), handles.end(), [&](const ProcessInfo::Handle& handle) {
    return handle.handle == Hex("event");
  });
  ASSERT_NE(event, handles.end()) << handles.size() << " handles";
  EXPECT_EQ(event->type_name, L"Event");
  EXPECT_EQ(event->granted_access, static_cast<uint32_t>(EVENT_ALL_ACCESS));
  // The target's own handle is the only one: the reader's duplicate is not counted.
  EXPECT_EQ(event->handle_count, 1u);
  // Read once: a second request gives the same list.
  EXPECT_EQ(&info.Handles(), &handles);
}

// Suspend counts depend on whether the caller holds the process suspended and whether the reader
// is told so: told correctly, the reader removes the caller's suspension and its own, so running
// threads show 0 and the self-suspended worker 1; told running while held, the caller's extra 1
// stays in every count.
TEST_F(LiveTargetTest, ThreadsWithNamesStacksContextsAndSuspendCounts) {
  struct Case {
    const char* what;
    bool hold_suspended;
    ProcessSuspensionState state;
    uint32_t running_count;    // for threads the target left running
    uint32_t suspended_count;  // for the worker that the target suspended itself
  };
  const Case cases[] = {
      {"held suspended and told so", true, ProcessSuspensionState::kSuspended, 0, 1},
      {"held suspended, told running", true, ProcessSuspensionState::kRunning, 1, 2},
      {"running", false, ProcessSuspensionState::kRunning, 0, 1},
  };
  // Maps each named thread id to its expected name and an address the target reported on that
  // thread's stack.
  const std::map<uint64_t, std::pair<std::string, uint64_t>> known = {
      {Dec("main_thread"), {"snapshot-main", Hex("main_stack")}},
      {Dec("worker1_thread"), {"snapshot-worker-1", Hex("worker1_stack")}},
      {Dec("worker2_thread"), {"snapshot-worker-2", Hex("worker2_stack")}},
      {Dec("worker3_thread"), {"snapshot-worker-3", Hex("worker3_stack")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Optional so that the suspension is taken before Initialize, lasts through reading and ends
    // with each loop pass.
    std::optional<ScopedProcessSuspend> suspend;
    if (c.hold_suspended) {
      suspend.emplace(process());
      ASSERT_TRUE(suspend->suspended());
    }
    // A fresh reader for each case, because Threads() keeps the list from its first call.
    ProcessReaderWin reader;
    ASSERT_TRUE(reader.Initialize(process(), c.state));
    const std::vector<ProcessReaderWin::Thread>& threads = reader.Threads();
    const std::vector<internal::MemoryBasicInformation64>& map = reader.GetProcessInfo().MemoryInfo();
    size_t found = 0;
    for (const ProcessReaderWin::Thread& thread : threads) {
      const auto it = known.find(thread.id);
      // The target also has threads it did not report; only the four named ones are checked.
      if (it == known.end()) continue;
      ++found;
      SCOPED_TRACE(it->second.first);
      EXPECT_EQ(thread.name, it->second.first);
      EXPECT_GT(thread.stack_region_size, 0u);
      EXPECT_GE(it->second.second, thread.stack_region_address);
      EXPECT_LT(it->second.second, thread.stack_region_address + thread.stack_region_size);
      EXPECT_NE(thread.teb_address, 0u);
      EXPECT_EQ(thread.teb_size, 6024u);
      EXPECT_EQ(thread.priority_class, 32u);
      EXPECT_EQ(thread.suspend_count,
                thread.id == Dec("suspended_worker") ? c.suspended_count : c.running_count);

      // The instruction pointer lies in committed executable memory of the target, the stack
      // pointer on the thread's own stack.
      const CONTEXT* context = thread.context.native();
      ASSERT_NE(context, nullptr);
      EXPECT_EQ(context->ContextFlags & 0x10001F, 0x10001Fu);
      const auto region = std::find_if(map.begin(), map.end(), [&](const internal::MemoryBasicInformation64& r) {
        // Subtracting the base instead of adding the size to it keeps the test from overflowing at
        // the top of the address space.
        return context->Rip >= r.BaseAddress && context->Rip - r.BaseAddress < r.RegionSize;
      });
      ASSERT_NE(region, map.end());
      EXPECT_EQ(region->State, 0x1000u);
      EXPECT_NE(region->Protect & (PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY),
                0u)
          << std::hex << context->Rip << " protect " << region->Protect;
      EXPECT_GE(context->Rsp, thread.stack_region_address);
      EXPECT_LT(context->Rsp, thread.stack_region_address + thread.stack_region_size);
    }
    // Every named thread must have been seen, not just the ones present.
    EXPECT_EQ(found, known.size());

    // A requested exception on one thread: the others were suspended once more by the target.
    reader.DecrementThreadSuspendCounts(Dec("suspended_worker"));
    for (const ProcessReaderWin::Thread& thread : reader.Threads()) {
      if (thread.id == Dec("suspended_worker")) {
        EXPECT_EQ(thread.suspend_count, c.suspended_count);
      } else if (thread.id == Dec("worker1_thread")) {
        // The expected count never goes below zero: a running thread at 0 stays at 0 after the
        // decrement.
        EXPECT_EQ(thread.suspend_count, c.running_count ? c.running_count - 1 : 0);
      }
    }
  }
}

TEST_F(LiveTargetTest, ProcessTimes) {
  ProcessReaderWin reader;
  ASSERT_TRUE(reader.Initialize(process(), ProcessSuspensionState::kRunning));
  TimeValue start, user, system;
  ASSERT_TRUE(reader.StartTime(&start));
  FILETIME now_file_time;
  ::GetSystemTimeAsFileTime(&now_file_time);
  // FILETIME counts 100-ns ticks since 1601; dividing by ten million gives seconds, and the
  // subtraction moves the epoch to 1970 so it matches TimeValue seconds.
  const int64_t now = static_cast<int64_t>(
      ((static_cast<uint64_t>(now_file_time.dwHighDateTime) << 32 | now_file_time.dwLowDateTime) / 10'000'000) -
      11644473600);
  // Started by this test, so before now and after the test program itself started.
  EXPECT_LE(start.seconds, now);
  // A loose lower bound: a start more than a day ago would mean a wrong conversion, not a slow
  // test.
  EXPECT_GT(start.seconds, now - 24 * 3600);
  EXPECT_LT(start.microseconds, 1'000'000);
  ASSERT_TRUE(reader.ProcessTimes(&user, &system));
  EXPECT_LT(user.microseconds, 1'000'000);
  EXPECT_LT(system.microseconds, 1'000'000);
}

class DamagedLoaderDataTest : public LiveTargetTest {
 protected:
  // SetUp puts the quoted argument right after this string, so it begins with its own space as
  // that argument does.
  std::wstring ExtraArguments() const override { return L" --damage-loader-data"; }
};

// A crashed client may have overwritten its PEB's loader pointer; the reader still gives the
// command line, the memory map and the threads, and only the modules are missing.
TEST_F(DamagedLoaderDataTest, ReaderKeepsEverythingButTheModules) {
  LogCaptureForTesting log;
  // Taken before the reader exists and told to it as kSuspended, so the reader removes the extra
  // suspension.
  ScopedProcessSuspend suspend(process());
  ProcessReaderWin reader;
  ASSERT_TRUE(reader.Initialize(process(), ProcessSuspensionState::kSuspended));

  std::vector<ProcessInfo::Module> modules;
  ASSERT_TRUE(reader.GetProcessInfo().Modules(&modules));
  EXPECT_TRUE(modules.empty());
  std::wstring command_line;
  ASSERT_TRUE(reader.GetProcessInfo().CommandLine(&command_line));
  EXPECT_EQ(command_line, command_line_);
  EXPECT_FALSE(reader.GetProcessInfo().MemoryInfo().empty());
  size_t named = 0;
  // rfind with position 0 is a starts-with test; four names show that thread reading does not
  // depend on the loader data.
  for (const auto& thread : reader.Threads()) named += thread.name.rfind("snapshot-", 0) == 0;
  EXPECT_EQ(named, 4u);

  // The damage must be logged, while Initialize and Modules still succeed with an empty list.
  EXPECT_TRUE(log.Contains("ReadProcessMemory PEB_LDR_DATA")) << log.Text();
  EXPECT_TRUE(log.Contains("ReadProcessData failed")) << log.Text();
}

TEST(ProcessReaderSelfTest, OwnThreadIsCapturedWithoutSuspending) {
  const HANDLE self = ::OpenProcess(PROCESS_ALL_ACCESS, FALSE, ::GetCurrentProcessId());
  ASSERT_NE(self, nullptr);
  // Declared before the reader so that the handle is closed only after the reader is destroyed, as
  // Initialize requires.
  base::win::ScopedHandle owned(self);
  ProcessReaderWin reader;
  ASSERT_TRUE(reader.Initialize(self, ProcessSuspensionState::kRunning));
  // Volatile keeps this local in memory, so its address is a real address on the calling thread's
  // stack.
  volatile int on_stack = 0;
  const auto& threads = reader.Threads();
  const auto me = std::find_if(threads.begin(), threads.end(), [](const ProcessReaderWin::Thread& thread) {
    return thread.id == ::GetCurrentThreadId();
  });
  ASSERT_NE(me, threads.end());
  // The reader cannot suspend the thread it runs on, so its own thread shows 0 and its context is
  // taken directly.
  EXPECT_EQ(me->suspend_count, 0u);
  ASSERT_NE(me->context.native(), nullptr);
  const uintptr_t stack_address = reinterpret_cast<uintptr_t>(&on_stack);
  EXPECT_GE(stack_address, me->stack_region_address);
  EXPECT_LT(stack_address, me->stack_region_address + me->stack_region_size);
  EXPECT_GE(me->context.native()->Rsp, me->stack_region_address);
  EXPECT_LT(me->context.native()->Rsp, me->stack_region_address + me->stack_region_size);
}

TEST(ThreadContextBufferTest, CopyKeepsTheContextBytes) {
  ThreadContextBuffer original;
  // Two thousand bytes with the context starting 64 bytes in, so 1936 bytes are compared after the
  // copy.
  original.Allocate(2000, 64);
  for (size_t i = 0; i < original.size(); ++i) original.buffer()[i] = static_cast<uint8_t>(i);
  original.set_has_context(true);
  ThreadContextBuffer copy(original);
  ASSERT_NE(copy.native(), nullptr);
  // The copy must give a 64-byte-aligned context even though the heap address of its storage
  // differs from the original's.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(copy.native()) % 64, 0u);
  EXPECT_EQ(std::memcmp(copy.native(), original.native(), 2000 - 64), 0);
  // is_wow64 was never set, so only the native view is available.
  EXPECT_EQ(copy.wow64(), nullptr);
}

}  // namespace
}  // namespace skorrel
