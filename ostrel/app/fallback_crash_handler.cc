/*
 * Runs as its own process, started for a crash handler that has itself crashed. It reads the
 * crashed process's handle value, the faulting thread id and the exception-pointers address from
 * its command line, and gathers a few annotations. It then has the system's dump writer dump that
 * process into a delete-on-close temporary file, compacts the dump's directory and appends the
 * annotations, and copies the result into a new report in the crash handler's own database. The
 * crashed process is terminated only after that report is written, and each failure returns one of
 * the fallback exit codes.
 */
#include "ostrel/app/fallback_crash_handler.h"

#include <dbghelp.h>
#include <psapi.h>

#include <charconv>
#include <memory>
#include <string_view>
#include <vector>

#include "base/logging.h"
#include "base/strings/utf.h"
#include "skorrel/client/crash_report_database_win.h"
#include "skorrel/client/settings.h"
#include "skorrel/minidump/minidump_format.h"
#include "skorrel/util/file_io.h"
#include "skorrel/util/uuid.h"

namespace ostrel {

namespace {

constexpr char kProcessSwitch[] = "process";
constexpr char kThreadSwitch[] = "thread";
constexpr char kExceptionPointersSwitch[] = "exception-pointers";
constexpr char kDatabaseSwitch[] = "database";

constexpr uint32_t kMinidumpSignature = 0x504D444D;  // "MDMP"
constexpr uint32_t kUnusedStream = 0;
// More than the system's writer ever lists; a larger count is not its dump.
constexpr uint32_t kMaxStreams = 1024;
constexpr size_t kCopyBufferSize = 64 * 1024;
// How long each lock of the database is waited for. The crashed handler may have died holding
// one (its own threads keep running until this process ends it), and it is not ended before
// its dump is written: a longer wait would only be a longer hang.
constexpr DWORD kDatabaseLockWaitMilliseconds = 5000;

// Accepts only a whole string of base-10 digits that fits T. For a uint32_t, "-1" and "+1" stop
// from_chars at the sign, "4294967296" is out of range, and "0x10" stops at the x, so the end
// check fails.
template <class T>
bool ParseDecimal(const std::string& text, T* value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value, 10);
  return error == std::errc() && end == text.data() + text.size();
}

// Shifts right by 12, which divides by 4096 and drops the remainder: 10000 bytes gives "2".
std::string PagesText(uint64_t bytes) { return std::to_string(bytes >> 12); }

// The per-process values go through PagesText, while the two system values are written as the API
// returns them. A query that fails leaves its keys out instead of writing zero. Empty values, such
// as an empty channel name, are dropped later by FinishFallbackMinidump.
std::map<std::string, std::string> FallbackAnnotations(HANDLE process, const std::string& product_name,
                                                       const std::string& version, const std::string& channel_name) {
  std::map<std::string, std::string> annotations = {
      {"prod", product_name}, {"ver", version}, {"channel", channel_name},
      {"plat", "Win64"},      {"ptype", "skorrel-handler"},
  };
  PROCESS_MEMORY_COUNTERS_EX counters = {};
  // Both sizes hold only where SIZE_T is 8 bytes, as in the 64-bit build that "plat" names.
  // Passing the extended size as cb is what lets PrivateUsage be filled.
  static_assert(sizeof(counters) == 80);
  if (::K32GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof(counters))) {
    annotations["ProcessPrivateUsage"] = PagesText(counters.PrivateUsage);
    annotations["ProcessPeakWorkingSetSize"] = PagesText(counters.PeakWorkingSetSize);
    annotations["ProcessPeakPagefileUsage"] = PagesText(counters.PeakPagefileUsage);
  }
  PERFORMANCE_INFORMATION performance = {};
  static_assert(sizeof(performance) == 104);
  if (::K32GetPerformanceInfo(&performance, sizeof(performance))) {
    annotations["SystemCommitRemaining"] = std::to_string(performance.CommitLimit - performance.CommitTotal);
    annotations["SystemCommitLimit"] = std::to_string(performance.CommitLimit);
  }
  return annotations;
}

// Both helpers seek to an absolute offset first, so callers may mix reads and writes at any
// position. A seek that lands anywhere else counts as failure.
bool ReadAt(HANDLE file, uint64_t offset, void* buffer, size_t size) {
  return skorrel::SeekFile(file, static_cast<int64_t>(offset), skorrel::FileSeekWhence::kBegin) ==
             static_cast<int64_t>(offset) &&
         skorrel::ReadFileExactly(file, buffer, size);
}

