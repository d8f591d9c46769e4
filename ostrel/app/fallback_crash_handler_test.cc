/*
 * Tests the fallback crash handler and the preparation that feeds it. The pure helpers (the
 * decimal writer, the dump type and FinishFallbackMinidump) run in this process on hand-built
 * input: WriterOutput fabricates a dump laid out like the system writer's, and Finish runs the
 * rewrite over it in a temporary file. The command-line and crash cases launch harrowind.exe or a
 * crashing helper program as child processes. They then open the crash database the child leaves
 * behind and read the pending report's dump through the minidump test reader.
 */
#include "ostrel/app/fallback_crash_handler.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/strings/utf.h"
#include "base/win/scoped_handle.h"
#include "ostrel/app/fallback_crash_handling.h"
#include "skorrel/client/crash_report_database.h"
#include "skorrel/minidump/minidump_format.h"
#include "skorrel/minidump/test/minidump_file_for_testing.h"
#include "skorrel/util/random_bytes.h"
#include "skorrel/util/registration_protocol_win.h"
#include "testing/temp_dir.h"
#include "testing/test_process.h"

namespace ostrel {
namespace {

using testing_support::BinPath;
using testing_support::ChildProcess;
using testing_support::ReadFileToString;
using testing_support::ScopedTempDir;

std::wstring Quote(const std::wstring& text) { return L"\"" + text + L"\""; }

// The rights a handle was opened with, as the system keeps them.
std::optional<ACCESS_MASK> GrantedAccess(HANDLE handle) {
  // Mirrors the layout the system returns for basic object information. Only granted_access is
  // read; the reserved tail gives the call a buffer of the full size.
  struct ObjectBasicInformation {
    ULONG attributes;
    ACCESS_MASK granted_access;
    ULONG handle_count;
    ULONG pointer_count;
    ULONG reserved[10];
  } information = {};
  using NtQueryObjectFunction = LONG(NTAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  // NtQueryObject is looked up at run time from ntdll.dll; a missing export or a negative status
  // gives nullopt.
  const auto query = reinterpret_cast<NtQueryObjectFunction>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  constexpr int kObjectBasicInformation = 0;
  if (!query || query(handle, kObjectBasicInformation, &information, sizeof(information), nullptr) < 0) {
    return std::nullopt;
  }
  return information.granted_access;
}

TEST(FallbackCrashHandling, ThreadIdIsWrittenInDecimalWithoutAllocating) {
  const struct {
    DWORD value;
    const wchar_t* text;
  } kCases[] = {{0, L"0"}, {7, L"7"}, {1234, L"1234"}, {0xFFFFFFFF, L"4294967295"}};
  for (const auto& c : kCases) {
    // Twelve characters hold the ten digits of the largest DWORD plus a terminator. Prefilling
    // with 'x' makes EXPECT_STREQ fail if the writer leaves the terminator out.
    wchar_t buffer[12];
    std::wmemset(buffer, L'x', 12);
    WriteDecimalForCrash(c.value, buffer);
    EXPECT_STREQ(buffer, c.text);
  }
}

TEST(FallbackCrashHandler, PreReleaseChannelsKeepIndirectlyReferencedMemory) {
  // Only the prefixes "canary" and "dev" change the value. Since the match is case-sensitive,
  // "Canary" gets the same value as the empty and "beta" channels.
  EXPECT_EQ(FallbackMinidumpType(""), 0x1920u);
  EXPECT_EQ(FallbackMinidumpType("beta"), 0x1920u);
  EXPECT_EQ(FallbackMinidumpType("devel-not"), 0x1960u);  // the test is on the prefix only
  EXPECT_EQ(FallbackMinidumpType("dev"), 0x1960u);
  EXPECT_EQ(FallbackMinidumpType("canary-x64"), 0x1960u);
  EXPECT_EQ(FallbackMinidumpType("Canary"), 0x1920u);
}

// Prepares the fallback in this process (no crash follows) and reads back what the filter
// would start.
TEST(FallbackCrashHandling, PreparedCommandLineCarriesEverythingTheFallbackNeeds) {
  // The handler line carries a quoted database path containing a space, a test switch, a pipe name
  // and a /prefetch argument. This lets the test see which of them the fallback line keeps, drops
  // or replaces.
  const base::CommandLine handler = base::CommandLine::FromString(
      L"C:\\app\\harrowind.exe --type=skorrel-handler \"--database=C:\\a b\\db\" --test-child-process=Child "
      L"--pipe-name=\\\\.\\pipe\\x /prefetch:2");
  ASSERT_TRUE(PrepareFallbackCrashHandling(handler));
  const std::wstring text = PreparedFallbackCommandLineForTesting();
  // The prepared line ends with --thread= followed by 32 null characters. The test checks that
  // tail, then replaces the 32 characters with 4321 before parsing.
  const std::wstring tail = L" --thread=" + std::wstring(32, L'\0');
  ASSERT_GT(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);

  const base::CommandLine fallback = base::CommandLine::FromString(text.substr(0, text.size() - 32) + L"4321");
  EXPECT_EQ(fallback.GetProgram().value(), L"C:\\app\\harrowind.exe");
  EXPECT_EQ(fallback.GetSwitchValueAscii("type"), "fallback-handler");
  EXPECT_EQ(fallback.GetSwitchValue("database"), L"C:\\a b\\db");
  EXPECT_EQ(fallback.GetSwitchValue("test-child-process"), L"Child");
  EXPECT_FALSE(fallback.HasSwitch("pipe-name"));
  // Searching with a space on each side shows that /prefetch:7 stands in place of /prefetch:2
  // inside the line, not at its end.
  EXPECT_NE(text.find(L" /prefetch:7 "), std::wstring::npos);
  EXPECT_EQ(fallback.GetSwitchValueAscii("thread"), "4321");
  EXPECT_NE(std::stoull(fallback.GetSwitchValueAscii("exception-pointers")), 0u);

  // The handle names this process, can be inherited, and carries exactly the rights the
  // fallback uses.
  const auto handle = reinterpret_cast<HANDLE>(std::stoull(fallback.GetSwitchValueAscii("process")));
  // The value must name this very process and be inheritable, because the fallback receives it as
  // an inherited handle value.
  EXPECT_EQ(::GetProcessId(handle), ::GetCurrentProcessId());
  DWORD flags = 0;
  ASSERT_TRUE(::GetHandleInformation(handle, &flags));
  EXPECT_TRUE(flags & HANDLE_FLAG_INHERIT);
  // The comparison is exact, so any right added to or dropped from the prepared handle fails it.
  const std::optional<ACCESS_MASK> access = GrantedAccess(handle);
  ASSERT_TRUE(access);
  // The system adds the limited query right to every handle that has the full one.
  EXPECT_EQ(*access, static_cast<ACCESS_MASK>(PROCESS_QUERY_INFORMATION | PROCESS_DUP_HANDLE | PROCESS_VM_READ |
                                              PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION))
      << std::hex << *access;
}

TEST(FallbackCrashHandling, NothingIsPreparedWithoutADatabase) {
  // Without a database switch the fallback has nowhere to write, and preparation returns false.
  EXPECT_FALSE(PrepareFallbackCrashHandling(
      base::CommandLine::FromString(L"harrowind.exe --type=skorrel-handler --pipe-name=\\\\.\\pipe\\x")));
}

// A fallback with anything missing or malformed on its command line exits 1, leaves the
// process it names alone and creates no database.
TEST(FallbackCrashHandler, IncompleteCommandLinesExitOneAndTouchNothing) {
  ScopedTempDir temp;
  HANDLE self = nullptr;
  // An inheritable handle to this process, carrying the rights a prepared handle carries. Cases
  // with a valid process switch therefore get past GetProcessId and fail on a later switch.
  ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentProcess(), ::GetCurrentProcess(), &self,
                                PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_DUP_HANDLE | PROCESS_TERMINATE,
                                TRUE, 0));
  base::win::ScopedHandle owned_self(self);
  const std::wstring process = std::to_wstring(reinterpret_cast<uintptr_t>(self));
  const std::wstring database = Quote(L"--database=" + temp.Append(L"db"));
  // Traced through RunFallbackCrashHandler: a missing or empty database fails the database check.
  // 0, "abc" and a missing process fail at the process switch. "-1", 4294967296 (one past the
  // 32-bit range) and "0x10" fail ParseDecimal. A missing exception-pointers switch reads as an
  // empty string and fails too.
  const std::wstring kCases[] = {
      L"--process=" + process + L" --thread=1 --exception-pointers=4096",  // no database
      L"--process=" + process + L" --thread=1 --exception-pointers=4096 --database=",
      L"--process=0 --thread=1 --exception-pointers=4096 " + database,
      L"--process=abc --thread=1 --exception-pointers=4096 " + database,
      L"--thread=1 --exception-pointers=4096 " + database,
      L"--process=" + process + L" --thread=-1 --exception-pointers=4096 " + database,
      L"--process=" + process + L" --thread=4294967296 --exception-pointers=4096 " + database,
      L"--process=" + process + L" --thread=1 --exception-pointers=0x10 " + database,
      L"--process=" + process + L" --thread=1 " + database,
  };
  for (const std::wstring& arguments : kCases) {
    testing_support::LaunchOptions options;
    // Inheritance makes the handle value in the process switch valid inside the child.
    options.inherit_handles = true;
    EXPECT_EQ(testing_support::RunToExit(Quote(BinPath(L"harrowind.exe")) + L" --type=fallback-handler " + arguments,
                                         options),
              1u)
        << base::WideToUTF8(arguments);
  }
  // Every case returns before WriteReport opens the database with creation allowed, so the
  // directory must not exist.
  EXPECT_EQ(::GetFileAttributesW(temp.Append(L"db").c_str()), INVALID_FILE_ATTRIBUTES);
}

// A dump as the system's writer leaves it: header, directory (with unused entries), system
// information and the module information record.
std::string WriterOutput(const std::vector<uint32_t>& types, uint32_t info_version = 1) {
  // The layout is a 32-byte header, then one 12-byte directory entry per type starting at offset
  // 32, then the stream bodies in type order. Type 0 gets an empty location, the info type gets a
  // struct of the given version, and any other type gets 8 bytes equal to its low byte. For {7, 0,
  // info, 0, 3}, the bodies sit at 92, 100 and 164.
  std::string bytes(32 + 12 * types.size(), '\0');
  skorrel::MinidumpHeader header = {};
  header.Signature = 0x504D444D;
  header.NumberOfStreams = static_cast<uint32_t>(types.size());
  header.StreamDirectoryRva = 32;
  std::memcpy(bytes.data(), &header, sizeof(header));
  for (size_t i = 0; i < types.size(); ++i) {
    // Locations are given as size first, then offset.
    skorrel::MinidumpDirectory entry = {types[i], {0, 0}};
    if (types[i] == skorrel::kMinidumpStreamTypeSkorrelInfo) {
      entry.Location = {sizeof(skorrel::MinidumpSkorrelInfo), static_cast<uint32_t>(bytes.size())};
      skorrel::MinidumpSkorrelInfo info = {};
      info.version = info_version;
      bytes.append(reinterpret_cast<const char*>(&info), sizeof(info));
    } else if (types[i] != 0) {
      entry.Location = {8, static_cast<uint32_t>(bytes.size())};
      bytes.append(8, static_cast<char>(types[i]));
    }
    std::memcpy(bytes.data() + 32 + 12 * i, &entry, sizeof(entry));
  }
  return bytes;
}

// Runs FinishFallbackMinidump over `bytes` in a file; the file's bytes afterwards, or nothing.
std::optional<std::string> Finish(const std::string& bytes, const std::map<std::string, std::string>& annotations) {
  ScopedTempDir temp;
  const std::wstring path = temp.Append(L"dump.dmp");
  EXPECT_TRUE(testing_support::WriteStringToFile(path, bytes));
  bool finished;
  {
    // The file is opened without sharing and closed when this block ends, which happens before
    // ReadFileToString reads it back.
    base::win::ScopedHandle file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                               FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_TRUE(file.is_valid());
    finished = FinishFallbackMinidump(file.get(), annotations);
  }
  if (!finished) return std::nullopt;
  return ReadFileToString(path);
}

TEST(FallbackCrashHandler, FinishedDumpLosesItsUnusedEntriesAndGainsTheAnnotations) {
  // The two unused entries should vanish, the empty channel value should add no entry, and the
  // other three keys should land in sorted order.
  const std::optional<std::string> finished =
      Finish(WriterOutput({7, 0, skorrel::kMinidumpStreamTypeSkorrelInfo, 0, 3}),
             {{"ver", "1.2"}, {"channel", ""}, {"prod", "Harrowind"}, {"ProcessPrivateUsage", "42"}});
  ASSERT_TRUE(finished);
  const skorrel::test::Dump dump(*finished);
  EXPECT_EQ(dump.StreamTypes(), (std::vector<uint32_t>{7, skorrel::kMinidumpStreamTypeSkorrelInfo, 3}));
  // The streams still point at their own bytes.
  EXPECT_EQ(dump.Bytes(dump.Stream(3).Rva, 1), std::string(1, '\3'));
  const auto info = dump.At<skorrel::MinidumpSkorrelInfo>(dump.Stream(skorrel::kMinidumpStreamTypeSkorrelInfo).Rva);
  // The size is a 4-byte count plus three 8-byte pairs, and the dictionary ends at the end of the
  // file because it is appended last.
  EXPECT_EQ(info.simple_annotations.DataSize, 4u + 8 * 3);
  EXPECT_EQ(info.simple_annotations.Rva + info.simple_annotations.DataSize, dump.size());
  // Key order, and no entry for an empty value.
  const uint32_t count = dump.At<uint32_t>(info.simple_annotations.Rva);
  ASSERT_EQ(count, 3u);
  std::vector<std::string> keys;
  for (uint32_t i = 0; i < count; ++i) {
    keys.push_back(dump.String8(dump.At<skorrel::MinidumpSimpleStringDictionaryEntry>(
                                        info.simple_annotations.Rva + 4 + 8 * i).key));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"ProcessPrivateUsage", "prod", "ver"}));
  EXPECT_EQ(dump.Dictionary(info.simple_annotations).at("prod"), "Harrowind");
}

