/*
 * Implements the pruning rules and the pass that applies them. PruneCrashReportDatabase lists
 * pending and completed reports, sorts them newest first, asks the rule about each in that order
 * and removes those it selects, then resets the rule. SizeRule and EitherRule keep state across
 * those calls, so the order of the questions decides the outcome.
 */
#include "skorrel/client/prune_crash_reports.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include "base/logging.h"

namespace skorrel {

namespace {
constexpr uint64_t kDefaultSizeLimitKiB = 0x20000;
constexpr int64_t kOneYear = 31536000;
constexpr int64_t kOneDay = 86400;
}  // namespace

bool SizeRule::ShouldPrune(const Report& report) {
  // Each report rounds up to whole KiB: 1 byte counts as 1, 1024 as 1, 1025 as 2. The total never
  // shrinks within a pass, so once it exceeds the limit every later report is pruned too.
  total_kib_ += (report.total_size + 1023) / 1024;
  return total_kib_ > limit_kib_;
}

bool EitherRule::ShouldPrune(const Report& report) {
  const bool left = left_->ShouldPrune(report);
  if (op_ == Operator::kOr) return left || right_->ShouldPrune(report);
  return left && right_->ShouldPrune(report);
}

void EitherRule::Reset() {
  left_->Reset();
  right_->Reset();
}

std::unique_ptr<PruneRule> MakeDefaultPruneRule(int64_t now) {
  // A year before now, truncated to a whole day; for example, now - kOneYear = 100000 gives 86400.
  const int64_t cutoff = ((now - kOneYear) / kOneDay) * kOneDay;
  return std::make_unique<EitherRule>(EitherRule::Operator::kOr, std::make_unique<SizeRule>(kDefaultSizeLimitKiB),
                                      std::make_unique<AgeRule>(cutoff));
}

std::unique_ptr<PruneRule> MakeDefaultPruneRule() {
  return MakeDefaultPruneRule(static_cast<int64_t>(std::time(nullptr)));
}

size_t PruneCrashReportDatabase(CrashReportDatabase* database, PruneRule* rule) {
  std::vector<Report> reports;
  // If either listing fails, the function returns before deleting anything and without calling
  // Reset.
  if (database->ListPendingReports(&reports) != DatabaseStatus::kOk) {
    LOG(ERROR) << "PruneCrashReportDatabase: Failed to get pending reports";
    return 0;
  }
  std::vector<Report> completed;
  if (database->ListCompletedReports(&completed) != DatabaseStatus::kOk) {
    LOG(ERROR) << "PruneCrashReportDatabase: Failed to get completed reports";
    return 0;
  }
  reports.insert(reports.end(), completed.begin(), completed.end());
  std::sort(reports.begin(), reports.end(),
            [](const Report& a, const Report& b) { return a.creation_time > b.creation_time; });

  size_t removed = 0;
  for (const Report& report : reports) {
    if (!rule->ShouldPrune(report)) continue;
    // A failed removal is logged and not counted, and the pass moves on to the next report.
    if (database->RemoveReport(report.uuid) == DatabaseStatus::kOk) {
      ++removed;
    } else {
      LOG(ERROR) << "Database Pruning: Failed to remove report " << report.uuid.ToString();
    }
  }
  // Runs after every pass that listed successfully, even an empty one, so the next pass starts
  // from a zero total.
  rule->Reset();
  return removed;
}

}  // namespace skorrel
