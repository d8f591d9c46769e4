// The capture pipeline in this process, serving crash_target through a pipe server, with a real
// database in a temporary directory.
#include "skorrel/handler/crash_report_exception_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/metrics/histogram.h"
#include "base/strings/utf.h"
#include "components/varn_asan/crash_handler/crash_handler.h"
#include "skorrel/client/crash_report_database.h"
#include "skorrel/client/settings.h"
#include "skorrel/minidump/test/minidump_file_for_testing.h"
#include "skorrel/snapshot/test/crash_target_for_testing.h"
#include "testing/log_capture_for_testing.h"
#include "testing/temp_dir.h"
#include "testing/test_process.h"

namespace skorrel {
namespace {

using testing_support::LogCaptureForTesting;

// Histograms are shared by the whole test process, so tests compare counts taken before and after
// rather than absolute values. A histogram never recorded yet counts as 0.
int32_t HistogramCount(const char* name, int32_t value) {
  const base::metrics::Histogram* histogram = base::metrics::HistogramRegistry::Get()->Find(name);
  return histogram ? histogram->CountFor(value) : 0;
}

class CrashReportExceptionHandlerTest : public testing::Test {
 protected:
  // Five attachment paths, one for each branch of AddAttachments: a readable file, a missing one,
  // a second file with the same base name, a name the report refuses, and a 10000-byte file larger
  // than the 4096-byte copy buffer.
  void SetUp() override {
    database_ = OpenCrashReportDatabase(base::FilePath(dir_.Append(L"db")), true);
    ASSERT_TRUE(database_);
    ASSERT_TRUE(testing_support::WriteStringToFile(dir_.Append(L"first.txt"), "first attachment"));
    // other\first.txt shares first.txt's base name. Because it is listed after first.txt, it is
    // the one refused.
    ASSERT_TRUE(::CreateDirectoryW(dir_.Append(L"other").c_str(), nullptr));
    ASSERT_TRUE(testing_support::WriteStringToFile(dir_.Append(L"other\\first.txt"), "same base name"));
    ASSERT_TRUE(testing_support::WriteStringToFile(dir_.Append(L"bad name!.txt"), "refused name"));
    ASSERT_TRUE(testing_support::WriteStringToFile(dir_.Append(L"second.log"), std::string(10000, 'x')));
    attachments_ = {dir_.Append(L"first.txt"), dir_.Append(L"missing.txt"), dir_.Append(L"other\\first.txt"),
                    dir_.Append(L"bad name!.txt"), dir_.Append(L"second.log")};
  }

  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros work only in functions that
  // return void.
  std::vector<Report> PendingReports() {
    std::vector<Report> reports;
    EXPECT_EQ(database_->ListPendingReports(&reports), DatabaseStatus::kOk);
    return reports;
  }

