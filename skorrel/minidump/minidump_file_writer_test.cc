// A whole minidump written from a snapshot whose every answer the test sets, read back here
// field by field.
#include "skorrel/minidump/minidump_file_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "skorrel/minidump/minidump_context_writer.h"
#include "skorrel/minidump/minidump_thread_id_map.h"
#include "skorrel/minidump/test/minidump_file_for_testing.h"
#include "skorrel/snapshot/client_streams.h"
#include "skorrel/snapshot/test/test_snapshots.h"
#include "skorrel/util/string_file.h"
#include "base/logging.h"
#include "testing/log_capture_for_testing.h"

namespace skorrel {
namespace {

using test::Dump;
using test::TestMemorySnapshot;

// Derives rip and rsp from the id and the stack start, e.g. stack 0x70000 gives rsp 0x70008; an
// empty stack string leaves the thread with no stack.
std::unique_ptr<test::TestThreadSnapshot> Thread(uint64_t id, const std::string& name, uint64_t stack_address,
                                                 const std::string& stack) {
  auto thread = std::make_unique<test::TestThreadSnapshot>();
  thread->id_ = id;
  thread->name_ = name;
  thread->x86_64_.rip = 0x1000 + id;
  thread->x86_64_.rsp = stack_address + 8;
  if (!stack.empty()) thread->stack_ = std::make_unique<TestMemorySnapshot>(stack_address, stack);
  return thread;
}

// Two threads whose ids share their low halves, an exception with the CET user state, two
// modules, memory that overlaps, abuts, touches a stack and cannot be read.
class MinidumpFileWriterTest : public testing::Test {
 protected:
  // Each value is chosen so that a field read back can be traced to it.
  void SetUp() override {
    snapshot_.process_id_ = 4321;
    snapshot_.snapshot_time_ = {1700000123, 0};
    snapshot_.start_time_ = {1700000000, 0};
    snapshot_.user_time_ = {2, 500000};
    snapshot_.system_time_ = {3, 499999};
    test::TestSystemSnapshot& system = snapshot_.system_;
    // The expected level 6 and revision 0x9E come from this value's high and low 16 bits.
    system.revision_ = 0x0006009E;
    system.count_ = 8;
    system.features_ = (uint64_t{1} << 32) | (1 << 26) | (1 << 25) | (1 << 23);  // SSE3, SSE2, SSE, MMX
    system.extended_features_ = 1ull << 27;
    system.nx_ = true;
    system.major_ = 10;
    system.bugfix_ = 19045;
    system.build_ = "3099";
    system.version_full_ = "Windows NT 10.0.19045.3099";
    // Given in hertz; the misc info expects 2400 and 3600 megahertz.
    system.current_hz_ = 2'400'000'000;
    system.max_hz_ = 3'600'000'000;
    // These are expected back as a bias of -60 minutes and a daylight bias of a further -60.
    system.standard_offset_ = 3600;
    system.daylight_offset_ = 7200;
    system.standard_name_ = "Standard";
    system.daylight_name_ = "Summer";

    // Both ids end in 0x0000'0007, so their low halves collide and the dump numbers them 0 and 1.
    snapshot_.threads_.push_back(Thread(0x1'0000'0007, "main", 0x70000, std::string(64, 's')));
    snapshot_.threads_.push_back(Thread(0x2'0000'0007, "", 0x80000, ""));  // no stack captured
    // The first thread's extra memory goes to the memory list and is expected as its last
    // descriptor, at 0x90000.
    snapshot_.threads_[0]->extra_memory_.push_back(std::make_unique<TestMemorySnapshot>(0x90000, "teb!"));

    auto exception = std::make_unique<test::TestExceptionSnapshot>();
    // The second thread's id, so the exception stream is expected to carry id 1.
    exception->thread_id_ = 0x2'0000'0007;
    exception->code_ = 0xC0000005;
    exception->flags_ = 0;
    exception->address_ = 0x401234;
    exception->codes_ = {1, 0x20};
    exception->x86_64_.rip = 0x401234;
    exception->x86_64_.fxsave.mxcsr = 0x1F80;
    // Enabling the CET user state gives the exception's context its extended area and sets the
    // header's extended-state flag.
    exception->x86_64_.xstate.enabled_features = kXStateCetUserState;
    exception->x86_64_.xstate.cetmsr = 0xAAAA;
    exception->x86_64_.xstate.ssp = 0xBBBB;
    snapshot_.exception_ = std::move(exception);

    auto exe = std::make_unique<test::TestModuleSnapshot>();
    exe->name_ = "C:\\app\\app.exe";
    exe->address_ = 0x140000000;
    exe->size_ = 0x5000;
    exe->type_ = ModuleSnapshot::kModuleTypeExecutable;
    exe->file_version_[0] = 7, exe->file_version_[1] = 6, exe->file_version_[2] = 5, exe->file_version_[3] = 4;
    exe->uuid_.InitializeFromString("01234567-89ab-cdef-0123-456789abcdef");
    exe->age_ = 3;
    exe->debug_file_name_ = "app.pdb";
    // A stream the module asks for, and one that would replace the memory list.
    exe->custom_streams_ = {{0x4B6B1001, {0x50000, 5}}, {kMinidumpStreamTypeMemoryList, {0x50000, 5}}};
    // Both requested streams point at these 5 bytes.
    snapshot_.memory_.ranges_[0x50000] = "user!";
    snapshot_.modules_.push_back(std::move(exe));
    auto dll = std::make_unique<test::TestModuleSnapshot>();
    dll->name_ = "C:\\app\\lib.dll";
    dll->address_ = 0x180000000;
    dll->size_ = 0x2000;
    dll->type_ = ModuleSnapshot::kModuleTypeLoadableModule;
    snapshot_.modules_.push_back(std::move(dll));

    snapshot_.unloaded_modules_ = {{0x190000000, 0x3000, 0xC5, 0x65000000, "gone.dll"}};
    snapshot_.handles_ = {{"Event", 4, 0, 0x1F0003, 1, 2}, {"File", 8, 2, 0x120089, 1, 1},
                          {"Event", 12, 0, 0x100000, 3, 4}};
    internal::MemoryBasicInformation64 region = {};
    region.BaseAddress = 0x10000;
    region.RegionSize = 0x1000;
    region.State = 0x1000;
    // A non-empty map makes the memory info stream appear.
    snapshot_.memory_map_ = {{region}};

    // Owned memory: two overlapping ranges, one abutting them, one touching the first stack, one
    // that cannot be read.
    snapshot_.extra_memory_.push_back(std::make_unique<TestMemorySnapshot>(0x20008, "BBBBBBBB"));
    // These 10 bytes run to 0x2000A and overlap the 8 bytes at 0x20008; CC begins exactly at
    // 0x20010, where the B bytes end.
    snapshot_.extra_memory_.push_back(std::make_unique<TestMemorySnapshot>(0x20000, "AAAAAAAAAA"));
    snapshot_.extra_memory_.push_back(std::make_unique<TestMemorySnapshot>(0x20010, "CC"));
    // The first stack covers 0x70000 to 0x70040, so this range starts exactly at its end.
    snapshot_.extra_memory_.push_back(std::make_unique<TestMemorySnapshot>(0x70040, "touches the stack"));
    // Constructed with false and later expected as ten filler bytes.
    snapshot_.extra_memory_.push_back(std::make_unique<TestMemorySnapshot>(0x30000, "unreadable", false));
  }

