#ifndef SKORREL_CLIENT_PRUNE_CRASH_REPORTS_H_
#define SKORREL_CLIENT_PRUNE_CRASH_REPORTS_H_

#include <cstdint>
#include <memory>

#include "skorrel/client/crash_report_database.h"

namespace skorrel {

// Decides, report by report, what a pruning pass deletes. Reports are offered newest first.
class PruneRule {
 public:
  virtual ~PruneRule() = default;
  // May update the rule's running state.
  virtual bool ShouldPrune(const Report& report) = 0;
  // Clears the running state after a pass.
  virtual void Reset() = 0;
};

// Prunes reports created before a fixed cut-off.
class AgeRule : public PruneRule {
 public:
  explicit AgeRule(int64_t cutoff_time) : cutoff_time_(cutoff_time) {}
  bool ShouldPrune(const Report& report) override { return report.creation_time < cutoff_time_; }
  void Reset() override {}
  int64_t cutoff_time() const { return cutoff_time_; }

 private:
  const int64_t cutoff_time_;
};

// Keeps reports until their sizes, summed in whole KiB, exceed the limit; prunes everything after.
class SizeRule : public PruneRule {
 public:
  explicit SizeRule(uint64_t limit_kib) : limit_kib_(limit_kib) {}
  bool ShouldPrune(const Report& report) override;
  void Reset() override { total_kib_ = 0; }

 private:
  const uint64_t limit_kib_;
  uint64_t total_kib_ = 0;
};

// Combines two rules. The right rule is asked only when the left cannot decide alone (false for
// OR, true for AND), so a rule with running state sees only the reports it is asked about.
class EitherRule : public PruneRule {
 public:
  enum class Operator { kOr, kAnd };
  EitherRule(Operator op, std::unique_ptr<PruneRule> left, std::unique_ptr<PruneRule> right)
      : op_(op), left_(std::move(left)), right_(std::move(right)) {}
  bool ShouldPrune(const Report& report) override;
  void Reset() override;

 private:
  const Operator op_;
  std::unique_ptr<PruneRule> left_;
  std::unique_ptr<PruneRule> right_;
};

// At most 128 MiB of the newest reports, none older than a year before `now`.
std::unique_ptr<PruneRule> MakeDefaultPruneRule(int64_t now);
std::unique_ptr<PruneRule> MakeDefaultPruneRule();

// Deletes the pending and completed reports `rule` selects; returns how many were deleted.
size_t PruneCrashReportDatabase(CrashReportDatabase* database, PruneRule* rule);

}  // namespace skorrel

#endif  // SKORREL_CLIENT_PRUNE_CRASH_REPORTS_H_
