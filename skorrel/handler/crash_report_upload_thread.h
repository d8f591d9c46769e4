#ifndef SKORREL_HANDLER_CRASH_REPORT_UPLOAD_THREAD_H_
#define SKORREL_HANDLER_CRASH_REPORT_UPLOAD_THREAD_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "skorrel/client/crash_report_database.h"
#include "skorrel/util/periodic_worker.h"
#include "skorrel/util/uuid.h"

namespace skorrel {

class HttpTransport;

// Sends pending reports to the collection server, each at most once: after an attempt or a skip
// the report is completed. Reports come from the capture pipeline (ReportPending) and, when
// pending reports are watched, from the database every 15 minutes.
class CrashReportUploadThread final : public PeriodicWorker::Delegate {
 public:
  struct UploadOptions {
    bool identify_client_via_url = true;
    bool rate_limit = true;
    bool upload_gzip = true;
    bool watch_pending_reports = true;
  };

  // Rate limit and clock rules.
  static constexpr int64_t kThrottleSeconds = 3600;
  static constexpr int64_t kClockSkewSeconds = 86400;
  // Each step of a request may take this long, and the whole request this long.
  static constexpr double kTimeLimitSeconds = 60;
  static constexpr double kExchangeTimeLimitSeconds = 600;
  // The server's answer is kept as the report's id, in the metadata every database operation
  // reads: a longer answer fails the attempt.
  static constexpr size_t kMaxReportIdLength = 1024;

  // `database` must outlive the thread.
  CrashReportUploadThread(CrashReportDatabase* database, const std::string& url, const UploadOptions& options);
  CrashReportUploadThread(const CrashReportUploadThread&) = delete;
  CrashReportUploadThread& operator=(const CrashReportUploadThread&) = delete;
  ~CrashReportUploadThread() override;

  void Start();
  // A request in progress is cut off (its report stays pending, with the attempt counted) and
  // no other begins; returns once the thread has ended.
  void Stop();
  // A new report was committed; it is sent at once if the thread runs.
  void ReportPending(const UUID& report_uuid);

  // Called on the thread after each round. Set before Start.
  void SetRoundObserver(std::function<void()> observer) { round_observer_ = std::move(observer); }
  // Tests replace the clock (seconds since 1970) and the request's time limit. Set before Start.
  void SetClockForTesting(std::function<int64_t()> now) { now_ = std::move(now); }
  void SetTimeLimitForTesting(double seconds) { time_limit_ = seconds; }
  void SetExchangeTimeLimitForTesting(double seconds) { exchange_time_limit_ = seconds; }

 private:
  enum class UploadResult { kSuccess, kPrepareFailed, kUploadFailed, kStopped };

  void DoWork(const PeriodicWorker* worker) override;
  void ProcessPendingReports();
  void ProcessPendingReport(const Report& report);
  // The answer of the server in `response_body` on success.
  UploadResult UploadReport(const CrashReportDatabase::ReportUpload* report, std::string* response_body);
  // The skip reason when the report may not be sent now.
  std::optional<SkipReason> ReasonToHoldBack();

  CrashReportDatabase* database_;
  std::string url_;
  UploadOptions options_;
  std::mutex queue_lock_;
  std::vector<UUID> known_pending_;
  std::function<void()> round_observer_;
  std::function<int64_t()> now_;
  double time_limit_ = kTimeLimitSeconds;
  double exchange_time_limit_ = kExchangeTimeLimitSeconds;
  // The request being sent, for Stop to cut off; once stopping, no new request starts.
  std::mutex transport_lock_;
  HttpTransport* transport_ = nullptr;
  bool stopping_ = false;
  PeriodicWorker worker_;
};

// The URL with the client's identifying pairs appended ("prod" as "product", "ver" as "version",
// "guid"), each value URL-encoded.
std::string UploadURL(const std::string& url, const std::map<std::string, std::string>& parameters);

// Letters, digits and "-_.~" stay; every other byte becomes %XX.
std::string URLEncode(const std::string& text);

}  // namespace skorrel

#endif  // SKORREL_HANDLER_CRASH_REPORT_UPLOAD_THREAD_H_