bool WriteAt(HANDLE file, uint64_t offset, const void* data, size_t size) {
  return skorrel::SeekFile(file, static_cast<int64_t>(offset), skorrel::FileSeekWhence::kBegin) ==
             static_cast<int64_t>(offset) &&
         skorrel::WriteFileFully(file, data, size);
}

// A file in the temporary directory that goes away when its handle is closed.
skorrel::ScopedHandle CreateDeleteOnCloseFile() {
  wchar_t directory[MAX_PATH + 1];
  // When the path fits, GetTempPathW returns its length without the terminator; when it does not
  // fit, it returns the size needed. So 0 or anything above MAX_PATH means there is no usable
  // directory.
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, directory);
  if (length == 0 || length > MAX_PATH) return skorrel::ScopedHandle();
  wchar_t path[MAX_PATH];
  // With 0 as its unique value, GetTempFileNameW creates the empty file itself. CREATE_ALWAYS
  // below reopens it with delete-on-close, and if that open fails the file is deleted by hand.
  if (!::GetTempFileNameW(directory, L"fbk", 0, path)) return skorrel::ScopedHandle();
  skorrel::ScopedHandle file(::CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  if (!file.is_valid()) ::DeleteFileW(path);
  return file;
}

// Rewinds first, because writing and finishing the dump leave the file position wherever the last
// write ended. A read of 0 bytes marks the end; a negative read or a failed write fails the copy.
bool CopyWholeFile(HANDLE from, skorrel::FileWriter* to) {
  if (skorrel::SeekFile(from, 0, skorrel::FileSeekWhence::kBegin) != 0) return false;
  std::vector<char> buffer(kCopyBufferSize);
  for (;;) {
    const int64_t read = skorrel::ReadFileUpTo(from, buffer.data(), buffer.size());
    if (read < 0) return false;
    if (read == 0) return true;
    if (!to->Write(buffer.data(), static_cast<size_t>(read))) return false;
  }
}

// The report is prepared before the dump is written, so that its id can go into the dump's info
// stream. The dump goes to a temporary file first because FinishFallbackMinidump seeks back and
// rewrites earlier bytes, while the report is filled only by sequential writes through
// CopyWholeFile.
bool WriteReport(HANDLE process, DWORD thread_id, uint64_t exception_pointers, const std::wstring& database_path,
                 const std::map<std::string, std::string>& annotations, uint32_t dump_type) {
  std::unique_ptr<skorrel::CrashReportDatabaseWin> database =
      skorrel::CrashReportDatabaseWin::Open(base::FilePath(database_path), /*may_create=*/true);
  if (!database) return false;
  database->SetLockWaitLimit(kDatabaseLockWaitMilliseconds);
  std::unique_ptr<skorrel::CrashReportDatabase::ReportWriter> report;
  if (database->PrepareNewCrashReport(&report) != skorrel::DatabaseStatus::kOk) return false;
  skorrel::UUID client_id;
  // A settings file held locked past the limit leaves the report without a client id.
  skorrel::Settings* settings = database->SettingsFile();
  if (!settings || !settings->GetClientID(&client_id)) client_id = skorrel::UUID();

  skorrel::ScopedHandle dump = CreateDeleteOnCloseFile();
  if (!dump.is_valid()) return false;

  skorrel::MinidumpSkorrelInfo info = {};
  info.version = 1;
  info.report_id = report->ReportID();
  info.client_id = client_id;
  MINIDUMP_USER_STREAM stream = {};
  stream.Type = skorrel::kMinidumpStreamTypeSkorrelInfo;
  stream.BufferSize = sizeof(info);
  stream.Buffer = &info;
  MINIDUMP_USER_STREAM_INFORMATION streams = {1, &stream};
  MINIDUMP_EXCEPTION_INFORMATION exception = {};
  exception.ThreadId = thread_id;
  exception.ExceptionPointers = reinterpret_cast<EXCEPTION_POINTERS*>(static_cast<uintptr_t>(exception_pointers));
  // ClientPointers is TRUE because the exception-pointers address lies in the crashed process's
  // address space, not in this one.
  exception.ClientPointers = TRUE;
  // A dump needs no symbols. Left to itself the writer would load every module's debug
  // information first, which is slow and, under Wine, can fault in the middle of the parse.
  ::SymSetOptions(::SymGetOptions() | SYMOPT_DEFERRED_LOADS);
  // If symbol initialization fails, the dump is still attempted; cleanup runs only when
  // initialization succeeded.
  const bool symbols_initialized = ::SymInitializeW(process, nullptr, FALSE);
  const bool written = ::MiniDumpWriteDump(process, ::GetProcessId(process), dump.get(),
                                           static_cast<MINIDUMP_TYPE>(dump_type), &exception, &streams, nullptr);
  if (symbols_initialized) ::SymCleanup(process);
  if (!written) return false;
  if (!FinishFallbackMinidump(dump.get(), annotations)) return false;
  if (!CopyWholeFile(dump.get(), report->Writer())) return false;
  // Without the metadata's lock the dump stays, marked for the next user of the database to file.
  skorrel::UUID uuid;
  const skorrel::DatabaseStatus filed = database->FinishedWritingCrashReportOrLeaveUnfiled(std::move(report), &uuid);
  return filed == skorrel::DatabaseStatus::kOk || filed == skorrel::DatabaseStatus::kBusy;
}

}  // namespace

