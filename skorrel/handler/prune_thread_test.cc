/*
 * Tests PruneThread against a real Windows database that holds one finished report and one
 * minidump file no record claims, dated four days back. A round forced with DoWorkNow must remove
 * that file, and the rule decides whether the record stays. Stopping inside the ten-minute initial
 * delay must leave both untouched.
 */
#include "skorrel/handler/prune_thread.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <ctime>
#include <limits>

#include "skorrel/client/crash_report_database_win.h"
#include "testing/temp_dir.h"
#include "testing/test_process.h"

namespace skorrel {
namespace {

class PruneThreadTest : public testing::Test {
 protected:
  void SetUp() override {
    database_ = CrashReportDatabaseWin::Open(base::FilePath(temp_.Append(L"db")), true);
    ASSERT_TRUE(database_);
    std::unique_ptr<CrashReportDatabase::ReportWriter> writer;
    ASSERT_EQ(database_->PrepareNewCrashReport(&writer), DatabaseStatus::kOk);
    ASSERT_EQ(database_->FinishedWritingCrashReport(std::move(writer), &report_), DatabaseStatus::kOk);

    // A minidump no record claims, four days old: older than the sweep's three days.
    ASSERT_TRUE(orphan_.InitializeWithNew());
    // The orphan is named like a report's dump under db\reports, but its fresh UUID belongs to no
    // record.
    orphan_path_ = temp_.Append(L"db\\reports\\" + orphan_.ToWideString() + L".dmp");
    ASSERT_TRUE(testing_support::WriteStringToFile(orphan_path_, "orphan"));
    base::win::ScopedHandle file(::CreateFileW(orphan_path_.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                               OPEN_EXISTING, 0, nullptr));
    // The last-write time goes back 4 × 86400 = 345600 seconds, past the 259200-second sweep
    // lifetime, so one sweep is enough to remove the file.
    const FILETIME old = UnixSecondsToFileTime(static_cast<int64_t>(std::time(nullptr)) - 4 * 86400);
    ASSERT_TRUE(::SetFileTime(file.get(), nullptr, nullptr, &old));
  }

  // A failed listing fails the test through EXPECT, yet the vector's size is still returned.
  size_t RecordCount() {
    std::vector<ReportRecord> records;
    EXPECT_EQ(database_->ListAllReports(&records), DatabaseStatus::kOk);
    return records.size();
  }

  testing_support::ScopedTempDir temp_;
  std::unique_ptr<CrashReportDatabaseWin> database_;
  UUID report_;
  UUID orphan_;
  std::wstring orphan_path_;
};

TEST_F(PruneThreadTest, ARoundSweepsAndThenPrunesByTheRule) {
  PruneThread thread(database_.get(), std::make_unique<AgeRule>(std::numeric_limits<int64_t>::max()));
  thread.Start();
  thread.DoWorkNow();
  thread.Stop();  // the round asked for runs before the thread ends
  EXPECT_FALSE(PathExists(base::FilePath(orphan_path_)));
  EXPECT_EQ(RecordCount(), 0u);
}

// Stop comes long before the 600-second initial delay ends, so no round runs and both the orphan
// file and the record remain.
TEST_F(PruneThreadTest, NothingHappensDuringTheInitialDelay) {
  PruneThread thread(database_.get(), std::make_unique<AgeRule>(std::numeric_limits<int64_t>::max()));
  thread.Start();
  thread.Stop();
  EXPECT_TRUE(PathExists(base::FilePath(orphan_path_)));
  EXPECT_EQ(RecordCount(), 1u);
}

// The default rule keeps the fresh, small report, so the only change the round can make is the
// sweep removing the orphan file.
TEST_F(PruneThreadTest, TheDefaultRuleKeepsARecentSmallReport) {
  PruneThread thread(database_.get(), MakeDefaultPruneRule());
  thread.Start();
  thread.DoWorkNow();
  thread.Stop();
  EXPECT_FALSE(PathExists(base::FilePath(orphan_path_)));
  EXPECT_EQ(RecordCount(), 1u);
}

}  // namespace
}  // namespace skorrel
