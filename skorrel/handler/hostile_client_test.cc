// A real handler (harrowind.exe) against a client whose every record lies (hostile_client.exe),
// then against a well-behaved one: each of the hostile client's dumps is written with
// everything else in it, the handler's memory does not follow what the client claims, and the
// next client is served as usual.
#include <windows.h>
#include <psapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "skorrel/client/crash_report_database.h"
#include "skorrel/minidump/minidump_format.h"
#include "skorrel/snapshot/minidump/minidump_stack_stream.h"
#include "skorrel/snapshot/stack_unwinder.h"
#include "skorrel/util/random_bytes.h"
#include "skorrel/util/registration_protocol_win.h"
#include "testing/temp_dir.h"
#include "testing/test_process.h"

namespace skorrel {
namespace {

using testing_support::BinPath;
using testing_support::ChildProcess;

std::wstring Quote(const std::wstring& text) { return L"\"" + text + L"\""; }

// A dump on disk, read a stream at a time: some of these are larger than a test should hold.
class DumpFile {
 public:
  explicit DumpFile(const std::wstring& path) : file_(_wfopen(path.c_str(), L"rb")) {
    if (!file_ || fread(&header_, sizeof(header_), 1, file_) != 1) return;
    directory_.resize(header_.NumberOfStreams);
    if (_fseeki64(file_, header_.StreamDirectoryRva, SEEK_SET) != 0 ||
        fread(directory_.data(), sizeof(MinidumpDirectory), directory_.size(), file_) != directory_.size()) {
      directory_.clear();
    }
    _fseeki64(file_, 0, SEEK_END);
    size_ = static_cast<uint64_t>(_ftelli64(file_));
  }
  ~DumpFile() {
    if (file_) fclose(file_);
  }

  bool valid() const { return file_ && header_.Signature == kMinidumpSignature && !directory_.empty(); }
  uint64_t size() const { return size_; }
  std::vector<uint32_t> StreamTypes() const {
    std::vector<uint32_t> types;
    for (const MinidumpDirectory& entry : directory_) types.push_back(entry.StreamType);
    return types;
  }
  // The stream's bytes; nullopt when the dump has no stream of `type`.
  std::optional<std::string> Stream(uint32_t type) const {
    for (const MinidumpDirectory& entry : directory_) {
      if (entry.StreamType == type) return Bytes(entry.Location.Rva, entry.Location.DataSize);
    }
    return std::nullopt;
  }
  std::string Bytes(uint64_t offset, size_t size) const {
    std::string bytes(size, '\0');
    if (_fseeki64(file_, static_cast<int64_t>(offset), SEEK_SET) != 0 || fread(bytes.data(), 1, size, file_) != size) {
      return {};
    }
    return bytes;
  }