static_assert(sizeof(skorrel::MinidumpSkorrelInfo) == 64);

// The channel test is a case-sensitive prefix match: "dev" and "devel-not" get the extra memory
// flag, while "Canary" and "beta" do not.
uint32_t FallbackMinidumpType(const std::string& channel_name) {
  const uint32_t base_type = MiniDumpWithThreadInfo | MiniDumpWithFullMemoryInfo | MiniDumpWithProcessThreadData |
                             MiniDumpWithUnloadedModules;
  const std::string_view channel(channel_name);
  if (channel.starts_with("canary") || channel.starts_with("dev")) {
    return base_type | MiniDumpWithIndirectlyReferencedMemory;
  }
  return base_type;
}

// Works in place on the file. It validates and compacts the directory, finds the info stream,
// appends the annotation strings and their dictionary at the end of the file, and finally points
// the info stream at that dictionary.
bool FinishFallbackMinidump(HANDLE file, const std::map<std::string, std::string>& annotations) {
  skorrel::MinidumpHeader header = {};
  if (!ReadAt(file, 0, &header, sizeof(header))) return false;
  // A zero count, or more than kMaxStreams, is rejected before the directory vector is sized, so a
  // damaged header cannot request a huge allocation.
  if (header.Signature != kMinidumpSignature || header.NumberOfStreams == 0 ||
      header.NumberOfStreams > kMaxStreams) {
    return false;
  }
  std::vector<skorrel::MinidumpDirectory> directory(header.NumberOfStreams);
  if (!ReadAt(file, header.StreamDirectoryRva, directory.data(), directory.size() * sizeof(directory[0]))) {
    return false;
  }
  // The kept entries are written back at the same offset and take less room than before. The old
  // tail bytes stay in the file, but the rewritten count no longer covers them. Stream bodies do
  // not move, so their locations stay valid.
  std::erase_if(directory, [](const skorrel::MinidumpDirectory& entry) { return entry.StreamType == kUnusedStream; });
  header.NumberOfStreams = static_cast<uint32_t>(directory.size());
  if (!WriteAt(file, header.StreamDirectoryRva, directory.data(), directory.size() * sizeof(directory[0])) ||
      !WriteAt(file, 0, &header, sizeof(header))) {
    return false;
  }

  const skorrel::MinidumpDirectory* info_entry = nullptr;
  for (const skorrel::MinidumpDirectory& entry : directory) {
    // Only an entry whose size equals the info struct is used, so the read below cannot run past a
    // smaller stream.
    if (entry.StreamType == skorrel::kMinidumpStreamTypeSkorrelInfo &&
        entry.Location.DataSize == sizeof(skorrel::MinidumpSkorrelInfo)) {
      info_entry = &entry;
      break;
    }
  }
  if (!info_entry) return false;
  skorrel::MinidumpSkorrelInfo info = {};
  if (!ReadAt(file, info_entry->Location.Rva, &info, sizeof(info)) || info.version != 1) return false;

  const int64_t end = skorrel::SeekFile(file, 0, skorrel::FileSeekWhence::kEnd);
  if (end < 0) return false;
  std::string appended;
  std::vector<skorrel::MinidumpSimpleStringDictionaryEntry> entries;
  // Every offset of the dump is 32 bits wide.
  const auto append_string = [&](const std::string& text, skorrel::RVA* rva) {
    // Each string is stored as a 32-bit length followed by its bytes, with no terminator. For a
    // file ending at 1000, key "ver" goes at 1000 and takes 7 bytes, its value "1.2" goes at 1007,
    // and the dictionary then starts at 1014.
    const uint64_t offset = static_cast<uint64_t>(end) + appended.size();
    if (offset > UINT32_MAX || text.size() > UINT32_MAX) return false;
    *rva = static_cast<skorrel::RVA>(offset);
    const uint32_t length = static_cast<uint32_t>(text.size());
    appended.append(reinterpret_cast<const char*>(&length), sizeof(length));
    appended.append(text);
    return true;
  };
  // std::map iterates in key order, so the dictionary lists its keys sorted. An empty value skips
  // its key as well.
  for (const auto& [key, value] : annotations) {
    if (value.empty()) continue;
    skorrel::MinidumpSimpleStringDictionaryEntry entry = {};
    if (!append_string(key, &entry.key) || !append_string(value, &entry.value)) return false;
    entries.push_back(entry);
  }
  const uint64_t dictionary_offset = static_cast<uint64_t>(end) + appended.size();
  const uint32_t count = static_cast<uint32_t>(entries.size());
  // The dictionary is a 32-bit count followed by one pair of key and value offsets per entry.
  // sizeof(entries[0]) is not evaluated, so no element is needed even when entries is empty.
  const uint64_t dictionary_size = sizeof(count) + sizeof(entries[0]) * uint64_t{count};
  // Only the dictionary's end is checked here, because each string's start was checked as it was
  // appended and the dictionary follows all of them.
  if (dictionary_offset + dictionary_size > UINT32_MAX) return false;
  appended.append(reinterpret_cast<const char*>(&count), sizeof(count));
  appended.append(reinterpret_cast<const char*>(entries.data()), entries.size() * sizeof(entries[0]));
  if (!WriteAt(file, static_cast<uint64_t>(end), appended.data(), appended.size())) return false;

  info.simple_annotations.DataSize = static_cast<uint32_t>(dictionary_size);
  info.simple_annotations.Rva = static_cast<skorrel::RVA>(dictionary_offset);
  return WriteAt(file, info_entry->Location.Rva, &info, sizeof(info));
}