TEST(FallbackCrashHandler, FinishRefusesWhatTheWriterDidNotLeave) {
  // Each input breaks one check: the signature's first byte, a zero stream count, no info stream,
  // info version 2, a file cut to 20 bytes (shorter than the header read), and a directory offset
  // moved past the data.
  std::string not_a_dump = WriterOutput({7, skorrel::kMinidumpStreamTypeSkorrelInfo});
  not_a_dump[0] = 'X';
  EXPECT_FALSE(Finish(not_a_dump, {{"a", "b"}}));
  EXPECT_FALSE(Finish(WriterOutput({}), {{"a", "b"}}));
  EXPECT_FALSE(Finish(WriterOutput({7, 3}), {{"a", "b"}}));
  EXPECT_FALSE(Finish(WriterOutput({7, skorrel::kMinidumpStreamTypeSkorrelInfo}, 2), {{"a", "b"}}));
  EXPECT_FALSE(Finish(WriterOutput({7}).substr(0, 20), {{"a", "b"}}));
  std::string directory_past_the_end = WriterOutput({7, skorrel::kMinidumpStreamTypeSkorrelInfo});
  // Byte 12 is the low byte of the header's directory offset. Setting it to 0x7f makes the offset
  // 127 in a 128-byte file (32 header, 24 directory, then 8 and 64 bytes of bodies), so the
  // 24-byte directory read runs off the end.
  directory_past_the_end[12] = '\x7f';
  EXPECT_FALSE(Finish(directory_past_the_end, {{"a", "b"}}));
}