 private:
  FILE* file_;
  MinidumpHeader header_ = {};
  std::vector<MinidumpDirectory> directory_;
  uint64_t size_ = 0;
};

template <class T>
T At(const std::string& bytes, size_t offset) {
  T value = {};
  if (offset + sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// "key=value" lines of a client's information file.
std::map<std::string, std::string> ReadInfo(const std::wstring& path) {
  std::map<std::string, std::string> info;
  const std::string text = testing_support::ReadFileToString(path);
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    const size_t equals = line.find('=');
    if (equals != std::string::npos) info[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return info;
}

class HostileClientTest : public testing::Test {
 protected:
  void SetUp() override {
    uint64_t value = 0;
    RandomBytes(&value, sizeof(value));
    pipe_name_ = L"\\\\.\\pipe\\skorrel_hostile_" + std::to_wstring(value);
    database_path_ = temp_.Append(L"db");
    ASSERT_TRUE(handler_.Start(Quote(BinPath(L"harrowind.exe")) + L" --type=skorrel-handler --pipe-name=" +
                               pipe_name_ + L" --database=" + Quote(database_path_) + L" --no-periodic-tasks"));
    // The handler is serving once its pipe answers a ping.
    PipeMessage ping = {};
    ping.type = static_cast<uint32_t>(MessageType::kPing);
    PipeReply reply;
    bool up = false;
    for (int attempt = 0; attempt < 600 && !up; ++attempt) {
      up = SendToHandlerServer(pipe_name_, ping, &reply);
      if (!up) ASSERT_EQ(::WaitForSingleObject(handler_.process(), 100), static_cast<DWORD>(WAIT_TIMEOUT));
    }
    ASSERT_TRUE(up);
  }
  void TearDown() override { handler_.Terminate(); }

  // The reports written so far.
  std::vector<Report> Reports() {
    std::unique_ptr<CrashReportDatabase> database = OpenCrashReportDatabase(base::FilePath(database_path_), false);
    std::vector<Report> reports;
    if (database) database->ListPendingReports(&reports);
    return reports;
  }

  // Runs `program` to its end against the handler.
  std::optional<DWORD> RunClient(const std::wstring& program, const std::wstring& info, const std::wstring& mode) {
    ChildProcess client;
    if (!client.Start(Quote(BinPath(program)) + L" " + Quote(info) + L" " + pipe_name_ + mode)) return std::nullopt;
    return client.Wait(600000);
  }

  testing_support::ScopedTempDir temp_;
  std::wstring pipe_name_;
  std::wstring database_path_;
  ChildProcess handler_;
};

TEST_F(HostileClientTest, EveryLieIsSurvivedAndTheNextClientIsServed) {
  const std::wstring info_path = temp_.Append(L"hostile.txt");
  ASSERT_EQ(RunClient(L"hostile_client.exe", info_path, L""), std::optional<DWORD>(EXCEPTION_ACCESS_VIOLATION));
  const std::map<std::string, std::string> info = ReadInfo(info_path);
  for (const char* step : {"step1_ms", "step2_ms", "step3_ms"}) {
    ASSERT_EQ(info.count(step), 1u) << step;
    std::printf("hostile client: %s=%s\n", step, info.at(step).c_str());
  }

  std::vector<Report> reports = Reports();
  ASSERT_EQ(reports.size(), 4u);
  // Creation times have whole seconds; the dumps tell themselves apart. Each dump without a crash
  // carries the request's code and the requesting thread.
  std::vector<std::unique_ptr<DumpFile>> dumps(4);
  const uint64_t main_thread = std::strtoull(info.at("main_thread").c_str(), nullptr, 10);
  for (const Report& report : reports) {
    auto dump = std::make_unique<DumpFile>(report.file_path.value());
    ASSERT_TRUE(dump->valid());
    for (const uint32_t type : {kMinidumpStreamTypeSystemInfo, kMinidumpStreamTypeThreadList,
                                kMinidumpStreamTypeModuleList, kMinidumpStreamTypeMemoryList}) {
      EXPECT_TRUE(dump->Stream(type)) << type;
    }
    const std::optional<std::string> exception = dump->Stream(kMinidumpStreamTypeException);
    ASSERT_TRUE(exception);
    const auto record = At<MinidumpExceptionStream>(*exception, 0);
    size_t step = 0;
    if (record.ExceptionRecord.ExceptionCode == static_cast<uint32_t>(EXCEPTION_ACCESS_VIOLATION)) {
      step = 3;
    } else {
      EXPECT_EQ(record.ExceptionRecord.ExceptionCode, 0x517A7EDu);
      EXPECT_EQ(record.ThreadId, main_thread);
      const std::optional<std::string> modules = dump->Stream(kMinidumpStreamTypeModuleList);
      if (dump->size() > (1ull << 30)) {
        step = 2;
      } else if (modules && At<uint32_t>(*modules, 0) >= 4096) {  // the loader walk stops at 4096
        step = 1;
      }
    }
    std::printf("dump of %llu bytes, exception 0x%x: step %zu\n", static_cast<unsigned long long>(dump->size()),
                record.ExceptionRecord.ExceptionCode, step + 1);
    ASSERT_FALSE(dumps[step]) << "two dumps look like step " << step + 1;
    dumps[step] = std::move(dump);
  }

  // 1. The 1 GiB stream is dropped, the ordinary one kept, and the stability report stream is
  // the handler's own.
  const DumpFile& streams = *dumps[0];
  EXPECT_EQ(streams.Stream(0x4B6B1002), std::optional<std::string>(std::string("kept stream", 12)));
  EXPECT_FALSE(streams.Stream(0x4B6B1001));
  const std::optional<std::string> stability = streams.Stream(kMinidumpStreamTypeStabilityReport);
  ASSERT_TRUE(stability);
  EXPECT_EQ(stability->find("not the handler's"), std::string::npos);

  // 2. Every fake module is listed (by name and address), beside the real ones.
  const std::optional<std::string> modules = dumps[1]->Stream(kMinidumpStreamTypeModuleList);
  ASSERT_TRUE(modules);
  EXPECT_EQ(At<uint32_t>(*modules, 0), 4096u);

  // 3. The claimed stack is in the dump whole, as the thread's stack.
  const std::optional<std::string> threads = dumps[2]->Stream(kMinidumpStreamTypeThreadList);
  // The fake loader entries were taken out again before this dump.
  EXPECT_LT(At<uint32_t>(*dumps[2]->Stream(kMinidumpStreamTypeModuleList), 0), 4096u);
  ASSERT_TRUE(threads);
  const uint64_t parked = std::strtoull(info.at("parked_thread").c_str(), nullptr, 10);
  const uint64_t claimed = std::strtoull(info.at("claimed_stack").c_str(), nullptr, 16);
  bool found = false;
  for (uint32_t i = 0; i < At<uint32_t>(*threads, 0); ++i) {
    const auto thread = At<MinidumpThread>(*threads, 4 + i * sizeof(MinidumpThread));
    if (thread.ThreadId != parked) continue;
    found = true;
    EXPECT_EQ(thread.Stack.StartOfMemoryRange, claimed);
    EXPECT_EQ(thread.Stack.Memory.DataSize, 1u << 30);
  }
  EXPECT_TRUE(found);

  // 4. The crash still has the streams of step 1, sorted out the same way.
  EXPECT_TRUE(dumps[3]->Stream(0x4B6B1002));
  EXPECT_FALSE(dumps[3]->Stream(0x4B6B1001));

  // The handler never held what the client claimed: its peak stays far below the 1 GiB claims.
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof(counters);
  ASSERT_TRUE(::GetProcessMemoryInfo(handler_.process(), &counters, sizeof(counters)));
  std::printf("handler peak working set: %llu MiB\n",
              static_cast<unsigned long long>(counters.PeakWorkingSetSize >> 20));
  EXPECT_LT(counters.PeakWorkingSetSize, 256ull << 20);

  // A well-behaved client is then served as usual.
  dumps.clear();
  ASSERT_EQ(RunClient(L"crash_target.exe", temp_.Append(L"good.txt"), L" crash"),
            std::optional<DWORD>(EXCEPTION_ACCESS_VIOLATION));
  EXPECT_EQ(Reports().size(), 5u);
}

// The client's own unwind data made into chains without end while its dump is taken: the dump
// and its stack stream still come out, the walk is bounded and never trusts that data.
TEST_F(HostileClientTest, UnwindDataThatChainsForeverGivesABoundedStack) {
  const std::wstring info_path = temp_.Append(L"unwind.txt");
  ASSERT_EQ(RunClient(L"hostile_client.exe", info_path, L" unwind"), std::optional<DWORD>(0));
  const std::map<std::string, std::string> info = ReadInfo(info_path);
  ASSERT_EQ(info.count("step4_ms"), 1u);
  std::printf("hostile client: step4_ms=%s with %s looping entries\n", info.at("step4_ms").c_str(),
              info.at("looping_entries").c_str());

  const std::vector<Report> reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  DumpFile dump(reports[0].file_path.value());
  ASSERT_TRUE(dump.valid());
  const std::optional<std::string> modules = dump.Stream(kMinidumpStreamTypeModuleList);
  const std::optional<std::string> stack = dump.Stream(kMinidumpStreamTypeStack);
  ASSERT_TRUE(modules);
  ASSERT_TRUE(stack);
  StackStream stream;
  std::string error;
  ASSERT_TRUE(DecodeStackStream(reinterpret_cast<const uint8_t*>(stack->data()), stack->size(),
                                At<uint32_t>(*modules, 0), &stream, &error))
      << error;
  ASSERT_FALSE(stream.threads.empty());
  const StackStreamThread& requester = stream.threads[0];
  EXPECT_EQ(requester.thread_id, std::strtoull(info.at("main_thread").c_str(), nullptr, 10));
  EXPECT_TRUE(requester.flags & kMinidumpStackThreadCrashed);
  ASSERT_FALSE(requester.frames.empty());
  EXPECT_LE(requester.frames.size(), kMaxStackFrames);
  // The request was made in the program itself, the first module of the list.
  EXPECT_EQ(requester.frames[0].trust, static_cast<uint32_t>(FrameTrust::kContext));
  EXPECT_EQ(requester.frames[0].module_index, 0u);
  // Its caller cannot have been found with the program's own unwind data.
  if (requester.frames.size() > 1) {
    EXPECT_NE(requester.frames[1].trust, static_cast<uint32_t>(FrameTrust::kUnwind));
  }

  // A well-behaved client is then served as usual.
  ASSERT_EQ(RunClient(L"crash_target.exe", temp_.Append(L"good.txt"), L" crash"),
            std::optional<DWORD>(EXCEPTION_ACCESS_VIOLATION));
  EXPECT_EQ(Reports().size(), 2u);
}

}  // namespace
}  // namespace skorrel
