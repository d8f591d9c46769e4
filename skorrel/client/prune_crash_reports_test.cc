/*
 * Tests the prune rules with hand-built reports, and tests PruneCrashReportDatabase with
 * ListingDatabase. ListingDatabase is a fake that serves fixed pending and completed lists and
 * records every removal, identified by the tag that MakeReport puts in the UUID's last byte.
 * ScriptedRule counts questions and resets, which checks EitherRule's short-circuit and the pass's
 * final Reset. The last test runs against a real CrashReportDatabaseWin in a temporary directory.
 */
#include "skorrel/client/prune_crash_reports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "skorrel/client/crash_report_database_win.h"
#include "testing/temp_dir.h"

namespace skorrel {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// The tag is the only UUID byte set, so reports with different tags are distinct and can be named
// in removal lists.
Report MakeReport(int64_t creation_time, uint64_t total_size, uint8_t tag = 0) {
  Report report;
  report.creation_time = creation_time;
  report.total_size = total_size;
  report.uuid.data_4[7] = tag;
  return report;
}

TEST(PruneRuleTest, SizeRuleKeepsTheNewestUpToTheLimitInWholeKiB) {
  SizeRule rule(128 * 1024);
  // 60 MiB is 61440 KiB; two reports make 122880, still within 131072.
  EXPECT_FALSE(rule.ShouldPrune(MakeReport(3, 60 * kMiB)));
  EXPECT_FALSE(rule.ShouldPrune(MakeReport(2, 60 * kMiB)));
  // The third report brings the total to 184320 KiB, which is over the limit.
  EXPECT_TRUE(rule.ShouldPrune(MakeReport(1, 60 * kMiB)));
  rule.Reset();
  // After Reset the total starts from zero again.
  EXPECT_FALSE(rule.ShouldPrune(MakeReport(1, 60 * kMiB)));

  // Sizes round up: two 1-byte reports are 2 KiB, over a 1 KiB limit.
  SizeRule tiny(1);
  EXPECT_FALSE(tiny.ShouldPrune(MakeReport(0, 1)));
  EXPECT_TRUE(tiny.ShouldPrune(MakeReport(0, 1)));
  SizeRule exact(2);
  // 1024 bytes is exactly 1 KiB, so two such reports reach the limit of 2 without exceeding it.
  EXPECT_FALSE(exact.ShouldPrune(MakeReport(0, 1024)));
  EXPECT_FALSE(exact.ShouldPrune(MakeReport(0, 1024)));
  // 1025 bytes rounds up to 2 KiB, bringing the total to 4.
  EXPECT_TRUE(exact.ShouldPrune(MakeReport(0, 1025)));
}

TEST(PruneRuleTest, AgeRuleKeepsTheCutOffItself) {
  AgeRule rule(1000000);
  // The comparison is strict, so a report created exactly at the cutoff is kept.
  EXPECT_FALSE(rule.ShouldPrune(MakeReport(1000000, 0)));
  EXPECT_TRUE(rule.ShouldPrune(MakeReport(999999, 0)));
  EXPECT_FALSE(rule.ShouldPrune(MakeReport(2000000, 0)));
}

// Answers from a script and counts the questions.
class ScriptedRule : public PruneRule {
 public:
  explicit ScriptedRule(bool answer, int* asked, int* resets) : answer_(answer), asked_(asked), resets_(resets) {}
  bool ShouldPrune(const Report&) override {
    ++*asked_;
    return answer_;
  }
  void Reset() override { ++*resets_; }

