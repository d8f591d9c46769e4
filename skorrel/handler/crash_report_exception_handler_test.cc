// The capture pipeline in this process, serving crash_target through a pipe server, with a real
// database in a temporary directory.
#include "skorrel/handler/crash_report_exception_handler.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/metrics/histogram.h"
#include "base/strings/utf.h"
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

int32_t HistogramCount(const char* name, int32_t value) {
  const base::metrics::Histogram* histogram = base::metrics::HistogramRegistry::Get()->Find(name);
  return histogram ? histogram->CountFor(value) : 0;
}

class CrashReportExceptionHandlerTest : public testing::Test {
 protected:
  void SetUp() override {
    database_ = OpenCrashReportDatabase(base::FilePath(dir_.Append(L"db")), true);
    ASSERT_TRUE(database_);
    ASSERT_TRUE(testing_support::WriteStringToFile(dir_.Append(L"first.txt"), "first attachment"));
    ASSERT_TRUE(::CreateDirectoryW(dir_.Append(L"other").c_str(), nullptr));
    ASSERT_TRUE(testing_support::WriteStringToFile(dir_.Append(L"other\\first.txt"), "same base name"));
    ASSERT_TRUE(testing_support::WriteStringToFile(dir_.Append(L"bad name!.txt"), "refused name"));
    ASSERT_TRUE(testing_support::WriteStringToFile(dir_.Append(L"second.log"), std::string(10000, 'x')));
    attachments_ = {dir_.Append(L"first.txt"), dir_.Append(L"missing.txt"), dir_.Append(L"other\\first.txt"),
                    dir_.Append(L"bad name!.txt"), dir_.Append(L"second.log")};
  }

  std::vector<Report> PendingReports() {
    std::vector<Report> reports;
    EXPECT_EQ(database_->ListPendingReports(&reports), DatabaseStatus::kOk);
    return reports;
  }

  testing_support::ScopedTempDir dir_;
  std::unique_ptr<CrashReportDatabase> database_;
  const std::map<std::string, std::string> annotations_ = {{"prod", "harrowind"}, {"ver", "24.0"}};
  std::vector<std::wstring> attachments_;
};

TEST_F(CrashReportExceptionHandlerTest, CrashBecomesAPendingReportWithItsAttachments) {
  const int32_t successes = HistogramCount("Skorrel.ExceptionCaptureResult", 0);
  const int32_t started = HistogramCount("Skorrel.ExceptionEncountered", 0);
  const int32_t finished = HistogramCount("Skorrel.ExceptionEncountered", 1);
  const base::metrics::Histogram* codes = nullptr;

  CrashReportExceptionHandler handler(database_.get(), nullptr, &annotations_, &attachments_, nullptr);
  LogCaptureForTesting log;
  test::CrashTargetServer server(&handler);
  ASSERT_EQ(server.RunClient(L"crash"), std::optional<DWORD>(EXCEPTION_ACCESS_VIOLATION));

  const std::vector<Report> reports = PendingReports();
  ASSERT_EQ(reports.size(), 1u);
  const test::Dump dump(testing_support::ReadFileToString(reports[0].file_path.value()));
  EXPECT_EQ(dump.Header().Signature, kMinidumpSignature);
  const auto exception = dump.At<MinidumpExceptionStream>(dump.Stream(kMinidumpStreamTypeException).Rva);
  EXPECT_EQ(exception.ExceptionRecord.ExceptionCode, static_cast<uint32_t>(EXCEPTION_ACCESS_VIOLATION));
  EXPECT_EQ(exception.ThreadId, server.Dec("main_thread"));
  EXPECT_EQ(dump.At<uint32_t>(dump.Stream(kMinidumpStreamTypeThreadList).Rva), 3u);

  // The report's identity and the handler's annotations, and the client's own annotations with
  // its executable, the first module.
  const MinidumpLocationDescriptor info_location = dump.Stream(kMinidumpStreamTypeSkorrelInfo);
  ASSERT_EQ(info_location.DataSize, sizeof(MinidumpSkorrelInfo));
  const auto info = dump.At<MinidumpSkorrelInfo>(info_location.Rva);
  EXPECT_EQ(info.report_id, reports[0].uuid);
  UUID client_id;
  ASSERT_TRUE(database_->SettingsFile()->GetClientID(&client_id));
  EXPECT_NE(client_id, UUID());
  EXPECT_EQ(info.client_id, client_id);
  EXPECT_EQ(dump.Dictionary(info.simple_annotations), annotations_);
  ASSERT_NE(info.module_list.DataSize, 0u);
  const auto link = dump.At<MinidumpModuleSkorrelInfoLink>(info.module_list.Rva + 4);
  EXPECT_EQ(link.minidump_module_list_index, 0u);
  const auto module_info = dump.At<MinidumpModuleSkorrelInfo>(link.location.Rva);
  EXPECT_EQ(dump.Dictionary(module_info.simple_annotations).at("crash-key"), "crash value");

  // The attachments that could be copied, under their base names; the missing one, the second
  // of one base name and the one with a refused name are skipped.
  std::map<std::string, std::string> attached;
  const std::wstring attachments_dir = dir_.Append(L"db\\attachments\\" + reports[0].uuid.ToWideString());
  WIN32_FIND_DATAW data;
  const HANDLE find = ::FindFirstFileW((attachments_dir + L"\\*").c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  do {
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    attached[base::WideToUTF8(data.cFileName)] =
        testing_support::ReadFileToString(attachments_dir + L"\\" + data.cFileName);
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
  EXPECT_EQ(attached, (std::map<std::string, std::string>{{"first.txt", "first attachment"},
                                                          {"second.log", std::string(10000, 'x')}}));
  EXPECT_EQ(log.Count("couldn't be opened, skipping"), 1u);
  EXPECT_EQ(log.Count("attachment first.txt couldn't be created, skipping"), 1u);
  EXPECT_EQ(log.Count("attachment bad name!.txt couldn't be created, skipping"), 1u);

  EXPECT_EQ(HistogramCount("Skorrel.ExceptionCaptureResult", 0), successes + 1);
  EXPECT_EQ(HistogramCount("Skorrel.ExceptionEncountered", 0), started + 1);
  EXPECT_EQ(HistogramCount("Skorrel.ExceptionEncountered", 1), finished + 1);
  codes = base::metrics::HistogramRegistry::Get()->Find("Skorrel.ExceptionCode.Win");
  ASSERT_NE(codes, nullptr);
  EXPECT_GE(codes->CountFor(static_cast<int32_t>(EXCEPTION_ACCESS_VIOLATION)), 1);
}

TEST_F(CrashReportExceptionHandlerTest, ClientThatAsksForNoDumpEndsWithItsCodeAndNoReport) {
  const int32_t successes = HistogramCount("Skorrel.ExceptionCaptureResult", 0);
  CrashReportExceptionHandler handler(database_.get(), nullptr, &annotations_, &attachments_, nullptr);
  test::CrashTargetServer server(&handler);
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
  EXPECT_EQ(handler.HandleClientException(::GetCurrentProcess(), 0, 0),
            CrashReportExceptionHandler::kTerminationCodeSnapshotFailed);
  EXPECT_TRUE(PendingReports().empty());
}

}  // namespace
}  // namespace skorrel