  // A failed write is recorded as a test failure, but the bytes written so far are still parsed
  // and returned.
  Dump Write() {
    MinidumpFileWriter writer;
    writer.InitializeFromSnapshot(&snapshot_);
    StringFile file;
    EXPECT_TRUE(writer.WriteEverything(&file));
    return Dump(file.string());
  }

  test::TestProcessSnapshot snapshot_;
};

TEST_F(MinidumpFileWriterTest, HeaderAndStreamsInTheirFixedOrder) {
  const Dump dump = Write();
  const MinidumpHeader header = dump.Header();
  EXPECT_EQ(header.Signature, kMinidumpSignature);
  EXPECT_EQ(header.Version, kMinidumpVersion);
  // The directory directly follows the 32-byte header.
  EXPECT_EQ(header.StreamDirectoryRva, 32u);
  EXPECT_EQ(header.TimeDateStamp, 1700000123u);
  // Set because the exception carries the CET state.
  EXPECT_EQ(header.Flags, kMinidumpWithAvxXStateContext);
  // The executable's memory-list request is gone, and its other stream sits just before the memory
  // list; no SkorrelInfo stream is expected.
  EXPECT_EQ(dump.StreamTypes(),
            (std::vector<uint32_t>{kMinidumpStreamTypeSystemInfo, kMinidumpStreamTypeMiscInfo,
                                   kMinidumpStreamTypeThreadList, kMinidumpStreamTypeThreadNameList,
                                   kMinidumpStreamTypeException, kMinidumpStreamTypeModuleList,
                                   kMinidumpStreamTypeUnloadedModuleList, kMinidumpStreamTypeMemoryInfoList,
                                   kMinidumpStreamTypeHandleData, 0x4B6B1001, kMinidumpStreamTypeMemoryList}));
  // The client stream's bytes were read from 0x50000 in the snapshot's memory.
  EXPECT_EQ(dump.Bytes(dump.Stream(0x4B6B1001).Rva, dump.Stream(0x4B6B1001).DataSize), "user!");
}

TEST_F(MinidumpFileWriterTest, SystemAndMiscInfo) {
  const Dump dump = Write();
  const auto system = dump.At<MinidumpSystemInfo>(dump.Stream(kMinidumpStreamTypeSystemInfo).Rva);
  EXPECT_EQ(system.ProcessorArchitecture, kMinidumpProcessorArchitectureAMD64);
  // The low 16 bits of 0x0006009E; the level comes from the high 16.
  EXPECT_EQ(system.ProcessorLevel, 6);
  EXPECT_EQ(system.ProcessorRevision, 0x9E);
  EXPECT_EQ(system.NumberOfProcessors, 8);
  EXPECT_EQ(system.ProductType, kMinidumpProductTypeWorkstation);
  EXPECT_EQ(system.MajorVersion, 10u);
  EXPECT_EQ(system.BuildNumber, 19045u);
  EXPECT_EQ(system.PlatformId, 2u);
  EXPECT_EQ(dump.String16(system.CSDVersionRva), u"3099");
  // Always bit 2; MMX 3, SSE 6, SSE2 10, NX 12, SSE3 13, RDTSCP 32.
  EXPECT_EQ(system.Cpu.OtherCpuInfo.ProcessorFeatures[0],
            (1ull << 2) | (1ull << 3) | (1ull << 6) | (1ull << 10) | (1ull << 12) | (1ull << 13) | (1ull << 32));

  const MinidumpLocationDescriptor misc_location = dump.Stream(kMinidumpStreamTypeMiscInfo);
  // The misc info uses its fifth size because extended state is present; the test without an
  // exception expects the fourth.
  ASSERT_EQ(misc_location.DataSize, kMinidumpMiscInfo5Size);
  const auto misc = dump.At<MinidumpMiscInfo5>(misc_location.Rva);
  EXPECT_EQ(misc.SizeOfInfo, kMinidumpMiscInfo5Size);
  EXPECT_EQ(misc.Flags1, 0x1u | 0x2 | 0x4 | 0x40 | 0x100);
  EXPECT_EQ(misc.ProcessId, 4321u);
  EXPECT_EQ(misc.ProcessCreateTime, 1700000000u);
  EXPECT_EQ(misc.ProcessUserTime, 3u);    // 2.5 s rounds up
  EXPECT_EQ(misc.ProcessKernelTime, 3u);  // 3.499999 s rounds down
  EXPECT_EQ(misc.ProcessorMaxMhz, 3600u);
  EXPECT_EQ(misc.ProcessorCurrentMhz, 2400u);
  EXPECT_EQ(misc.TimeZone.Bias, -60);
  EXPECT_EQ(misc.TimeZone.DaylightBias, -60);
  EXPECT_EQ(std::u16string(misc.TimeZone.StandardName), u"Standard");
  EXPECT_EQ(std::u16string(misc.BuildString), u"Windows NT 10.0.19045.3099");
  EXPECT_EQ(std::u16string(misc.DbgBldStr), u"skorrel.amd64,0.8.0,win");
  // The context size with the CET area, 1376 bytes.
  EXPECT_EQ(misc.XStateData.SizeOfInfo, 528u);
  EXPECT_EQ(misc.XStateData.ContextSize, kMinidumpContextAMD64WithCetSize);
  // Bit 11 (0x800) is the CET feature, with the top bit set as in the compaction mask.
  EXPECT_EQ(misc.XStateData.EnabledFeatures, 0x8000000000000800ull);
  // Index 11 matches that bit, and the CET registers take 16 bytes.
  EXPECT_EQ(misc.XStateData.Features[11].Offset, 576u);
  EXPECT_EQ(misc.XStateData.Features[11].Size, 16u);
}

TEST_F(MinidumpFileWriterTest, ThreadsWithCollidingIdsExceptionAndContexts) {
  const Dump dump = Write();
  const RVA threads_rva = dump.Stream(kMinidumpStreamTypeThreadList).Rva;
  // The count comes first and the records start 4 bytes in.
  ASSERT_EQ(dump.At<uint32_t>(threads_rva), 2u);
  const auto first = dump.At<MinidumpThread>(threads_rva + 4);
  const auto second = dump.At<MinidumpThread>(threads_rva + 4 + sizeof(MinidumpThread));
  // The low halves collide, so the ids are numbered in thread order.
  EXPECT_EQ(first.ThreadId, 0u);
  EXPECT_EQ(second.ThreadId, 1u);
  EXPECT_EQ(first.Stack.StartOfMemoryRange, 0x70000u);
  EXPECT_EQ(first.Stack.Memory.DataSize, 64u);
  EXPECT_EQ(dump.Bytes(first.Stack.Memory.Rva, 64), std::string(64, 's'));
  // The second thread had no stack, so its descriptor is zero.
  EXPECT_EQ(second.Stack.StartOfMemoryRange, 0u);
  EXPECT_EQ(second.Stack.Memory.DataSize, 0u);
  EXPECT_EQ(first.ThreadContext.DataSize, kMinidumpContextAMD64Size);
  // The x86-64 writer asks for 16-byte alignment.
  EXPECT_EQ(first.ThreadContext.Rva % 16, 0u);
  const auto context = dump.At<internal::Context64>(first.ThreadContext.Rva);
  // The thread has no CET state, so the flags are those without the extended area.
  EXPECT_EQ(context.ContextFlags, 0x10001Fu);
  EXPECT_EQ(context.Rip, 0x1000u + 0x1'0000'0007);
  EXPECT_EQ(context.Rsp, 0x70008u);

  // Every thread is named, also the one without a name.
  const RVA names_rva = dump.Stream(kMinidumpStreamTypeThreadNameList).Rva;
  ASSERT_EQ(dump.At<uint32_t>(names_rva), 2u);
  const auto name0 = dump.At<MinidumpThreadName>(names_rva + 4);
  const auto name1 = dump.At<MinidumpThreadName>(names_rva + 4 + sizeof(MinidumpThreadName));
  EXPECT_EQ(name0.ThreadId, 0u);
  EXPECT_EQ(dump.String16(static_cast<RVA>(name0.RvaOfThreadName)), u"main");
  EXPECT_EQ(name1.ThreadId, 1u);
  // An unnamed thread still gets an entry, which points to an empty string.
  EXPECT_EQ(dump.String16(static_cast<RVA>(name1.RvaOfThreadName)), u"");

  const auto exception = dump.At<MinidumpExceptionStream>(dump.Stream(kMinidumpStreamTypeException).Rva);
  // The exception's thread 0x2'0000'0007 maps to 1.
  EXPECT_EQ(exception.ThreadId, 1u);
  EXPECT_EQ(exception.ExceptionRecord.ExceptionCode, 0xC0000005u);
  EXPECT_EQ(exception.ExceptionRecord.ExceptionAddress, 0x401234u);
  EXPECT_EQ(exception.ExceptionRecord.NumberParameters, 2u);
  EXPECT_EQ(exception.ExceptionRecord.ExceptionInformation[1], 0x20u);
  // Only two codes were given, so the third slot stays zero.
  EXPECT_EQ(exception.ExceptionRecord.ExceptionInformation[2], 0u);
  // The context with its CET user state behind it.
  ASSERT_EQ(exception.ThreadContext.DataSize, kMinidumpContextAMD64WithCetSize);
  const RVA c = exception.ThreadContext.Rva;
  const auto exception_context = dump.At<internal::Context64>(c);
  EXPECT_EQ(exception_context.ContextFlags, 0x10005Fu);
  EXPECT_EQ(exception_context.MxCsr, 0x1F80u);
  // The locator block follows the 1232-byte context, and its offsets are relative to itself.
  const auto context_ex = dump.At<MinidumpContextEx>(c + 1232);
  EXPECT_EQ(context_ex.All.Offset, -1232);
  EXPECT_EQ(context_ex.All.Length, 1376u);
  EXPECT_EQ(context_ex.Legacy.Length, 1232u);
  // XState starts at 1232 + 64 = 1296 and runs 80 bytes, to 1376.
  EXPECT_EQ(context_ex.XState.Offset, 64);
  EXPECT_EQ(context_ex.XState.Length, 80u);
  const auto xsave = dump.At<MinidumpXSaveHeader>(c + 1296);
  EXPECT_EQ(xsave.Mask, 0x800u);
  EXPECT_EQ(xsave.CompactionMask, 0x8000000000000800ull);
  // The CET registers sit at 1360 and 1368, after the 64-byte header at 1296.
  EXPECT_EQ(dump.At<uint64_t>(c + 1360), 0xAAAAu);
  EXPECT_EQ(dump.At<uint64_t>(c + 1368), 0xBBBBu);
}

TEST_F(MinidumpFileWriterTest, ModulesUnloadedModulesHandlesAndMemoryInfo) {
  const Dump dump = Write();
  const RVA modules_rva = dump.Stream(kMinidumpStreamTypeModuleList).Rva;
  ASSERT_EQ(dump.At<uint32_t>(modules_rva), 2u);
  const auto exe = dump.At<MinidumpModule>(modules_rva + 4);
  EXPECT_EQ(exe.BaseOfImage, 0x140000000u);
  EXPECT_EQ(exe.SizeOfImage, 0x5000u);
  EXPECT_EQ(dump.String16(exe.ModuleNameRva), u"C:\\app\\app.exe");
  EXPECT_EQ(exe.VersionInfo.dwSignature, kVSFixedFileInfoSignature);
  // Version parts 7 and 6 fill the high and low halves of the first word, and 5 and 4 fill the
  // second.
  EXPECT_EQ(exe.VersionInfo.dwFileVersionMS, 0x00070006u);
  EXPECT_EQ(exe.VersionInfo.dwFileVersionLS, 0x00050004u);
  EXPECT_EQ(exe.VersionInfo.dwFileType, 1u);
  // 24 fixed bytes, then the 7 characters of app.pdb and a terminating zero.
  ASSERT_EQ(exe.CvRecord.DataSize, 24u + 7 + 1);
  const auto code_view = dump.At<CodeViewRecordPDB70>(exe.CvRecord.Rva);
  EXPECT_EQ(code_view.signature, kCodeViewRecordPDB70Signature);
  EXPECT_EQ(code_view.uuid.ToString(), "01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(code_view.age, 3u);
  EXPECT_EQ(dump.Bytes(exe.CvRecord.Rva + 24, 8), std::string("app.pdb\0", 8));
  // No misc record is written.
  EXPECT_EQ(exe.MiscRecord.DataSize, 0u);
  const auto dll = dump.At<MinidumpModule>(modules_rva + 4 + sizeof(MinidumpModule));
  EXPECT_EQ(dll.VersionInfo.dwFileType, 2u);  // a loadable module is a library

  const RVA unloaded_rva = dump.Stream(kMinidumpStreamTypeUnloadedModuleList).Rva;
  const auto unloaded_header = dump.At<MinidumpUnloadedModuleList>(unloaded_rva);
  // A 12-byte header followed by 24-byte entries.
  EXPECT_EQ(unloaded_header.SizeOfHeader, 12u);
  EXPECT_EQ(unloaded_header.SizeOfEntry, 24u);
  ASSERT_EQ(unloaded_header.NumberOfEntries, 1u);
  const auto unloaded = dump.At<MinidumpUnloadedModule>(unloaded_rva + 12);
  EXPECT_EQ(unloaded.BaseOfImage, 0x190000000u);
  EXPECT_EQ(unloaded.CheckSum, 0xC5u);
  EXPECT_EQ(dump.String16(unloaded.ModuleNameRva), u"gone.dll");

  const RVA handles_rva = dump.Stream(kMinidumpStreamTypeHandleData).Rva;
  const auto handles_header = dump.At<MinidumpHandleDataStream>(handles_rva);
  // A 16-byte header followed by 32-byte descriptors, read at 16, 48 and 80.
  EXPECT_EQ(handles_header.SizeOfHeader, 16u);
  EXPECT_EQ(handles_header.SizeOfDescriptor, 32u);
  ASSERT_EQ(handles_header.NumberOfDescriptors, 3u);
  const auto h0 = dump.At<MinidumpHandleDescriptor>(handles_rva + 16);
  const auto h1 = dump.At<MinidumpHandleDescriptor>(handles_rva + 16 + 32);
  const auto h2 = dump.At<MinidumpHandleDescriptor>(handles_rva + 16 + 64);
  EXPECT_EQ(h0.Handle, 4u);
  EXPECT_EQ(h0.GrantedAccess, 0x1F0003u);
  EXPECT_EQ(h0.PointerCount, 1u);
  EXPECT_EQ(h0.HandleCount, 2u);
  EXPECT_EQ(dump.String16(h0.TypeNameRva), u"Event");
  EXPECT_EQ(dump.String16(h1.TypeNameRva), u"File");
  EXPECT_EQ(h2.TypeNameRva, h0.TypeNameRva);  // one string per type
  // No object name string is expected for this handle.
  EXPECT_EQ(h0.ObjectNameRva, 0u);

  const RVA info_rva = dump.Stream(kMinidumpStreamTypeMemoryInfoList).Rva;
  const auto info_header = dump.At<MinidumpMemoryInfoList>(info_rva);
  EXPECT_EQ(info_header.SizeOfHeader, 16u);
  EXPECT_EQ(info_header.SizeOfEntry, 48u);
  ASSERT_EQ(info_header.NumberOfEntries, 1u);
  EXPECT_EQ(dump.At<internal::MemoryBasicInformation64>(info_rva + 16).BaseAddress, 0x10000u);
}

TEST_F(MinidumpFileWriterTest, MemoryListHasStacksFirstThenCoalescedRangesAndFillerForUnreadable) {
  const Dump dump = Write();
  const RVA memory_rva = dump.Stream(kMinidumpStreamTypeMemoryList).Rva;
  const uint32_t count = dump.At<uint32_t>(memory_rva);
  std::vector<MinidumpMemoryDescriptor> descriptors;
  for (uint32_t i = 0; i < count; ++i) {
    descriptors.push_back(dump.At<MinidumpMemoryDescriptor>(memory_rva + 4 + 16 * i));
  }
  std::map<uint64_t, std::string> contents;
  for (const MinidumpMemoryDescriptor& d : descriptors) {
    // Every piece of memory is expected on a 16-byte boundary.
    EXPECT_EQ(d.Memory.Rva % 16, 0u) << std::hex << d.StartOfMemoryRange;
    contents[d.StartOfMemoryRange] = dump.Bytes(d.Memory.Rva, d.Memory.DataSize);
  }
  // The stack, the merged range, the unreadable range and the TEB; the range at 0x70040 is not
  // among them.
  ASSERT_EQ(descriptors.size(), 4u);
  EXPECT_EQ(descriptors[0].StartOfMemoryRange, 0x70000u);  // the stack, first
  // The three touching ranges as one, then the TEB and the unreadable range in address order.
  EXPECT_EQ(descriptors[1].StartOfMemoryRange, 0x20000u);
  // 0x20000 to 0x20012 holds eight A bytes, eight B bytes and CC, so the two A bytes under the B
  // range read as B.
  EXPECT_EQ(contents[0x20000], "AAAAAAAABBBBBBBBCC");
  EXPECT_EQ(descriptors[2].StartOfMemoryRange, 0x30000u);
  // Unreadable bytes are filled with 0xFE rather than dropped, so the range keeps its size.
  EXPECT_EQ(contents[0x30000], std::string(10, '\xFE'));
  EXPECT_EQ(descriptors[3].StartOfMemoryRange, 0x90000u);
  EXPECT_EQ(contents[0x90000], "teb!");
  // The range that touched the stack is gone entirely, not trimmed.
  EXPECT_EQ(contents.count(0x70040), 0u);
  // Memory comes after every other piece of the file.
  EXPECT_EQ(descriptors.back().Memory.Rva + descriptors.back().Memory.DataSize, dump.size());
}

TEST_F(MinidumpFileWriterTest, DumpWithoutExceptionHasNoExceptionStreamOrExtendedState) {
  snapshot_.exception_.reset();
  const Dump dump = Write();
  // Without the CET exception, the extended-state flag is absent.
  EXPECT_EQ(dump.Header().Flags, 0u);
  // A stream that is not present reads back with zero size.
  EXPECT_EQ(dump.Stream(kMinidumpStreamTypeException).DataSize, 0u);
  // The misc info falls back to its fourth size when there is no extended state.
  EXPECT_EQ(dump.Stream(kMinidumpStreamTypeMiscInfo).DataSize, kMinidumpMiscInfo4Size);
}

TEST_F(MinidumpFileWriterTest, AnExceptionWhoseContextCannotBeWrittenIsLeftOutAloud) {
  // ARM64 has no writer here, so CreateFromSnapshot returns null.
  snapshot_.exception_->context_.architecture = kCpuArchitectureARM64;
  testing_support::LogCaptureForTesting log;
  const Dump dump = Write();
  EXPECT_EQ(dump.Stream(kMinidumpStreamTypeException).DataSize, 0u);
  // The id is logged in decimal: 0x2'0000'0007 is 8589934599.
  EXPECT_EQ(log.Count("exception stream of thread 8589934599 left out: its context cannot be written"), 1u);
}

TEST_F(MinidumpFileWriterTest, DuplicateStreamsAreRefused) {
  // A second module asks for a stream type the first already has.
  snapshot_.modules_[1]->custom_streams_ = {{0x4B6B1001, {0x50000, 5}}};
  testing_support::LogCaptureForTesting log;
  // Saved so that the level can be restored after the write.
  const logging::LogSeverity saved_level = logging::GetMinLogLevel();
  logging::SetMinLogLevel(-1);  // the duplicate messages are verbose ones
  const Dump dump = Write();
  logging::SetMinLogLevel(saved_level);
  const std::vector<uint32_t> types = dump.StreamTypes();
  EXPECT_EQ(std::count(types.begin(), types.end(), 0x4B6B1001u), 1);
  // The executable's memory-list request, logged with that type's value.
  EXPECT_EQ(log.Count("discarding duplicate stream of type 5"), 1u);
  // The second module's 0x4B6B1001, shown in decimal, refused by AddStream because the
  // executable's stream of that type came first.
  EXPECT_EQ(log.Count("discarding duplicate stream of type 1265307649"), 1u);

  // A handler-side source of a type already present.
  class Source : public UserStreamDataSource {
   public:
    bool ProduceStreamData(const ProcessSnapshot*, uint32_t* type, std::vector<uint8_t>* data) override {
      *type = kMinidumpStreamTypeSystemInfo;
      *data = {1, 2, 3};
      return true;
    }
  } source;
  MinidumpFileWriter writer;
  writer.InitializeFromSnapshot(&snapshot_);
  // System info already exists, so AddStream refuses the source's stream and the failure is
  // logged.
  writer.AddUserExtensionStream(&source, &snapshot_);
  EXPECT_EQ(log.Count("AddUserExtensionStream failed"), 1u);
}

TEST_F(MinidumpFileWriterTest, ClientStreamsCannotTakeTheHandlersTypesOrCostTheDump) {
  // A stream larger than one read piece, one whose bytes are gone by the time they are written,
  // one over the cap, and one of each type that only the handler writes.
  const std::string large(kMemorySnapshotPieceSize * 2 + 100, 'L');
  // Larger than two read pieces, so reading the stream whole has to span pieces.
  snapshot_.memory_.ranges_[0x1000000] = large;
  // 0x4B6B1003 points at 0x5000000, where there is no memory; 0x4B6B1004 is one byte over the cap;
  // the last four are the handler's reserved types.
  snapshot_.modules_[1]->custom_streams_ = {
      {0x4B6B1002, {0x1000000, large.size()}},
      {0x4B6B1003, {0x5000000, 300}},
      {0x4B6B1004, {0x1000000, kMaxClientStreamSize + 1}},
      {kMinidumpStreamTypeSkorrelInfo, {0x50000, 5}},
      {kMinidumpStreamTypeStabilityReport, {0x50000, 5}},
      {kMinidumpStreamTypeAllocatorCrash, {0x50000, 5}},
      {kMinidumpStreamTypeStack, {0x50000, 5}},
  };
  // The handler's own source of one of those types.
  class Source : public UserStreamDataSource {
   public:
    bool ProduceStreamData(const ProcessSnapshot*, uint32_t* type, std::vector<uint8_t>* data) override {
      *type = kMinidumpStreamTypeStabilityReport;
      *data = {'h', 'a', 'n', 'd', 'l', 'e', 'r'};
      return true;
    }
  } source;

  testing_support::LogCaptureForTesting log;
  MinidumpFileWriter writer;
  writer.InitializeFromSnapshot(&snapshot_);
  // Added after the client's reserved-type streams were dropped, so the handler's stability report
  // is accepted.
  writer.AddUserExtensionStream(&source, &snapshot_);
  StringFile file;
  ASSERT_TRUE(writer.WriteEverything(&file));
  const Dump dump(file.string());

  EXPECT_EQ(log.Count("AddUserExtensionStream failed"), 0u);
  // One line for each reserved type.
  EXPECT_EQ(log.Count("dropping client stream of the handler's reserved type"), 4u);
  const MinidumpLocationDescriptor handler = dump.Stream(kMinidumpStreamTypeStabilityReport);
  EXPECT_EQ(dump.Bytes(handler.Rva, handler.DataSize), "handler");
  EXPECT_EQ(dump.Stream(kMinidumpStreamTypeAllocatorCrash).DataSize, 0u);
  EXPECT_EQ(dump.Stream(kMinidumpStreamTypeStack).DataSize, 0u);
  // Whatever SkorrelInfo stream is present is not the client's 5 bytes.
  EXPECT_NE(dump.Stream(kMinidumpStreamTypeSkorrelInfo).DataSize, 5u);

  const MinidumpLocationDescriptor whole = dump.Stream(0x4B6B1002);
  EXPECT_EQ(dump.Bytes(whole.Rva, whole.DataSize), large);
  const MinidumpLocationDescriptor gone = dump.Stream(0x4B6B1003);
  // A stream that cannot be read is written as 300 filler bytes of 0xFE, and the failure is
  // logged.
  EXPECT_EQ(dump.Bytes(gone.Rva, gone.DataSize), std::string(300, '\xFE'));
  EXPECT_EQ(log.Count("user stream 0x4b6b1003 at 0x5000000 could not be read whole"), 1u);
  EXPECT_EQ(dump.Stream(0x4B6B1004).DataSize, 0u);
  // The stream over the cap is absent, and one log line names the limit.
  EXPECT_EQ(log.Count("larger than 4194304 bytes"), 1u);
}

// Fails every write after the first `allowed` bytes.
class FailingFile final : public FileWriterInterface {
 public:
  // Counts bytes across all writes; a write that would go over the budget fails whole and writes
  // nothing.
  explicit FailingFile(size_t allowed) : allowed_(allowed) {}
  bool Write(const void* data, size_t size) override {
    if (written_ + size > allowed_) return false;
    inner_.Write(data, size);
    written_ += size;
    return true;
  }
  // Seeks are never refused, so only writes can fail.
  int64_t Seek(int64_t offset, FileSeekWhence whence) override { return inner_.Seek(offset, whence); }
  const std::string& string() const { return inner_.string(); }

 private:
  StringFile inner_;
  size_t allowed_;
  size_t written_ = 0;
};

TEST_F(MinidumpFileWriterTest, AnInterruptedWriteLeavesNoSignature) {
  StringFile whole;
  {
    MinidumpFileWriter writer;
    writer.InitializeFromSnapshot(&snapshot_);
    ASSERT_TRUE(writer.WriteEverything(&whole));
  }
  // A complete write ends with the signature in place.
  ASSERT_EQ(whole.string().substr(0, 4), "MDMP");
  // Cut in the header, in the streams, in the memory, and with everything written but the
  // header's rewrite.
  for (const size_t allowed : {size_t{0}, size_t{100}, size_t{5000}, whole.string().size()}) {
    // With the whole size allowed, the body fits but the header's second write goes over the
    // budget.
    SCOPED_TRACE(allowed);
    FailingFile file(allowed);
    MinidumpFileWriter writer;
    writer.InitializeFromSnapshot(&snapshot_);
    EXPECT_FALSE(writer.WriteEverything(&file));
    // A budget of zero fails the very first write, so nothing reaches the file.
    if (allowed == 0) {
      EXPECT_TRUE(file.string().empty());
    } else {
      ASSERT_GE(file.string().size(), 4u);
      // Otherwise the header went out with a zero signature and was never rewritten.
      EXPECT_EQ(file.string().substr(0, 4), std::string(4, '\0'));
    }
  }
}

TEST(MinidumpThreadIDMap, LowHalvesUnlessTheyCollide) {
  // No collision here: each id keeps its low half, and the repeated 0x10 adds nothing.
  EXPECT_EQ(BuildMinidumpThreadIDMap({0x10, 0x1'0000'0020, 0x10}),
            (MinidumpThreadIDMap{{0x10, 0x10}, {0x1'0000'0020, 0x20}}));
  // 0x30 and 0x1'0000'0030 collide, so every id, 0x40 included, is numbered by its position.
  EXPECT_EQ(BuildMinidumpThreadIDMap({0x30, 0x1'0000'0030, 0x40}),
            (MinidumpThreadIDMap{{0x30, 0}, {0x1'0000'0030, 1}, {0x40, 2}}));
}

}  // namespace
}  // namespace skorrel