 private:
  bool answer_;
  int* asked_;
  int* resets_;
};

TEST(PruneRuleTest, EitherRuleAsksTheRightRuleOnlyWhenTheLeftCannotDecide) {
  struct Case {
    EitherRule::Operator op;
    bool left;
    bool right;
    bool result;
    int right_asked;
  } cases[] = {
      {EitherRule::Operator::kOr, true, false, true, 0},    {EitherRule::Operator::kOr, false, true, true, 1},
      {EitherRule::Operator::kOr, false, false, false, 1},  {EitherRule::Operator::kAnd, false, true, false, 0},
      {EitherRule::Operator::kAnd, true, true, true, 1},    {EitherRule::Operator::kAnd, true, false, false, 1},
  };
  // For each case the left rule is asked once, and the right rule only when the left answer does
  // not settle the operator.
  for (const Case& c : cases) {
    int left_asked = 0, right_asked = 0, left_resets = 0, right_resets = 0;
    EitherRule rule(c.op, std::make_unique<ScriptedRule>(c.left, &left_asked, &left_resets),
                    std::make_unique<ScriptedRule>(c.right, &right_asked, &right_resets));
    EXPECT_EQ(rule.ShouldPrune(Report()), c.result);
    EXPECT_EQ(left_asked, 1);
    EXPECT_EQ(right_asked, c.right_asked);
    rule.Reset();
    // Reset reaches both children even when the right rule was never asked.
    EXPECT_EQ(left_resets, 1);
    EXPECT_EQ(right_resets, 1);
  }
}

TEST(PruneRuleTest, DefaultRuleIsAYearRoundedToADayOr128MiB) {
  const int64_t now = 1797190573;
  // Recomputes the cutoff with the same formula; any now would do.
  const int64_t cutoff = ((now - 31536000) / 86400) * 86400;
  ASSERT_EQ(cutoff % 86400, 0);
  auto rule = MakeDefaultPruneRule(now);
  // SizeRule counts 1 KiB and does not decide, so AgeRule is asked and keeps a report exactly at
  // the cutoff.
  EXPECT_FALSE(rule->ShouldPrune(MakeReport(cutoff, 1)));
  // The size total is now 2 KiB, so the one-second-older time decides through AgeRule.
  EXPECT_TRUE(rule->ShouldPrune(MakeReport(cutoff - 1, 1)));
  rule->Reset();
  // 128 MiB is exactly 131072 KiB, equal to the limit, so it is not over.
  EXPECT_FALSE(rule->ShouldPrune(MakeReport(now, 128 * kMiB)));
  // One more KiB makes 131073, so SizeRule decides alone.
  EXPECT_TRUE(rule->ShouldPrune(MakeReport(now, 1)));
}

// A database that only lists and removes, for checking the order and the bookkeeping of a pass.
class ListingDatabase : public CrashReportDatabase {
 public:
  Settings* SettingsFile() override { return nullptr; }
  DatabaseStatus PrepareNewCrashReport(std::unique_ptr<ReportWriter>*) override { return DatabaseStatus::kDatabaseError; }
  DatabaseStatus FinishedWritingCrashReport(std::unique_ptr<ReportWriter>, UUID*) override {
    return DatabaseStatus::kDatabaseError;
  }
  DatabaseStatus FindReport(const UUID&, Report*) override { return DatabaseStatus::kDatabaseError; }
  DatabaseStatus ListPendingReports(std::vector<Report>* reports) override {
    *reports = pending;
    return pending_status;
  }
  DatabaseStatus ListCompletedReports(std::vector<Report>* reports) override {
    *reports = completed;
    return completed_status;
  }
  DatabaseStatus CheckOutForUpload(const UUID&, std::unique_ptr<const ReportUpload>*, bool) override {
    return DatabaseStatus::kDatabaseError;
  }
  DatabaseStatus SkipUpload(const UUID&, SkipReason) override { return DatabaseStatus::kDatabaseError; }
  DatabaseStatus RemoveReport(const UUID& uuid) override {
    removed.push_back(uuid.data_4[7]);
    return refuse.count(uuid.data_4[7]) ? DatabaseStatus::kFileSystemError : DatabaseStatus::kOk;
  }
  DatabaseStatus MarkForUpload(const UUID&) override { return DatabaseStatus::kDatabaseError; }
  int SweepDatabase(int64_t) override { return 0; }
  base::FilePath Directory() override { return base::FilePath(); }
  DatabaseStatus RecordAttempt(const ReportUpload*, bool, const std::string&) override {
    return DatabaseStatus::kDatabaseError;
  }