  testing_support::ScopedTempDir dir_;
  std::unique_ptr<CrashReportDatabase> database_;
  // Passed as the handler's annotations, then compared with the simple annotations found in the
  // dump.
  const std::map<std::string, std::string> annotations_ = {{"prod", "harrowind"}, {"ver", "24.0"}};
  std::vector<std::wstring> attachments_;
};

TEST_F(CrashReportExceptionHandlerTest, CrashBecomesAPendingReportWithItsAttachments) {
  const int32_t successes = HistogramCount("Skorrel.ExceptionCaptureResult", 0);
  const int32_t started = HistogramCount("Skorrel.ExceptionEncountered", 0);
  const int32_t finished = HistogramCount("Skorrel.ExceptionEncountered", 1);
  const base::metrics::Histogram* codes = nullptr;

  // No upload thread and no extra sources; the handler still adds its own stack stream.
  CrashReportExceptionHandler handler(database_.get(), nullptr, &annotations_, &attachments_, nullptr);
  LogCaptureForTesting log;
  test::CrashTargetServer server(&handler);
  // The client's exit code is the value HandleClientException returned, here the crash's own
  // exception code.
  ASSERT_EQ(server.RunClient(L"crash"), std::optional<DWORD>(EXCEPTION_ACCESS_VIOLATION));

  const std::vector<Report> reports = PendingReports();
  ASSERT_EQ(reports.size(), 1u);
  const test::Dump dump(testing_support::ReadFileToString(reports[0].file_path.value()));
  EXPECT_EQ(dump.Header().Signature, kMinidumpSignature);
  const auto exception = dump.At<MinidumpExceptionStream>(dump.Stream(kMinidumpStreamTypeException).Rva);
  EXPECT_EQ(exception.ExceptionRecord.ExceptionCode, static_cast<uint32_t>(EXCEPTION_ACCESS_VIOLATION));
  // The faulting thread must be the one the client published under main_thread.
  EXPECT_EQ(exception.ThreadId, server.Dec("main_thread"));
  // A thread list begins with its 32-bit thread count.
  EXPECT_EQ(dump.At<uint32_t>(dump.Stream(kMinidumpStreamTypeThreadList).Rva), 3u);

  // The report's identity and the handler's annotations, and the client's own annotations with
  // its executable, the first module.
  const MinidumpLocationDescriptor info_location = dump.Stream(kMinidumpStreamTypeSkorrelInfo);
  ASSERT_EQ(info_location.DataSize, sizeof(MinidumpSkorrelInfo));
  const auto info = dump.At<MinidumpSkorrelInfo>(info_location.Rva);
  // report_id was set from the report before writing, so it matches the pending report's UUID. The
  // settings file holds a non-default client ID by now, and the dump carries the same one.
  EXPECT_EQ(info.report_id, reports[0].uuid);
  UUID client_id;
  ASSERT_TRUE(database_->SettingsFile()->GetClientID(&client_id));
  EXPECT_NE(client_id, UUID());
  EXPECT_EQ(info.client_id, client_id);
  EXPECT_EQ(dump.Dictionary(info.simple_annotations), annotations_);
  ASSERT_NE(info.module_list.DataSize, 0u);
  // The +4 steps over the list's 32-bit count to its first link; index 0 is the client's
  // executable.
  const auto link = dump.At<MinidumpModuleSkorrelInfoLink>(info.module_list.Rva + 4);
  EXPECT_EQ(link.minidump_module_list_index, 0u);
  const auto module_info = dump.At<MinidumpModuleSkorrelInfo>(link.location.Rva);
  EXPECT_EQ(dump.Dictionary(module_info.simple_annotations).at("crash-key"), "crash value");

  // The attachments that could be copied, under their base names; the missing one, the second
  // of one base name and the one with a refused name are skipped.
  std::map<std::string, std::string> attached;
  // Attachments are stored under db\attachments, in a directory named after the report's UUID.
  const std::wstring attachments_dir = dir_.Append(L"db\\attachments\\" + reports[0].uuid.ToWideString());
  WIN32_FIND_DATAW data;
  const HANDLE find = ::FindFirstFileW((attachments_dir + L"\\*").c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  do {
    // Skips the . and .. entries and any subdirectory.
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    attached[base::WideToUTF8(data.cFileName)] =
        testing_support::ReadFileToString(attachments_dir + L"\\" + data.cFileName);
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
  // second.log arrives whole, which shows the copy loop runs past a single buffer.
  EXPECT_EQ(attached, (std::map<std::string, std::string>{{"first.txt", "first attachment"},
                                                          {"second.log", std::string(10000, 'x')}}));
  EXPECT_EQ(log.Count("couldn't be opened, skipping"), 1u);
  // The duplicate base name and the refused name both fail at CreateAttachment; the missing file
  // fails earlier, at Open.
  EXPECT_EQ(log.Count("attachment first.txt couldn't be created, skipping"), 1u);
  EXPECT_EQ(log.Count("attachment bad name!.txt couldn't be created, skipping"), 1u);

  EXPECT_EQ(HistogramCount("Skorrel.ExceptionCaptureResult", 0), successes + 1);
  EXPECT_EQ(HistogramCount("Skorrel.ExceptionEncountered", 0), started + 1);
  EXPECT_EQ(HistogramCount("Skorrel.ExceptionEncountered", 1), finished + 1);
  codes = base::metrics::HistogramRegistry::Get()->Find("Skorrel.ExceptionCode.Win");
  ASSERT_NE(codes, nullptr);
  // Uses GE because other tests also crash with this code and no baseline was taken for this
  // histogram.
  EXPECT_GE(codes->CountFor(static_cast<int32_t>(EXCEPTION_ACCESS_VIOLATION)), 1);
}

TEST_F(CrashReportExceptionHandlerTest, ClientThatAsksForNoDumpEndsWithItsCodeAndNoReport) {
  const int32_t successes = HistogramCount("Skorrel.ExceptionCaptureResult", 0);
  CrashReportExceptionHandler handler(database_.get(), nullptr, &annotations_, &attachments_, nullptr);
  test::CrashTargetServer server(&handler);
  // The only path in HandleClientException that records kSuccess without writing a report is the
  // disabled handler behaviour, which this client mode takes.
  ASSERT_EQ(server.RunClient(L"crash-no-dump"), std::optional<DWORD>(EXCEPTION_ACCESS_VIOLATION));
  EXPECT_TRUE(PendingReports().empty());
  EXPECT_EQ(HistogramCount("Skorrel.ExceptionCaptureResult", 0), successes + 1);
}

TEST_F(CrashReportExceptionHandlerTest, HandlerSideStreamsJoinTheDump) {
  class Source : public UserStreamDataSource {
   public:
    bool ProduceStreamData(const ProcessSnapshot* snapshot, uint32_t* type, std::vector<uint8_t>* data) override {
      *type = 0x4B6B2001;
      const uint32_t pid = snapshot->ProcessID();
      // Four bytes holding the process ID taken from the snapshot, checked below against the pid
      // the client published.
      data->assign(reinterpret_cast<const uint8_t*>(&pid), reinterpret_cast<const uint8_t*>(&pid) + sizeof(pid));
      return true;
    }
  } source;
  const std::vector<UserStreamDataSource*> sources = {&source};
  CrashReportExceptionHandler handler(database_.get(), nullptr, &annotations_, &attachments_, &sources);
  test::CrashTargetServer server(&handler);
  ASSERT_EQ(server.RunClient(L"crash"), std::optional<DWORD>(EXCEPTION_ACCESS_VIOLATION));
  const std::vector<Report> reports = PendingReports();
  ASSERT_EQ(reports.size(), 1u);
  const test::Dump dump(testing_support::ReadFileToString(reports[0].file_path.value()));
  const MinidumpLocationDescriptor stream = dump.Stream(0x4B6B2001);
  ASSERT_EQ(stream.DataSize, 4u);
  EXPECT_EQ(dump.At<uint32_t>(stream.Rva), server.Dec("pid"));
}

TEST_F(CrashReportExceptionHandlerTest, RequestWithoutExceptionInformationIsRefused) {
  CrashReportExceptionHandler handler(database_.get(), nullptr, &annotations_, &attachments_, nullptr);
  // A zero address is refused before ScopedProcessSuspend, so this test process is never
  // suspended.
  EXPECT_EQ(handler.HandleClientException(::GetCurrentProcess(), 0, 0),
            CrashReportExceptionHandler::kTerminationCodeSnapshotFailed);
  EXPECT_TRUE(PendingReports().empty());
}

// The dumps this pipeline writes for the cases a crash report must read right. Each is checked
// here; with SKORREL_HANDLER_DUMPS_KEEP naming a directory they are also kept there, with the
// faulting thread and code beside each, for readers written apart from this project
// (handler_dump_readers_test.sh).
TEST_F(CrashReportExceptionHandlerTest, DumpsOfACrashATriggeredExceptionAndADumpWithoutACrash) {
  // The allocator's analysis joins every dump, as in the handler.
  varn_asan::VarnAsanUserStreamDataSource allocator;
  const std::vector<UserStreamDataSource*> sources = {&allocator};
  CrashReportExceptionHandler handler(database_.get(), nullptr, &annotations_, &attachments_, &sources);
  test::CrashTargetServer server(&handler);
  // When set, each case's dump and faulting-thread text are also written into that directory.
  const char* keep = std::getenv("SKORREL_HANDLER_DUMPS_KEEP");
  // exit_code is the client's expected exit code and code is the exception code in the dump. In
  // dump mode the client exits 0 but the dump still carries a code; a triggered exception exits
  // with the code it raised.
  struct Case {
    const wchar_t* mode;
    const wchar_t* program;
    std::optional<DWORD> exit_code;
    uint32_t code;
    const char* thread;    // key of the faulting thread in the client's information
    const char* function;  // key of the function the context's instruction pointer is in
  } cases[] = {
      {L"crash", L"crash_target.exe", EXCEPTION_ACCESS_VIOLATION, EXCEPTION_ACCESS_VIOLATION, "main_thread",
       "crash_function"},
      {L"triggered", L"crash_target.exe", 0xE0000042, 0xE0000042, "worker1_thread", nullptr},
      {L"dump", L"crash_target.exe", 0, 0x517A7ED, "main_thread", "dump_function"},
      {L"use-after-free", L"allocator_crash_target.exe", EXCEPTION_ACCESS_VIOLATION, EXCEPTION_ACCESS_VIOLATION,
       "thread", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::WideToUTF8(c.mode));
    // Reports from earlier cases stay pending, so the new report is found as the one whose UUID is
    // missing from this list.
    const std::vector<Report> before = PendingReports();
    ASSERT_EQ(server.RunClient(c.mode, c.program), c.exit_code);
    std::vector<Report> reports = PendingReports();
    ASSERT_EQ(reports.size(), before.size() + 1);
    const auto added = std::find_if(reports.begin(), reports.end(), [&before](const Report& report) {
      return std::none_of(before.begin(), before.end(), [&report](const Report& b) { return b.uuid == report.uuid; });
    });
    ASSERT_NE(added, reports.end());
    const std::string bytes = testing_support::ReadFileToString(added->file_path.value());
    const test::Dump dump(bytes);
    const auto exception = dump.At<MinidumpExceptionStream>(dump.Stream(kMinidumpStreamTypeException).Rva);
    EXPECT_EQ(exception.ExceptionRecord.ExceptionCode, c.code);
    EXPECT_EQ(exception.ThreadId, server.Dec(c.thread));
    const auto context = dump.At<internal::Context64>(exception.ThreadContext.Rva);
    if (c.function) {
      // The requesting or faulting function's own frame.
      EXPECT_GE(context.Rip, server.Hex(c.function));
      EXPECT_LT(context.Rip, server.Hex(c.function) + 0x200);
    }
    // The context written may be larger than Context64; only its leading part is read here.
    EXPECT_GE(exception.ThreadContext.DataSize, sizeof(internal::Context64));
    // The allocator's analysis is there only for the crash it caught.
    EXPECT_EQ(dump.Stream(kMinidumpStreamTypeAllocatorCrash).DataSize != 0, std::wstring(c.mode) == L"use-after-free");
    if (keep) {
      // Files are named after the mode, for example crash.dmp and crash.thread.
      const std::string name = std::string(keep) + "\\" + base::WideToUTF8(c.mode);
      ASSERT_TRUE(testing_support::WriteStringToFile(base::UTF8ToWide(name + ".dmp"), bytes));
      ASSERT_TRUE(testing_support::WriteStringToFile(base::UTF8ToWide(name + ".thread"), server.Text(c.thread)));
    }
  }
}

// A database that fails where a test says and otherwise is the real one.
class FaultyDatabase final : public CrashReportDatabase {
 public:
  // kPrepare fails before any report exists. kWrite lets the report begin but closes its file.
  // kCommit fails after the minidump and attachments were written.
  enum class Fault { kNone, kPrepare, kWrite, kCommit };

  explicit FaultyDatabase(CrashReportDatabase* real) : real_(real) {}
  Fault fault = Fault::kNone;

  Settings* SettingsFile() override { return real_->SettingsFile(); }
  DatabaseStatus PrepareNewCrashReport(std::unique_ptr<ReportWriter>* writer) override {
    if (fault == Fault::kPrepare) return DatabaseStatus::kFileSystemError;
    const DatabaseStatus status = real_->PrepareNewCrashReport(writer);
    // The report's file can no longer be written.
    if (status == DatabaseStatus::kOk && fault == Fault::kWrite) (*writer)->Writer()->Close();
    return status;
  }
  DatabaseStatus FinishedWritingCrashReport(std::unique_ptr<ReportWriter> writer, UUID* uuid) override {
    if (fault == Fault::kCommit) return DatabaseStatus::kDatabaseError;  // the dropped writer removes its files
    return real_->FinishedWritingCrashReport(std::move(writer), uuid);
  }
  // This and the remaining methods forward unchanged to the real database.
  DatabaseStatus FindReport(const UUID& uuid, Report* report) override { return real_->FindReport(uuid, report); }
  DatabaseStatus ListPendingReports(std::vector<Report>* reports) override {
    return real_->ListPendingReports(reports);
  }
  DatabaseStatus ListCompletedReports(std::vector<Report>* reports) override {
    return real_->ListCompletedReports(reports);
  }
  DatabaseStatus CheckOutForUpload(const UUID& uuid, std::unique_ptr<const ReportUpload>* upload,
                                   bool report_metrics) override {
    return real_->CheckOutForUpload(uuid, upload, report_metrics);
  }
  DatabaseStatus SkipUpload(const UUID& uuid, SkipReason reason) override { return real_->SkipUpload(uuid, reason); }
  DatabaseStatus RemoveReport(const UUID& uuid) override { return real_->RemoveReport(uuid); }
  DatabaseStatus MarkForUpload(const UUID& uuid) override { return real_->MarkForUpload(uuid); }
  int SweepDatabase(int64_t ttl_seconds) override { return real_->SweepDatabase(ttl_seconds); }
  base::FilePath Directory() override { return real_->Directory(); }
  DatabaseStatus RecordAttempt(const ReportUpload* upload, bool successful, const std::string& id) override {
    return real_->RecordAttempt(upload, successful, id);
  }

 private:
  CrashReportDatabase* real_;
};

// Hands the pipeline a request whose record address points nowhere, when told to.
class MisdirectingDelegate final : public ServerDelegate {
 public:
  explicit MisdirectingDelegate(ServerDelegate* delegate) : delegate_(delegate) {}
  bool misdirect = false;
  // The handler's last return value, which is the code the client would be ended with.
  uint32_t last_result = 0;
  uint32_t HandleClientException(HANDLE process, WinVMAddress exception_information,
                                 WinVMAddress critical_section) override {
    // 0x10 is nonzero, so it passes the handler's zero check and fails later inside the snapshot,
    // after the client was suspended.
    last_result = delegate_->HandleClientException(process, misdirect ? 0x10 : exception_information, critical_section);
    return last_result;
  }

 private:
  ServerDelegate* delegate_;
};

// Every way the pipeline can fail after it suspended the client records its result, leaves no
// report behind and resumes the client: a client asking for a dump without a crash gets its
// completion and exits 0, which a client left suspended never would.
TEST_F(CrashReportExceptionHandlerTest, FailuresAreRecordedLeaveNoReportAndResumeTheClient) {
  using Fault = FaultyDatabase::Fault;
  using Result = CrashReportExceptionHandler::CaptureResult;
  // The server calls the delegate, the delegate calls the handler, and the handler uses the faulty
  // database.
  FaultyDatabase database(database_.get());
  CrashReportExceptionHandler handler(&database, nullptr, &annotations_, &attachments_, nullptr);
  MisdirectingDelegate delegate(&handler);
  test::CrashTargetServer server(&delegate);
  // The snapshot case returns kTerminationCodeSnapshotFailed. The other cases got past the
  // snapshot, so they return the dump request's exception code, the same value the dump case of
  // the test above expects.
  struct Case {
    const char* name;
    bool misdirect;
    Fault fault;
    Result result;
    uint32_t returned;
    const char* logged;
  } cases[] = {
      {"the snapshot", true, Fault::kNone, Result::kSnapshotFailed, 0xFFFF7002, "ReadMemory ExceptionInformation failed"},
      {"a new report", false, Fault::kPrepare, Result::kPrepareNewCrashReportFailed, 0x517A7ED,
       "PrepareNewCrashReport failed"},
      {"the minidump", false, Fault::kWrite, Result::kMinidumpWriteFailed, 0x517A7ED, "WriteEverything failed"},
      {"the commit", false, Fault::kCommit, Result::kFinishedWritingCrashReportFailed, 0x517A7ED,
       "FinishedWritingCrashReport failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    delegate.misdirect = c.misdirect;
    database.fault = c.fault;
    // Baseline for this case's own result bucket.
    const int32_t recorded = HistogramCount("Skorrel.ExceptionCaptureResult", static_cast<int32_t>(c.result));
    // A fresh capture for each case, so each expected message is checked on its own.
    LogCaptureForTesting log;
    // Exit 0 shows the client was resumed and its dump request completed despite the failure.
    EXPECT_EQ(server.RunClient(L"dump"), std::optional<DWORD>(0));
    EXPECT_EQ(delegate.last_result, c.returned);
    EXPECT_EQ(HistogramCount("Skorrel.ExceptionCaptureResult", static_cast<int32_t>(c.result)), recorded + 1);
    EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
    EXPECT_TRUE(PendingReports().empty());
    // Not even the unfinished file of a report that was begun.
    WIN32_FIND_DATAW data;
    // The reports directory must hold no .dmp file, not even the unfinished one from a report that
    // was begun.
    const HANDLE find = ::FindFirstFileW(dir_.Append(L"db\\reports\\*.dmp").c_str(), &data);
    EXPECT_EQ(find, INVALID_HANDLE_VALUE);
    if (find != INVALID_HANDLE_VALUE) ::FindClose(find);
  }
}

}  // namespace
}  // namespace skorrel
