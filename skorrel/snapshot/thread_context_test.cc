// The context paths that Wine does not take: the CET-sized context (Wine reports no CET user
// state) and WOW64 contexts (Wine returns 64-bit contexts for 32-bit threads). The system
// functions are replaced by fakes that check what the reader asks for.
#include <gtest/gtest.h>

#include <cstring>

#include "base/win/scoped_handle.h"
#include "skorrel/snapshot/exception_snapshot_win.h"
#include "skorrel/snapshot/process_reader_win.h"
#include "skorrel/snapshot/thread_snapshot_win.h"
#include "skorrel/snapshot/system_functions.h"
#include "testing/log_capture_for_testing.h"

namespace skorrel::internal {
namespace {

using testing_support::LogCaptureForTesting;

// The first six fields set how the fakes answer and the rest record what the reader passed them;
// the object is global because the fakes are plain function pointers with no way to carry state.
struct FakeSystem {
  // Tests switch this to 0x807 to add the 0x800 bit; as the first test checks, only that bit
  // reaches the compaction and feature masks.
  DWORD64 enabled_features = 0x7;
  // The buffer size the size query reports. A buffer shorter than this makes the laying-out call
  // fail.
  DWORD required_length = 2000;
  // Where the CONTEXT starts inside the caller's buffer; the reader must use this offset rather
  // than assume the buffer's start.
  size_t layout_offset = 16;
  DWORD size_query_error = ERROR_INSUFFICIENT_BUFFER;
  bool layout_fails = false;
  bool get_context_fails = false;
  // What the reader passed.
  int size_queries = 0;
  DWORD initialize_flags = 0;
  DWORD64 compaction_mask = 0;
  DWORD64 feature_mask = 0;
  DWORD get_context_flags = 0;
  DWORD wow64_flags = 0;
};
FakeSystem g_fake;

DWORD64 WINAPI FakeGetEnabledXStateFeatures() { return g_fake.enabled_features; }

// A null buffer is the size query: it is counted, reports required_length and fails with
// size_query_error, which is normally ERROR_INSUFFICIENT_BUFFER. Setting ERROR_ACCESS_DENIED there
// makes the query itself fail.
BOOL WINAPI FakeInitializeContext2(void* buffer, DWORD flags, CONTEXT** context, DWORD* length, ULONG64 mask) {
  g_fake.initialize_flags = flags;
  g_fake.compaction_mask = mask;
  if (!buffer) {
    ++g_fake.size_queries;
    *length = g_fake.required_length;
    ::SetLastError(g_fake.size_query_error);
    return FALSE;
  }
  // With a real buffer it fails when told to or when the buffer is short. Otherwise it places the
  // context at buffer + layout_offset and stamps the flags, which FakeGetThreadContext then
  // records.
  if (g_fake.layout_fails || *length < g_fake.required_length) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *context = reinterpret_cast<CONTEXT*>(static_cast<uint8_t*>(buffer) + g_fake.layout_offset);
  (*context)->ContextFlags = flags;
  return TRUE;
}

BOOL WINAPI FakeSetXStateFeaturesMask(CONTEXT*, DWORD64 mask) {
  g_fake.feature_mask = mask;
  return TRUE;
}

// Records the flags it is asked for and writes a recognisable Rip that the tests look for after a
// read.
BOOL WINAPI FakeGetThreadContext(HANDLE, CONTEXT* context) {
  g_fake.get_context_flags = context->ContextFlags;
  if (g_fake.get_context_fails) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  context->Rip = 0x140001234;
  return TRUE;
}

// The WOW64 counterpart, leaving a recognisable Eip.
BOOL WINAPI FakeWow64GetThreadContext(HANDLE, WOW64_CONTEXT* context) {
  g_fake.wow64_flags = context->ContextFlags;
  context->Eip = 0x401234;
  return TRUE;
}

// Members not set here stay null from the {} initialiser; a test nulls InitializeContext2 to drive
// the fallback path.
SystemFunctions FakeFunctions() {
  SystemFunctions functions = {};
  functions.GetEnabledXStateFeatures = FakeGetEnabledXStateFeatures;
  functions.InitializeContext2 = FakeInitializeContext2;
  functions.SetXStateFeaturesMask = FakeSetXStateFeaturesMask;
  functions.GetThreadContext = FakeGetThreadContext;
  functions.Wow64GetThreadContext = FakeWow64GetThreadContext;
  return functions;
}

class ThreadContextTest : public testing::Test {
 protected:
  // g_fake is global and every test mutates it, so it is reset before each test.
  void SetUp() override { g_fake = FakeSystem(); }
};

// With the 0x800 bit enabled, the flags are the plain 0x10001F plus 0x40. The size 2000 and offset
// 16 are the fake's defaults passed through unchanged.
TEST_F(ThreadContextTest, CetUserStateGetsTheSizeTheSystemAsksFor) {
  g_fake.enabled_features = 0x807;
  ThreadContextBuffer context;
  ReadThreadContext(FakeFunctions(), nullptr, false, false, &context);
  ASSERT_TRUE(context.has_context());
  EXPECT_EQ(g_fake.size_queries, 1);
  EXPECT_EQ(g_fake.initialize_flags, 0x10005Fu);
  EXPECT_EQ(g_fake.compaction_mask, 0x800u);
  EXPECT_EQ(g_fake.feature_mask, 0x800u);
  EXPECT_EQ(g_fake.get_context_flags, 0x10005Fu);
  EXPECT_EQ(context.size(), 2000u);
  EXPECT_EQ(context.offset(), 16u);
  ASSERT_NE(context.native(), nullptr);
  EXPECT_EQ(context.native()->Rip, 0x140001234u);
  // A copy (the snapshot copies thread records) keeps the layout.
  const ThreadContextBuffer copy(context);
  EXPECT_EQ(copy.native()->Rip, 0x140001234u);
  EXPECT_EQ(copy.native()->ContextFlags, 0x10005Fu);
}

// Two routes lead to a plain CONTEXT: the bit is absent, or it is present but InitializeContext2
// is missing. Neither route may make a size query.
TEST_F(ThreadContextTest, WithoutCetAPlainContext) {
  struct Case {
    const char* what;
    DWORD64 features;
    bool has_initialize;
  };
  const Case cases[] = {
      {"no CET user state", 0x7, true},
      {"CET user state but no InitializeContext2", 0x807, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp runs once per test, not once per case, so each case resets the fake itself.
    g_fake = FakeSystem();
    g_fake.enabled_features = c.features;
    SystemFunctions functions = FakeFunctions();
    if (!c.has_initialize) functions.InitializeContext2 = nullptr;
    ThreadContextBuffer context;
    ReadThreadContext(functions, nullptr, false, false, &context);
    ASSERT_TRUE(context.has_context());
    EXPECT_EQ(g_fake.size_queries, 0);
    EXPECT_EQ(g_fake.get_context_flags, 0x10001Fu);
    EXPECT_EQ(context.size(), sizeof(CONTEXT));
    EXPECT_EQ(context.native()->Rip, 0x140001234u);
    EXPECT_EQ(context.wow64(), nullptr);
  }
}

// The third argument selects WOW64. Only the WOW64 view is filled, and the native view stays null.
TEST_F(ThreadContextTest, Wow64ContextAsksForTheX86Groups) {
  ThreadContextBuffer context;
  ReadThreadContext(FakeFunctions(), nullptr, true, false, &context);
  ASSERT_TRUE(context.has_context());
  // i386 | control | integer | segments | floating point | debug | extended registers
  EXPECT_EQ(g_fake.wow64_flags, 0x1003Fu);
  EXPECT_EQ(context.size(), sizeof(WOW64_CONTEXT));
  EXPECT_EQ(context.native(), nullptr);
  ASSERT_NE(context.wow64(), nullptr);
  EXPECT_EQ(context.wow64()->Eip, 0x401234u);
}

// Each case breaks a single step of the 0x807 path. Every case must leave no context and log which
// step failed. The two bad sizes, one too large and one smaller than a CONTEXT, are both caught at
// the size step. The offset of 1000 is caught only after the layout succeeds.
TEST_F(ThreadContextTest, FailuresLeaveNoContext) {
  struct Case {
    const char* what;
    void (*set_up)();
    const char* message;
  };
  const Case cases[] = {
      {"size query fails", [] { g_fake.size_query_error = ERROR_ACCESS_DENIED; },
       "InitializeContext2 - getting required size"},
      {"absurd size", [] { g_fake.required_length = 0x7FFFFFFF; }, "InitializeContext2 - getting required size"},
      {"size below a context", [] { g_fake.required_length = 100; }, "InitializeContext2 - getting required size"},
      {"layout fails", [] { g_fake.layout_fails = true; }, "InitializeContext2 - initializing"},
      {"context laid out past the buffer", [] { g_fake.layout_offset = 1000; }, "context outside its buffer"},
      {"context read fails", [] { g_fake.get_context_fails = true; }, "GetThreadContext"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_fake = FakeSystem();
    g_fake.enabled_features = 0x807;
    // Runs after the reset and the 0x807 setting, so each case differs from the working path in
    // one field.
    c.set_up();
    LogCaptureForTesting log;
    ThreadContextBuffer context;
    ReadThreadContext(FakeFunctions(), nullptr, false, false, &context);
    EXPECT_FALSE(context.has_context());
    EXPECT_EQ(context.native(), nullptr);
    EXPECT_TRUE(log.Contains(c.message)) << log.Text();
  }
}

// A thread whose registers could not be read is still a thread of the process: it is recorded
// with its stack and TEB, and an exception blamed on it is still reported.
TEST(ThreadWithoutContext, IsRecordedAndCanStillBeBlamed) {
  // Reads this test process itself, as it runs.
  base::win::ScopedHandle process(::OpenProcess(PROCESS_ALL_ACCESS, FALSE, ::GetCurrentProcessId()));
  ProcessReaderWin reader;
  ASSERT_TRUE(reader.Initialize(process.get(), ProcessSuspensionState::kRunning));
  std::vector<ProcessReaderWin::Thread>* threads = reader.ThreadsForTesting();
  ASSERT_FALSE(threads->empty());
  ProcessReaderWin::Thread& victim = threads->front();
  ASSERT_TRUE(victim.context.has_context());
  // Clearing the flag stands for registers that could not be read, without a real read having to
  // fail.
  victim.context.set_has_context(false);

  LogCaptureForTesting log;
  ThreadSnapshotWin thread;
  // Initialising still succeeds. Its context is x86-64 with a zero instruction pointer, and it
  // keeps the victim's stack region and TEB size.
  ASSERT_TRUE(thread.Initialize(&reader, victim, nullptr));
  EXPECT_EQ(thread.ThreadID(), victim.id);
  EXPECT_EQ(thread.Context()->architecture, kCpuArchitectureX86_64);
  EXPECT_EQ(thread.Context()->InstructionPointer(), 0u);
  EXPECT_EQ(thread.Stack()->Size(), victim.stack_region_size);
  EXPECT_NE(thread.Stack()->Size(), 0u);
  EXPECT_EQ(thread.ExtraMemory().front()->Size(), victim.teb_size);
  EXPECT_TRUE(log.Contains("has no context; recorded with empty registers")) << log.Text();

  // A triggered exception that names it.
  EXCEPTION_RECORD record = {};
  // For this code, parameter 0 names the thread to blame and parameter 1 is the code reported. So
  // ThreadID and Exception come from the record, not from the current thread passed to Initialize.
  record.ExceptionCode = kTriggeredExceptionCode;
  record.NumberParameters = 2;
  record.ExceptionInformation[0] = victim.id;
  record.ExceptionInformation[1] = 0xE0001234;
  CONTEXT context = {};
  EXCEPTION_POINTERS pointers = {&record, &context};
  ExceptionSnapshotWin exception;
  ASSERT_TRUE(exception.Initialize(&reader, ::GetCurrentThreadId(), reinterpret_cast<uintptr_t>(&pointers), nullptr));
  EXPECT_EQ(exception.ThreadID(), victim.id);
  EXPECT_EQ(exception.Exception(), 0xE0001234u);
  // With no registers, the exception address is 0.
  EXPECT_EQ(exception.ExceptionAddress(), 0u);
  EXPECT_EQ(exception.Context()->architecture, kCpuArchitectureX86_64);
  EXPECT_TRUE(log.Contains("exception recorded with empty registers")) << log.Text();

  // A thread that is not there at all still fails it.
  record.ExceptionInformation[0] = 0xFFFFFFF0;
  // An ID that matches no thread in the reader's list makes Initialize fail even for a triggered
  // exception.
  ExceptionSnapshotWin absent;
  EXPECT_FALSE(absent.Initialize(&reader, ::GetCurrentThreadId(), reinterpret_cast<uintptr_t>(&pointers), nullptr));
}

}  // namespace
}  // namespace skorrel::internal