std::wstring UniquePipeName() {
  // A random suffix keeps handlers from different runs from sharing a pipe name.
  uint64_t value;
  skorrel::RandomBytes(&value, sizeof(value));
  return L"\\\\.\\pipe\\fallback_test_" + std::to_wstring(value);
}

bool WaitForPipe(const std::wstring& pipe_name, HANDLE handler) {
  // Polls for up to 1500 rounds of 20 ms, about 30 seconds. ERROR_SEM_TIMEOUT from a zero-length
  // wait means the pipe exists but has no free instance, which still counts as the handler being
  // up. If the handler exits first, the wait ends with false.
  for (int i = 0; i < 1500; ++i) {
    if (::WaitNamedPipeW(pipe_name.c_str(), 0) || ::GetLastError() == ERROR_SEM_TIMEOUT) return true;
    if (::WaitForSingleObject(handler, 20) == WAIT_OBJECT_0) return false;
  }
  return false;
}

std::vector<uint32_t> ThreadIds(const skorrel::test::Dump& dump) {
  std::vector<uint32_t> ids;
  const skorrel::MinidumpLocationDescriptor list = dump.Stream(skorrel::kMinidumpStreamTypeThreadList);
  // The thread list is a 32-bit count followed by fixed-size thread records. The loop also stops
  // where the stream's size ends, so a count larger than the data is not followed past it.
  if (list.DataSize < 4) return ids;
  const uint32_t count = dump.At<uint32_t>(list.Rva);
  for (uint32_t i = 0; i < count && 4 + (i + 1) * sizeof(skorrel::MinidumpThread) <= list.DataSize; ++i) {
    ids.push_back(dump.At<skorrel::MinidumpThread>(list.Rva + 4 + i * sizeof(skorrel::MinidumpThread)).ThreadId);
  }
  return ids;
}

