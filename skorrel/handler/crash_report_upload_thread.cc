/*
 * Uploads crash reports from the database to a collection server on a PeriodicWorker thread.
 * ReportPending queues a report's UUID and wakes the worker. Each round (DoWork) first takes the
 * queued reports, then, when pending reports are watched, the database's pending list, passing
 * over reports already taken in that round. Each report is either held back and skipped with a
 * reason, or checked out, packed as a multipart form, sent, and recorded as complete or skipped.
 * The form holds the minidump's fields, the attachments and the minidump itself. Stop and the
 * sending path share transport_lock_, so Stop can cancel the request in flight and no new one
 * starts after it.
 */
#include "skorrel/handler/crash_report_upload_thread.h"

#include <ctime>
#include <set>

#include "absl/strings/str_format.h"
#include "base/logging.h"
#include "skorrel/client/settings.h"
#include "skorrel/snapshot/minidump/minidump_to_upload_parameters.h"
#include "skorrel/snapshot/minidump/process_snapshot_minidump.h"
#include "skorrel/util/net/http_transport.h"
#include "skorrel/util/net/multipart_form_builder.h"

namespace skorrel {
namespace {

// Form name of the minidump file part; a minidump field with this name is dropped from the form so
// it cannot clash with the file part.
constexpr char kMinidumpKey[] = "upload_file_minidump";

}  // namespace

std::string URLEncode(const std::string& text) {
  std::string encoded;
  for (const char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~';
    if (keep) {
      encoded += c;
    } else {
      // The cast keeps bytes above 0x7F from sign-extending, so each byte gives exactly two
      // uppercase hex digits: a space gives %20 and byte 0xC3 gives %C3.
      encoded += absl::StrFormat("%%%02X", static_cast<unsigned char>(c));
    }
  }
  return encoded;
}

std::string UploadURL(const std::string& url, const std::map<std::string, std::string>& parameters) {
  // Fixed order and renaming of the pairs taken from the minidump's fields; a key missing from
  // `parameters` is left out, and keys not listed here are never added.
  static constexpr std::pair<const char*, const char*> kPairs[] = {
      {"prod", "product"}, {"ver", "version"}, {"guid", "guid"}};
  std::string result = url;
  for (const auto& [parameter, name] : kPairs) {
    const auto it = parameters.find(parameter);
    if (it == parameters.end()) continue;
    // The first pair starts the query with '?' unless `url` already has one; after that the result
    // holds a '?', so later pairs use '&'. For example, ".../submit" with prod H and ver 2 gives
    // ".../submit?product=H&version=2".
    result += absl::StrFormat("%c%s=%s", result.find('?') == std::string::npos ? '?' : '&', name,
                              URLEncode(it->second));
  }
  return result;
}

CrashReportUploadThread::CrashReportUploadThread(CrashReportDatabase* database, const std::string& url,
                                                 const UploadOptions& options)
    : database_(database),
      url_(url),
      options_(options),
      now_([] { return static_cast<int64_t>(std::time(nullptr)); }),
      worker_(this, options.watch_pending_reports ? 900 : PeriodicWorker::kInfinite) {}

CrashReportUploadThread::~CrashReportUploadThread() = default;

void CrashReportUploadThread::Start() {
  // When watching, the first round starts at once to pick up reports left pending earlier;
  // otherwise only announced reports wake the worker.
  worker_.Start(options_.watch_pending_reports ? 0 : PeriodicWorker::kInfinite);
}

void CrashReportUploadThread::Stop() {
  {
    std::lock_guard<std::mutex> lock(transport_lock_);
    // Set under the lock UploadReport uses to publish its transport, so a request either was
    // registered before this point and is cancelled here, or sees stopping_ and never starts.
    stopping_ = true;
    if (transport_) transport_->Cancel();
  }
  // Joined outside transport_lock_: the worker thread takes that lock after Send returns, so
  // joining while holding it would leave both threads waiting.
  worker_.Stop();
}

void CrashReportUploadThread::ReportPending(const UUID& report_uuid) {
  {
    std::lock_guard<std::mutex> lock(queue_lock_);
    known_pending_.push_back(report_uuid);
  }
  // Before Start the UUID only waits in the queue, and the first round takes it.
  if (worker_.is_running()) worker_.DoWorkNow();
}

void CrashReportUploadThread::DoWork(const PeriodicWorker*) {
  ProcessPendingReports();
  if (round_observer_) round_observer_();
}

void CrashReportUploadThread::ProcessPendingReports() {
  std::vector<UUID> announced;
  {
    std::lock_guard<std::mutex> lock(queue_lock_);
    // Swapping out the queue lets uploads run without queue_lock_ held; UUIDs announced during the
    // round wait for the next one.
    announced.swap(known_pending_);
  }

  for (const UUID& uuid : announced) {
    Report report;
    if (database_->FindReport(uuid, &report) != DatabaseStatus::kOk) continue;
    ProcessPendingReport(report);
    // Stop ends the round between reports rather than after the whole list.
    if (!worker_.is_running()) return;
  }

  if (!options_.watch_pending_reports) return;
  std::vector<Report> pending;
  if (database_->ListPendingReports(&pending) != DatabaseStatus::kOk) return;
  // Reports announced in this round are not taken again from the list, even when they are still
  // pending because their skip could not be written.
  const std::set<UUID> taken(announced.begin(), announced.end());
  for (const Report& report : pending) {
    if (!worker_.is_running()) return;
    if (taken.count(report.uuid)) continue;
    ProcessPendingReport(report);
  }
}

std::optional<SkipReason> CrashReportUploadThread::ReasonToHoldBack() {
  Settings* settings = database_->SettingsFile();
  bool uploads_enabled;
  // A missing settings file, an unreadable flag and a false flag all count as uploads disabled,
  // and consent is checked before the rate limit.
  if (!settings || !settings->GetUploadsEnabled(&uploads_enabled) || !uploads_enabled) {
    return SkipReason::kUploadsDisabled;
  }
  if (!options_.rate_limit) return std::nullopt;

  int64_t last_attempt;
  // Without a readable time the upload goes ahead: a damaged settings file must not stop uploads.
  if (!settings->GetLastUploadAttemptTime(&last_attempt)) return std::nullopt;
  const int64_t now = now_();
  if (now >= last_attempt) {
    // Example: a last attempt 600 s ago is under kThrottleSeconds (3600) and throttles; one 7200 s
    // ago lets the upload go ahead.
    if (now - last_attempt < kThrottleSeconds) return SkipReason::kThrottled;
  } else if (last_attempt - now < kClockSkewSeconds) {
    // The last attempt lies in the future by less than a day: the clock may have been set back
    // to upload more often. A clock more than a day behind is trusted.
    return SkipReason::kUnexpectedTime;
  }
  return std::nullopt;
}

void CrashReportUploadThread::ProcessPendingReport(const Report& report) {
  {
    // A round asked for before Stop still runs, but sends nothing once stopping.
    std::lock_guard<std::mutex> lock(transport_lock_);
    if (stopping_) return;
  }
  // An explicit request bypasses the consent, rate-limit and clock checks.
  if (!report.upload_explicitly_requested) {
    if (const std::optional<SkipReason> reason = ReasonToHoldBack()) {
      database_->SkipUpload(report.uuid, *reason);
      return;
    }
  }

  std::unique_ptr<const CrashReportDatabase::ReportUpload> upload;
  switch (database_->CheckOutForUpload(report.uuid, &upload, /*report_metrics=*/true)) {
    case DatabaseStatus::kOk:
      break;
    // File-system and database errors complete the report as skipped with kDatabaseError.
    case DatabaseStatus::kFileSystemError:
    case DatabaseStatus::kDatabaseError:
      database_->SkipUpload(report.uuid, SkipReason::kDatabaseError);
      return;
    default:
      // Gone, or another uploader holds it.
      return;
  }

  std::string response_body;
  switch (UploadReport(upload.get(), &response_body)) {
    case UploadResult::kSuccess: {
      // The check-out passes to the database together with the server's answer.
      const DatabaseStatus recorded = database_->RecordUploadComplete(std::move(upload), response_body);
      // The database keeps the upload from being sent again even so; this is for the log.
      if (recorded != DatabaseStatus::kOk) {
        LOG(ERROR) << "report " << report.uuid.ToString() << " was sent, but recording that failed: "
                   << DatabaseStatusName(recorded);
      }
      return;
    }
    case UploadResult::kStopped:
      // Not the report's fault: it stays pending, for the next handler to send.
      upload.reset();
      return;
    case UploadResult::kPrepareFailed:
      upload.reset();  // records the failed attempt
      database_->SkipUpload(report.uuid, SkipReason::kPrepareFailed);
      return;
    case UploadResult::kUploadFailed:
      // As in the branch above, the check-out is given back before SkipUpload acts on the same
      // report.
      upload.reset();
      database_->SkipUpload(report.uuid, SkipReason::kUploadFailed);
      return;
  }
}

CrashReportUploadThread::UploadResult CrashReportUploadThread::UploadReport(
    const CrashReportDatabase::ReportUpload* report, std::string* response_body) {
  FileReader* reader = report->Reader();
  // The reader's offset is remembered because reading the minidump moves it.
  const int64_t start = reader->Seek(0, FileSeekWhence::kCurrent);
  if (start < 0) return UploadResult::kPrepareFailed;

  std::map<std::string, std::string> parameters;
  {
    ProcessSnapshotMinidump minidump;
    // A minidump that cannot be read is still sent, without fields.
    if (minidump.Initialize(reader)) parameters = UploadParametersFromMinidump(&minidump);
  }
  // The snapshot is destroyed by now; rewinding to `start` lets the form send the whole minidump,
  // and a seek that lands elsewhere fails the preparation.
  if (reader->Seek(start, FileSeekWhence::kBegin) != start) return UploadResult::kPrepareFailed;

  MultipartFormBuilder form;
  form.EnableGzip(options_.upload_gzip);
  for (const auto& [key, value] : parameters) {
    if (key == kMinidumpKey) {
      LOG(WARNING) << "reserved key " << key << ", discarding value " << value;
      continue;
    }
    form.AddField(key, value);
  }
  for (const auto& [name, attachment] : report->GetAttachments()) {
    // Each attachment uses its name as both form name and file name.
    form.AddFile(name, name, attachment, "application/octet-stream");
  }
  form.AddFile(kMinidumpKey, report->uuid.ToString() + ".dmp", reader, "application/octet-stream");

  HttpHeaders headers;
  form.FillHeaders(&headers);
  std::unique_ptr<HttpTransport> transport = HttpTransport::Create();
  for (const auto& [name, value] : headers) transport->AddHeader(name, value);
  transport->SetBody(form.TakeBody());
  transport->SetTimeLimit(time_limit_);
  transport->SetExchangeTimeLimit(exchange_time_limit_);
  // An answer longer than a report id fails the send.
  transport->SetResponseSizeLimit(kMaxReportIdLength);
  transport->SetAddress(options_.identify_client_via_url ? UploadURL(url_, parameters) : url_);
  {
    std::lock_guard<std::mutex> lock(transport_lock_);
    // Stop already ran: nothing is sent and the report stays pending.
    if (stopping_) return UploadResult::kStopped;
    transport_ = transport.get();
  }
  // Send runs without the lock, so Stop can take it and cancel this transport meanwhile.
  const bool sent = transport->Send(response_body);
  std::lock_guard<std::mutex> lock(transport_lock_);
  // Cleared before `transport` is destroyed on return, so Stop never cancels a transport that no
  // longer exists.
  transport_ = nullptr;
  // A failure after Stop counts as cut off rather than as the report's failure; a send that
  // completed despite Stop still counts as success.
  if (stopping_ && !sent) return UploadResult::kStopped;
  return sent ? UploadResult::kSuccess : UploadResult::kUploadFailed;
}

}  // namespace skorrel