int RunFallbackCrashHandler(const base::CommandLine& command_line, const std::string& product_name,
                            const std::string& version, const std::string& channel_name) {
  uint32_t process_value = 0;
  uint32_t thread_id = 0;
  uint64_t exception_pointers = 0;
  // The handle value is parsed as 32 bits and then widened to a HANDLE; 0 is rejected.
  if (!ParseDecimal(command_line.GetSwitchValueAscii(kProcessSwitch), &process_value) || process_value == 0) {
    return kFallbackBadCommandLine;
  }
  const HANDLE process = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(process_value));
  // GetProcessId both confirms that the value is a process handle and requires query rights. A
  // value that names no handle at all stops this process through the CHECK; any other failure
  // returns kFallbackBadCommandLine.
  if (::GetProcessId(process) == 0) {
    // The value was inherited from the crash handler that started this process.
    CHECK(::GetLastError() != ERROR_INVALID_HANDLE);
    return kFallbackBadCommandLine;
  }
  if (!ParseDecimal(command_line.GetSwitchValueAscii(kThreadSwitch), &thread_id) ||
      !ParseDecimal(command_line.GetSwitchValueAscii(kExceptionPointersSwitch), &exception_pointers)) {
    return kFallbackBadCommandLine;
  }
  // Every bad switch returns before WriteReport runs, so a bad command line never opens or creates
  // a database.
  const std::wstring database = command_line.GetSwitchValue(kDatabaseSwitch);
  if (database.empty()) return kFallbackBadCommandLine;

  const std::map<std::string, std::string> annotations =
      FallbackAnnotations(process, product_name, version, channel_name);
  if (!WriteReport(process, thread_id, exception_pointers, database, annotations,
                   FallbackMinidumpType(channel_name))) {
    return kFallbackDumpFailed;
  }
  // A filed report is kept even when the process cannot be ended. kFallbackTerminationCode is the
  // exit code the tests expect from the ended handler.
  if (!::TerminateProcess(process, kFallbackTerminationCode)) return kFallbackTerminateFailed;
  return kFallbackSuccess;
}

}  // namespace ostrel