// A thread started in the running crash handler faults; the fallback it starts dumps it into
// its own database and ends it. When FALLBACK_DUMP_KEEP names a file, the dump is copied there
// and the crashing thread's id written beside it, for the readers outside Wine.
TEST(FallbackCrashHandler, CrashedHandlerIsDumpedIntoItsOwnDatabaseAndEnded) {
  ScopedTempDir temp;
  const std::wstring pipe_name = UniquePipeName();
  const std::wstring database_path = temp.Append(L"db");
  ChildProcess handler;
  ASSERT_TRUE(handler.Start(Quote(BinPath(L"harrowind.exe")) + L" --type=skorrel-handler --pipe-name=" + pipe_name +
                            L" " + Quote(L"--database=" + database_path) + L" --no-periodic-tasks"));
  ASSERT_TRUE(WaitForPipe(pipe_name, handler.process()));

  DWORD thread_id = 0;
  // A thread started at address 0x10 faults at once with an access violation at that address,
  // which the exception checks below expect.
  base::win::ScopedHandle thread(::CreateRemoteThread(handler.process(), nullptr, 0,
                                                      reinterpret_cast<LPTHREAD_START_ROUTINE>(0x10), nullptr, 0,
                                                      &thread_id));
  ASSERT_TRUE(thread.is_valid());
  // The handler must exit with the fallback's termination code; the 60-second limit covers
  // starting the fallback and writing the dump.
  EXPECT_EQ(handler.Wait(60000), std::optional<DWORD>(kFallbackTerminationCode));

  std::unique_ptr<skorrel::CrashReportDatabase> database =
      skorrel::OpenCrashReportDatabase(base::FilePath(database_path), false);
  ASSERT_TRUE(database);
  std::vector<skorrel::Report> pending;
  ASSERT_EQ(database->ListPendingReports(&pending), skorrel::DatabaseStatus::kOk);
  ASSERT_EQ(pending.size(), 1u);
  const std::string bytes = ReadFileToString(pending[0].file_path.value());
  const skorrel::test::Dump dump(bytes);
  ASSERT_GE(dump.size(), sizeof(skorrel::MinidumpHeader));
  EXPECT_EQ(dump.Header().Signature, 0x504D444Du);
  // No unused directory entry may survive FinishFallbackMinidump.
  for (uint32_t type : dump.StreamTypes()) EXPECT_NE(type, 0u);

  const skorrel::MinidumpLocationDescriptor exception_location = dump.Stream(skorrel::kMinidumpStreamTypeException);
  ASSERT_EQ(exception_location.DataSize, sizeof(skorrel::MinidumpExceptionStream));
  const auto exception = dump.At<skorrel::MinidumpExceptionStream>(exception_location.Rva);
  EXPECT_EQ(exception.ThreadId, thread_id);
  EXPECT_EQ(exception.ExceptionRecord.ExceptionCode, static_cast<uint32_t>(EXCEPTION_ACCESS_VIOLATION));
  EXPECT_EQ(exception.ExceptionRecord.ExceptionAddress, 0x10u);
  const std::vector<uint32_t> threads = ThreadIds(dump);
  EXPECT_NE(std::find(threads.begin(), threads.end(), thread_id), threads.end());

  const skorrel::MinidumpLocationDescriptor info_location = dump.Stream(skorrel::kMinidumpStreamTypeSkorrelInfo);
  ASSERT_EQ(info_location.DataSize, sizeof(skorrel::MinidumpSkorrelInfo));
  const auto info = dump.At<skorrel::MinidumpSkorrelInfo>(info_location.Rva);
  EXPECT_EQ(info.version, 1u);
  // The info stream's report id ties the dump to the database entry that holds it.
  EXPECT_EQ(info.report_id, pending[0].uuid);
  EXPECT_EQ(info.simple_annotations.Rva + info.simple_annotations.DataSize, dump.size());
  const std::map<std::string, std::string> annotations = dump.Dictionary(info.simple_annotations);
  EXPECT_EQ(annotations.at("ptype"), "skorrel-handler");
  EXPECT_EQ(annotations.at("plat"), "Win64");
  EXPECT_FALSE(annotations.at("prod").empty());
  EXPECT_FALSE(annotations.at("ver").empty());
  for (const auto& [key, value] : annotations) EXPECT_FALSE(value.empty()) << key;
  // Wine reports another process's private bytes as 0, which is still a value obtained.
  for (const char* key : {"ProcessPrivateUsage", "ProcessPeakWorkingSetSize", "ProcessPeakPagefileUsage",
                          "SystemCommitRemaining", "SystemCommitLimit"}) {
    EXPECT_TRUE(annotations.count(key)) << key;
  }
  // Only these two values must be positive; the others need only be present.
  EXPECT_GT(std::stoull(annotations.at("ProcessPeakWorkingSetSize")), 0u);
  EXPECT_GT(std::stoull(annotations.at("SystemCommitLimit")), 0u);

  wchar_t keep[MAX_PATH];
  const DWORD keep_length = ::GetEnvironmentVariableW(L"FALLBACK_DUMP_KEEP", keep, MAX_PATH);
  // Copying is skipped when the variable is unset or when its value does not fit the buffer.
  if (keep_length > 0 && keep_length < MAX_PATH) {
    ASSERT_TRUE(testing_support::WriteStringToFile(keep, bytes));
    ASSERT_TRUE(testing_support::WriteStringToFile(std::wstring(keep) + L".thread", std::to_string(thread_id)));
  }
}