  std::vector<Report> pending, completed;
  DatabaseStatus pending_status = DatabaseStatus::kOk;
  DatabaseStatus completed_status = DatabaseStatus::kOk;
  std::set<uint8_t> refuse;
  std::vector<uint8_t> removed;
};

TEST(PruneCrashReportDatabaseTest, SizeIsCountedNewestFirstAcrossPendingAndCompleted) {
  ListingDatabase database;
  // Tags name the reports; creation times interleave the two lists.
  database.pending = {MakeReport(10, 60 * kMiB, 1), MakeReport(30, 60 * kMiB, 3)};
  database.completed = {MakeReport(20, 60 * kMiB, 2), MakeReport(40, 60 * kMiB, 4)};
  SizeRule rule(128 * 1024);
  // Sorted newest first the order is 4, 3, 2, 1; reports 4 and 3 fit in 122880 KiB, and reports 2
  // and 1 exceed the limit.
  EXPECT_EQ(PruneCrashReportDatabase(&database, &rule), 2u);
  EXPECT_EQ(database.removed, (std::vector<uint8_t>{2, 1}));
  // The rule was reset: a second pass over the same reports decides the same way.
  database.removed.clear();
  // Without the Reset from the first pass the total would already be over the limit, and all four
  // reports would be removed.
  EXPECT_EQ(PruneCrashReportDatabase(&database, &rule), 2u);
  EXPECT_EQ(database.removed, (std::vector<uint8_t>{2, 1}));
}

TEST(PruneCrashReportDatabaseTest, FailedRemovalsAreNotCountedAndThePassGoesOn) {
  ListingDatabase database;
  database.pending = {MakeReport(1, 0, 1), MakeReport(2, 0, 2), MakeReport(3, 0, 3)};
  database.refuse = {2};
  AgeRule rule(100);
  EXPECT_EQ(PruneCrashReportDatabase(&database, &rule), 2u);
  // AgeRule(100) selects all three; report 2 is refused and not counted, yet report 1 is still
  // tried after it.
  EXPECT_EQ(database.removed, (std::vector<uint8_t>{3, 2, 1}));
}

TEST(PruneCrashReportDatabaseTest, AFailedListingDeletesNothing) {
  for (bool pending_fails : {true, false}) {
    ListingDatabase database;
    database.pending = {MakeReport(1, 0, 1)};
    database.completed = {MakeReport(1, 0, 2)};
    (pending_fails ? database.pending_status : database.completed_status) = DatabaseStatus::kDatabaseError;
    AgeRule rule(100);
    // Even when the pending list was read successfully, a failure of the other listing returns 0
    // before any rule is asked.
    EXPECT_EQ(PruneCrashReportDatabase(&database, &rule), 0u);
    EXPECT_TRUE(database.removed.empty());
  }
}

TEST(PruneCrashReportDatabaseTest, EmptyDatabaseDeletesNothingAndResetsTheRule) {
  ListingDatabase database;
  int asked = 0, resets = 0;
  ScriptedRule rule(true, &asked, &resets);
  EXPECT_EQ(PruneCrashReportDatabase(&database, &rule), 0u);
  // No question is asked, but Reset still runs once.
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(resets, 1);
}

TEST(PruneCrashReportDatabaseTest, ReportsCheckedOutForUploadAreNeverPruned) {
  testing_support::ScopedTempDir temp;
  auto database = CrashReportDatabaseWin::Open(base::FilePath(temp.Append(L"db")), true);
  ASSERT_TRUE(database);
  std::vector<UUID> uuids;
  for (int i = 0; i < 3; ++i) {
    std::unique_ptr<CrashReportDatabase::ReportWriter> writer;
    ASSERT_EQ(database->PrepareNewCrashReport(&writer), DatabaseStatus::kOk);
    uuids.emplace_back();
    ASSERT_EQ(database->FinishedWritingCrashReport(std::move(writer), &uuids.back()), DatabaseStatus::kOk);
  }
  // Report 1 has its upload skipped, and report 2 stays checked out while the pass runs.
  ASSERT_EQ(database->SkipUpload(uuids[1], SkipReason::kUploadsDisabled), DatabaseStatus::kOk);
  std::unique_ptr<const CrashReportDatabase::ReportUpload> upload;
  ASSERT_EQ(database->CheckOutForUpload(uuids[2], &upload, false), DatabaseStatus::kOk);

  // Every creation time is below the maximum int64_t, so the rule selects every report it is asked
  // about.
  AgeRule everything(std::numeric_limits<int64_t>::max());
  // Only two removals succeed, and the one report left is the checked-out one.
  EXPECT_EQ(PruneCrashReportDatabase(database.get(), &everything), 2u);
  std::vector<ReportRecord> left;
  ASSERT_EQ(database->ListAllReports(&left), DatabaseStatus::kOk);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].report.uuid, uuids[2]);
}

}  // namespace
}  // namespace skorrel