// The one report of a crashed handler, read from its database once the process has ended.
std::vector<skorrel::Report> PendingReports(const std::wstring& database_path) {
  // Opened without creation, because the database is only read here.
  std::unique_ptr<skorrel::CrashReportDatabase> database =
      skorrel::OpenCrashReportDatabase(base::FilePath(database_path), false);
  std::vector<skorrel::Report> pending;
  EXPECT_TRUE(database);
  if (database) EXPECT_EQ(database->ListPendingReports(&pending), skorrel::DatabaseStatus::kOk);
  return pending;
}

// The handler's crash filter runs on the crashing thread, which may hold any lock of the
// process; the fallback reads a database whose locks the crashed process may hold. Either way
// the crashed handler is dumped and ended, and its report is in the database once the locks
// are gone.
TEST(FallbackCrashHandling, ACrashWithALockHeldIsDumpedAndEndedAllTheSame) {
  struct Case {
    const wchar_t* mode;
    DWORD exception_code;
  } cases[] = {
      // The histogram registry's lock, held by the thread that traps in its shape check.
      {L"shape-check", static_cast<DWORD>(EXCEPTION_ILLEGAL_INSTRUCTION)},
      // The database's metadata and settings locks, held by the crashed process.
      {L"database-lock", static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::WideToUTF8(c.mode));
    ScopedTempDir temp;
    const std::wstring database_path = temp.Append(L"db");
    ChildProcess child;
    ASSERT_TRUE(child.Start(Quote(BinPath(L"crashing_handler_program.exe")) + L" " +
                            Quote(BinPath(L"harrowind.exe")) + L" " + Quote(database_path) + L" " + c.mode));
    // Whichever lock is held, the child must still end with kFallbackTerminationCode, within twice
    // kFallbackWaitMilliseconds.
    EXPECT_EQ(child.Wait(2 * kFallbackWaitMilliseconds), std::optional<DWORD>(kFallbackTerminationCode));

    const std::vector<skorrel::Report> pending = PendingReports(database_path);
    ASSERT_EQ(pending.size(), 1u);
    const skorrel::test::Dump dump(ReadFileToString(pending[0].file_path.value()));
    const skorrel::MinidumpLocationDescriptor location = dump.Stream(skorrel::kMinidumpStreamTypeException);
    ASSERT_EQ(location.DataSize, sizeof(skorrel::MinidumpExceptionStream));
    // The exception code shows which crash was dumped: an illegal instruction for the shape check,
    // or an access violation for the database-lock mode.
    EXPECT_EQ(dump.At<skorrel::MinidumpExceptionStream>(location.Rva).ExceptionRecord.ExceptionCode, c.exception_code);
  }
}

// A second thread of a crashed handler faults while the first crash's fallback is already on
// its way. The first crash is reported, once, and its thread, exception record and context
// belong together: the second crash neither replaces the first one's record nor starts a
// fallback of its own.
TEST(FallbackCrashHandling, ASecondCrashDuringTheFirstLeavesTheFirstReportWhole) {
  ScopedTempDir temp;
  const std::wstring database_path = temp.Append(L"db");
  const std::wstring threads_file = temp.Append(L"threads.txt");
  ChildProcess child;
  ASSERT_TRUE(child.Start(Quote(BinPath(L"crashing_handler_program.exe")) + L" " + Quote(BinPath(L"harrowind.exe")) +
                          L" " + Quote(database_path) + L" second-crash " + Quote(threads_file)));
  EXPECT_EQ(child.Wait(2 * kFallbackWaitMilliseconds), std::optional<DWORD>(kFallbackTerminationCode));
  uint32_t first = 0, second = 0;
  // The helper program writes the two crashing threads' ids to the file, first then second; a zero
  // means an id was not read.
  std::istringstream(ReadFileToString(threads_file)) >> first >> second;
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);

  const std::vector<skorrel::Report> pending = PendingReports(database_path);
  ASSERT_EQ(pending.size(), 1u);
  const skorrel::test::Dump dump(ReadFileToString(pending[0].file_path.value()));
  const skorrel::MinidumpLocationDescriptor location = dump.Stream(skorrel::kMinidumpStreamTypeException);
  ASSERT_EQ(location.DataSize, sizeof(skorrel::MinidumpExceptionStream));
  const auto exception = dump.At<skorrel::MinidumpExceptionStream>(location.Rva);
  // The thread, the fault address and the saved instruction pointer must all come from the first
  // thread's fault at 0x10, which shows the second crash replaced none of them.
  EXPECT_EQ(exception.ThreadId, first);
  EXPECT_EQ(exception.ExceptionRecord.ExceptionAddress, 0x10u);
  ASSERT_GE(exception.ThreadContext.DataSize, sizeof(CONTEXT));
  // Rip is read at its offset within CONTEXT, which is why the context stream must be at least
  // CONTEXT-sized.
  EXPECT_EQ(dump.At<uint64_t>(exception.ThreadContext.Rva + offsetof(CONTEXT, Rip)), 0x10u);
}

}  // namespace
}  // namespace ostrel
