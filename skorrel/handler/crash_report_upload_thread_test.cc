/*
 * Tests the URL helpers directly, then runs CrashReportUploadThread against a local upload
 * receiver that records each request under a unique key and answers as its request path asks: a
 * status, a delay, a dropped connection, or an answer of a given size, possibly trickled. The
 * fixture gives each test a fresh database with uploads enabled, plus helpers that add a report
 * with chosen annotations and a log attachment, run one announced round, look up a report, and
 * check whether it is completed. Skip counts come from the skip histogram, read before and after a
 * round. The last two tests start the real handler process with a crashing or exiting client to
 * cover capture, upload and shutdown end to end. Tests that need the receiver skip when it is
 * unavailable.
 */
#include "skorrel/handler/crash_report_upload_thread.h"

#include <windows.h>
#include <tlhelp32.h>

#include <ctime>

#include "base/metrics/histogram.h"
#include "base/strings/utf.h"
#include "base/win/scoped_handle.h"
#include "gtest/gtest.h"
#include "skorrel/client/crash_report_database_win.h"
#include "skorrel/client/settings.h"
#include "skorrel/minidump/minidump_file_writer.h"
#include "skorrel/snapshot/test/test_snapshots.h"
#include "skorrel/util/string_file.h"
#include "skorrel/util/random_bytes.h"
#include "testing/temp_dir.h"
#include "testing/test_process.h"
#include "testing/upload_receiver/upload_receiver.h"

namespace skorrel {
namespace {

using testing_support::UploadReceiver;

// Returns 0 while the histogram is not yet registered, so a count taken before the first skip of a
// run still works as a baseline.
int32_t HistogramCount(const char* name, int32_t value) {
  base::metrics::Histogram* histogram = base::metrics::HistogramRegistry::Get()->Find(name);
  return histogram ? histogram->CountFor(value) : 0;
}

int32_t Skipped(SkipReason reason) {
  // Counts are kept per reason, under the enum's integer value.
  return HistogramCount("Skorrel.CrashUpload.Skipped", static_cast<int32_t>(reason));
}

TEST(UploadURLTest, IdentifyingPairsAreAppendedEncoded) {
  // The "other" key is not one of the identifying pairs, so it never reaches the URL.
  const std::map<std::string, std::string> parameters = {
      {"prod", "Harrowind"}, {"ver", "1.2 beta/&x"}, {"guid", "0a1b"}, {"other", "left out"}};
  // Space, '/' and '&' in the version become %20, %2F and %26, so they cannot end the value early.
  EXPECT_EQ(UploadURL("https://c.example/submit", parameters),
            "https://c.example/submit?product=Harrowind&version=1.2%20beta%2F%26x&guid=0a1b");
  // The URL already has a query, so the pair starts with '&'.
  EXPECT_EQ(UploadURL("https://c.example/submit?key=1", {{"prod", "H"}}), "https://c.example/submit?key=1&product=H");
  EXPECT_EQ(UploadURL("https://c.example/submit", {{"ver", "2"}}), "https://c.example/submit?version=2");
  // Unreserved characters stay, '%' itself becomes %25, and the two bytes above 0x7F become %C3
  // and %A9.
  EXPECT_EQ(URLEncode("aZ09-_.~ %\xc3\xa9"), "aZ09-_.~%20%25%C3%A9");
}

class CrashReportUploadThreadTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!UploadReceiver::Available()) GTEST_SKIP() << "runs only beside the upload receiver";
    // Each test gets a new database under its own temporary directory.
    database_ = OpenCrashReportDatabase(base::FilePath(temp_.Append(L"db")), true);
    ASSERT_TRUE(database_);
    settings_ = database_->SettingsFile();
    ASSERT_TRUE(settings_->SetUploadsEnabled(true));
    // A key unique to this test keeps the receiver's counts apart from other tests and earlier
    // runs.
    key_ = UploadReceiver::UniqueKey("thread");
  }

  // A pending report whose minidump carries the process annotations `annotations`.
  UUID AddReport(const std::map<std::string, std::string>& annotations, std::string* minidump = nullptr) {
    test::TestProcessSnapshot snapshot;
    snapshot.annotations_ = annotations;
    // The client id becomes the "guid" field, and through it the guid pair in the URL.
    snapshot.client_id_.InitializeFromString("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
    MinidumpFileWriter writer;
    writer.InitializeFromSnapshot(&snapshot);
    StringFile bytes;
    EXPECT_TRUE(writer.WriteEverything(&bytes));
    if (minidump) *minidump = bytes.string();

    std::unique_ptr<CrashReportDatabase::ReportWriter> report;
    EXPECT_EQ(database_->PrepareNewCrashReport(&report), DatabaseStatus::kOk);
    EXPECT_TRUE(report->Writer()->Write(bytes.string().data(), bytes.string().size()));
    // Every report gets one attachment, "log.txt" holding "log!", to check that attachments travel
    // as files.
    FileWriter* attachment = report->CreateAttachment("log.txt");
    EXPECT_TRUE(attachment && attachment->Write("log!", 4));
    UUID uuid;
    EXPECT_EQ(database_->FinishedWritingCrashReport(std::move(report), &uuid), DatabaseStatus::kOk);
    return uuid;
  }

  // Starts a thread for `path` on the receiver, announces `announced`, waits for the round that
  // follows and stops the thread.
  void RunRound(const std::string& path, const std::vector<UUID>& announced,
                CrashReportUploadThread::UploadOptions options = {}, int64_t now = std::time(nullptr)) {
    // With watching off, Start schedules no round of its own, so the announcements alone cause the
    // single round awaited below.
    options.watch_pending_reports = false;  // rounds only when announced: one round here
    CrashReportUploadThread thread(database_.get(), UploadReceiver::Url(path), options);
    // An auto-reset event signalled by the observer after each round.
    base::win::ScopedHandle round(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    thread.SetRoundObserver([&] { ::SetEvent(round.get()); });
    // A fixed clock makes the rate-limit and clock checks depend only on the stored last attempt
    // time.
    thread.SetClockForTesting([now] { return now; });
    // A 2 s step limit makes a request to a server that does not answer fail quickly.
    thread.SetTimeLimitForTesting(2);
    thread.Start();
    for (const UUID& uuid : announced) thread.ReportPending(uuid);
    // Waits up to 60 s for the round to end before stopping the thread.
    ASSERT_EQ(::WaitForSingleObject(round.get(), 60000), WAIT_OBJECT_0);
    thread.Stop();
  }

  Report Find(const UUID& uuid) {
    Report report;
    // A lookup that fails marks the test failed but still returns an empty report.
    EXPECT_EQ(database_->FindReport(uuid, &report), DatabaseStatus::kOk);
    return report;
  }

  bool IsCompleted(const UUID& uuid) {
    std::vector<Report> completed;
    EXPECT_EQ(database_->ListCompletedReports(&completed), DatabaseStatus::kOk);
    // Completion is checked by scanning the completed list for the UUID.
    for (const Report& report : completed) {
      if (report.uuid == uuid) return true;
    }
    return false;
  }

  testing_support::ScopedTempDir temp_;
  std::unique_ptr<CrashReportDatabase> database_;
  Settings* settings_ = nullptr;
  std::string key_;
};

TEST_F(CrashReportUploadThreadTest, AnAnnouncedReportIsUploadedOnceWithItsFields) {
  std::string minidump;
  // The forged "upload_file_minidump" annotation must not become a field or replace the file part.
  const UUID uuid = AddReport({{"prod", "Harrowind"}, {"ver", "1.2.3"}, {"upload_file_minidump", "forged"}}, &minidump);
  // Announced twice in the same round, the report must still be sent only once.
  RunRound("/" + key_ + "/submit?key=abc", {uuid, uuid});

  ASSERT_EQ(UploadReceiver::Count(key_), 1);
  auto upload = UploadReceiver::Received(key_, 1);
  ASSERT_TRUE(upload);
  // The identifying pairs follow the query already in the path, the guid coming from the client id
  // set in AddReport.
  EXPECT_EQ(upload->target, "/" + key_ + "/submit?key=abc&product=Harrowind&version=1.2.3"
                                          "&guid=0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
  EXPECT_EQ(upload->fields["prod"], "Harrowind");
  EXPECT_EQ(upload->fields["ver"], "1.2.3");
  EXPECT_EQ(upload->fields["guid"], "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
  EXPECT_EQ(upload->fields.count("upload_file_minidump"), 0u);
  EXPECT_EQ(upload->files["upload_file_minidump"].data, minidump);
  EXPECT_EQ(upload->files["upload_file_minidump"].filename, uuid.ToString() + ".dmp");
  EXPECT_EQ(upload->files["log.txt"].data, "log!");
  // Gzip is on by default.
  EXPECT_EQ(upload->headers["Content-Encoding"], "gzip");

  const Report report = Find(uuid);
  EXPECT_TRUE(report.uploaded);
  // The receiver's answer for the first upload under this key becomes the report's id.
  EXPECT_EQ(report.id, "report-" + key_ + "-1");
  EXPECT_EQ(report.upload_attempts, 1);
  EXPECT_TRUE(IsCompleted(uuid));
}

TEST_F(CrashReportUploadThreadTest, OptionsTurnOffGzipAndTheIdentifyingPairs) {
  const UUID uuid = AddReport({{"prod", "Harrowind"}});
  CrashReportUploadThread::UploadOptions options;
  options.upload_gzip = false;
  options.identify_client_via_url = false;
  RunRound("/" + key_, {uuid}, options);
  auto upload = UploadReceiver::Received(key_, 1);
  ASSERT_TRUE(upload);
  // Without identify_client_via_url the target is the bare path, and without gzip there is no
  // Content-Encoding header.
  EXPECT_EQ(upload->target, "/" + key_);
  EXPECT_EQ(upload->headers.count("Content-Encoding"), 0u);
  EXPECT_TRUE(Find(uuid).uploaded);
}

// Reports held back by consent, rate limit or clock: completed, never sent, no attempt.
TEST_F(CrashReportUploadThreadTest, ReportsHeldBackAreSkippedWithTheirReason) {
  // A fixed "now"; each case places the last attempt relative to it.
  const int64_t now = 1800000000;
  struct Case {
    const char* what;
    bool uploads_enabled;
    int64_t last_attempt;
    bool rate_limit;
    std::optional<SkipReason> skipped;
  } cases[] = {
      {"consent off", false, 0, true, SkipReason::kUploadsDisabled},
      {"an attempt 10 minutes ago", true, now - 600, true, SkipReason::kThrottled},
      {"an attempt 10 minutes ago, no rate limit", true, now - 600, false, std::nullopt},
      {"an attempt 2 hours ago", true, now - 7200, true, std::nullopt},
      {"an attempt 10 minutes in the future", true, now + 600, true, SkipReason::kUnexpectedTime},
      {"an attempt 2 days in the future", true, now + 2 * 86400, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh key per case, so each case counts only its own requests.
    const std::string key = UploadReceiver::UniqueKey("held");
    ASSERT_TRUE(settings_->SetUploadsEnabled(c.uploads_enabled));
    ASSERT_TRUE(settings_->StoreLastAttemptTime(c.last_attempt));
    const UUID uuid = AddReport({{"prod", "Harrowind"}});
    // The baseline is read only for cases that expect a skip.
    const int32_t skipped_before = c.skipped ? Skipped(*c.skipped) : 0;
    CrashReportUploadThread::UploadOptions options;
    options.rate_limit = c.rate_limit;
    RunRound("/" + key, {uuid}, options, now);

    const Report report = Find(uuid);
    EXPECT_TRUE(IsCompleted(uuid));
    EXPECT_EQ(report.uploaded, !c.skipped);
    // A held-back report completes without any request reaching the receiver and with no attempt
    // counted.
    EXPECT_EQ(UploadReceiver::Count(key), c.skipped ? 0 : 1);
    EXPECT_EQ(report.upload_attempts, c.skipped ? 0 : 1);
    if (c.skipped) EXPECT_EQ(Skipped(*c.skipped), skipped_before + 1);
  }
}

TEST_F(CrashReportUploadThreadTest, AnExplicitRequestIsSentDespiteConsentAndRateLimit) {
  const int64_t now = 1800000000;
  ASSERT_TRUE(settings_->SetUploadsEnabled(false));
  // Consent off and an attempt 60 s ago would each hold the report back.
  ASSERT_TRUE(settings_->StoreLastAttemptTime(now - 60));
  const UUID uuid = AddReport({{"prod", "Harrowind"}});
  // The report is first completed as skipped, then marked for upload again, so it can be sent only
  // through the explicit-request path.
  ASSERT_EQ(database_->SkipUpload(uuid, SkipReason::kUploadsDisabled), DatabaseStatus::kOk);
  ASSERT_EQ(database_->MarkForUpload(uuid), DatabaseStatus::kOk);
  RunRound("/" + key_, {uuid}, {}, now);
  EXPECT_TRUE(Find(uuid).uploaded);
  EXPECT_EQ(UploadReceiver::Count(key_), 1);
}

// A failed request is recorded as one attempt and completes the report: nothing is retried.
TEST_F(CrashReportUploadThreadTest, AFailedUploadIsRecordedOnceAndNotRetried) {
  struct Case {
    const char* what;
    // A fresh key per case; an empty path means the thread is pointed at a server that is not
    // there.
    std::string path;  // on the receiver; empty for a server that is not there
  } cases[] = {
      {"status 500", "/status=500"},
      {"status 204", "/status=204"},
      {"no answer in time", "/delay=5000"},
      {"connection dropped", "/drop=1"},
      {"server down", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string key = UploadReceiver::UniqueKey("failed");
    const UUID uuid = AddReport({{"prod", "Harrowind"}});
    const int32_t failed_before = Skipped(SkipReason::kUploadFailed);
    // Every case records an attempt: without this the next case would be throttled.
    CrashReportUploadThread::UploadOptions options;
    options.rate_limit = false;
    if (c.path.empty()) {
      options.watch_pending_reports = false;
      CrashReportUploadThread thread(database_.get(), "http://127.0.0.1:9/submit", options);
      base::win::ScopedHandle round(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
      thread.SetRoundObserver([&] { ::SetEvent(round.get()); });
      thread.Start();
      thread.ReportPending(uuid);
      ASSERT_EQ(::WaitForSingleObject(round.get(), 60000), WAIT_OBJECT_0);
      thread.Stop();
    } else {
      RunRound("/" + key + c.path, {uuid}, options);
    }
    const Report report = Find(uuid);
    EXPECT_FALSE(report.uploaded);
    EXPECT_EQ(report.upload_attempts, 1);
    EXPECT_TRUE(IsCompleted(uuid));
    // Each failure is counted once as an upload failure, with exactly one attempt on the report.
    EXPECT_EQ(Skipped(SkipReason::kUploadFailed), failed_before + 1);
    if (!c.path.empty()) EXPECT_EQ(UploadReceiver::Count(key), 1) << "sent once";
    // A second round does not pick it up again.
    if (!c.path.empty()) {
      // Announced again, the completed report must not be checked out or sent a second time.
      RunRound("/" + key, {uuid}, options);
      EXPECT_EQ(UploadReceiver::Count(key), 1);
    }
  }
}

TEST_F(CrashReportUploadThreadTest, AnUnreadableMinidumpIsSentWithoutFields) {
  std::unique_ptr<CrashReportDatabase::ReportWriter> report;
  ASSERT_EQ(database_->PrepareNewCrashReport(&report), DatabaseStatus::kOk);
  // Nineteen bytes that do not form a readable minidump, so no fields are taken from it.
  ASSERT_TRUE(report->Writer()->Write("MDMP but not really", 19));
  UUID uuid;
  ASSERT_EQ(database_->FinishedWritingCrashReport(std::move(report), &uuid), DatabaseStatus::kOk);
  RunRound("/" + key_, {uuid});
  auto upload = UploadReceiver::Received(key_, 1);
  ASSERT_TRUE(upload);
  EXPECT_TRUE(upload->fields.empty());
  // The file part still carries the bytes exactly as written.
  EXPECT_EQ(upload->files["upload_file_minidump"].data, "MDMP but not really");
  EXPECT_TRUE(Find(uuid).uploaded);
}

// With pending reports watched, a round also takes what the database holds, each report once:
// one announced and still pending after its turn (its skip could not be written) is not taken
// again from the list in the same round.
TEST_F(CrashReportUploadThreadTest, AWatchingRoundSendsEveryPendingReportOnce) {
  const UUID announced = AddReport({{"prod", "Harrowind"}});
  const UUID waiting = AddReport({{"prod", "Harrowind"}});
  const UUID held_back = AddReport({{"prod", "Harrowind"}});
  // First round: the two are sent, the third is skipped for consent (announced first, it is
  // the first report the round takes).
  ASSERT_TRUE(settings_->SetUploadsEnabled(false));
  // Marking both reports for upload lets them bypass consent; held_back is not marked, so its turn
  // ends in a skip.
  ASSERT_EQ(database_->MarkForUpload(announced), DatabaseStatus::kOk);
  ASSERT_EQ(database_->MarkForUpload(waiting), DatabaseStatus::kOk);
  const int32_t disabled_before = Skipped(SkipReason::kUploadsDisabled);
  CrashReportUploadThread::UploadOptions options;
  options.rate_limit = false;
  {
    CrashReportUploadThread thread(database_.get(), UploadReceiver::Url("/" + key_), options);
    base::win::ScopedHandle round(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    thread.SetRoundObserver([&] { ::SetEvent(round.get()); });
    // Queued before Start, so no round is triggered now; Start's immediate first round takes both,
    // held_back first.
    thread.ReportPending(held_back);  // queued before the first round
    thread.ReportPending(announced);
    // The round's look-up of the first announced report takes five steps of the metadata; the
    // sixth, the first of its skip, fails.
    SetMetadataFaultForTesting(5);
    thread.Start();
    ASSERT_EQ(::WaitForSingleObject(round.get(), 60000), WAIT_OBJECT_0);
    thread.Stop();
  }
  // The fault fired during the round; -1 then turns fault injection off.
  EXPECT_FALSE(MetadataFaultPendingForTesting());
  SetMetadataFaultForTesting(-1);
  // announced was sent from the queue and waiting from the database's list.
  EXPECT_EQ(UploadReceiver::Count(key_), 2);
  EXPECT_TRUE(Find(announced).uploaded);
  EXPECT_TRUE(Find(waiting).uploaded);
  // Its skip failed, and the list did not offer it a second time this round.
  EXPECT_EQ(Skipped(SkipReason::kUploadsDisabled), disabled_before);
  // Its skip was never written, so it is still pending.
  EXPECT_FALSE(IsCompleted(held_back));
}

// A report that a watching round has completed is announced again (the capture pipeline's
// announcement can arrive after the database's list was taken): it is no skip.
TEST_F(CrashReportUploadThreadTest, AReportCompletedAlreadyIsNotCountedAsSkipped) {
  ASSERT_TRUE(settings_->SetUploadsEnabled(false));
  const UUID uuid = AddReport({{"prod", "Harrowind"}});
  const int32_t before = Skipped(SkipReason::kUploadsDisabled);
  // Default options watch pending reports, so Start runs a first round that takes this report from
  // the database and skips it for consent.
  CrashReportUploadThread thread(database_.get(), UploadReceiver::Url("/" + key_), {});
  base::win::ScopedHandle round(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  thread.SetRoundObserver([&] { ::SetEvent(round.get()); });
  thread.Start();
  ASSERT_EQ(::WaitForSingleObject(round.get(), 60000), WAIT_OBJECT_0);
  ASSERT_TRUE(IsCompleted(uuid));
  EXPECT_EQ(Skipped(SkipReason::kUploadsDisabled), before + 1);
  // Announced after it is already completed; this wakes a second round.
  thread.ReportPending(uuid);
  ASSERT_EQ(::WaitForSingleObject(round.get(), 60000), WAIT_OBJECT_0);
  thread.Stop();
  // The second round adds no skip and sends nothing.
  EXPECT_EQ(Skipped(SkipReason::kUploadsDisabled), before + 1);
  EXPECT_EQ(UploadReceiver::Count(key_), 0);
}

// The server's answer becomes the report's id, read with every database operation: an answer
// longer than an id can be fails the attempt.
TEST_F(CrashReportUploadThreadTest, AnAnswerLongerThanAnIdFailsTheAttempt) {
  CrashReportUploadThread::UploadOptions options;
  options.rate_limit = false;
  struct Case {
    size_t answer;
    bool uploaded;
  } cases[] = {{CrashReportUploadThread::kMaxReportIdLength, true},
               {CrashReportUploadThread::kMaxReportIdLength + 1, false},
               {1 << 20, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    const std::string key = UploadReceiver::UniqueKey("long-id");
    const UUID uuid = AddReport({{"prod", "Harrowind"}});
    // The receiver answers with as many bytes as the path's "size=" asks for.
    RunRound("/" + key + "/size=" + std::to_string(c.answer), {uuid}, options);
    EXPECT_EQ(UploadReceiver::Count(key), 1);
    const Report report = Find(uuid);
    EXPECT_EQ(report.uploaded, c.uploaded);
    // A failed attempt leaves the id empty.
    EXPECT_EQ(report.id.size(), c.uploaded ? c.answer : 0u);
    EXPECT_TRUE(IsCompleted(uuid));
  }
}

// Stop cuts off a request whose answer trickles in; the report stays pending, its attempt
// counted, for the next handler to send.
TEST_F(CrashReportUploadThreadTest, StopCutsOffARequestInProgress) {
  const UUID uuid = AddReport({{"prod", "Harrowind"}});
  CrashReportUploadThread::UploadOptions options;
  options.watch_pending_reports = false;
  // The answer would take 200 s; each byte comes well within the step limit.
  CrashReportUploadThread thread(database_.get(), UploadReceiver::Url("/" + key_ + "/trickle=1000/size=200"),
                                 options);
  thread.Start();
  thread.ReportPending(uuid);
  // Polls every 20 ms for up to 60 s until the receiver has seen the request.
  for (int i = 0; i < 3000 && UploadReceiver::Count(key_) == 0; ++i) ::Sleep(20);
  ASSERT_EQ(UploadReceiver::Count(key_), 1);

  // Stop runs on its own thread so that a Stop that waited for the answer fails the test after 30
  // s instead of hanging it.
  base::win::ScopedHandle stopper(::CreateThread(
      nullptr, 0,
      [](void* thread) -> DWORD {
        static_cast<CrashReportUploadThread*>(thread)->Stop();
        return 0;
      },
      &thread, 0, nullptr));
  ASSERT_TRUE(stopper.is_valid());
  const DWORD stopped = ::WaitForSingleObject(stopper.get(), 30000);
  EXPECT_EQ(stopped, static_cast<DWORD>(WAIT_OBJECT_0)) << "Stop waited for the answer";
  if (stopped != WAIT_OBJECT_0) ::WaitForSingleObject(stopper.get(), INFINITE);  // the thread uses `thread`
  const Report report = Find(uuid);
  // Cut off, the report is neither uploaded nor completed, but the attempt is counted.
  EXPECT_FALSE(report.uploaded);
  EXPECT_EQ(report.upload_attempts, 1);
  EXPECT_FALSE(IsCompleted(uuid));
}

// A new database at `path` whose user has agreed to uploads.
std::unique_ptr<CrashReportDatabase> DatabaseWithUploadsEnabled(const std::wstring& path) {
  auto database = OpenCrashReportDatabase(base::FilePath(path), true);
  // Null when the database cannot be opened or the consent setting cannot be written.
  if (database && !database->SettingsFile()->SetUploadsEnabled(true)) database.reset();
  return database;
}

// The whole road: a handler started with --url captures a real crash and sends its report once.
TEST(HandlerUploadTest, ACrashIsCapturedAndUploadedOnce) {
  if (!UploadReceiver::Available()) GTEST_SKIP() << "runs only beside the upload receiver";
  testing_support::ScopedTempDir temp;
  const std::wstring database_path = temp.Append(L"db");
  ASSERT_TRUE(DatabaseWithUploadsEnabled(database_path));
  uint64_t random;
  RandomBytes(&random, sizeof(random));
  // A random pipe name keeps concurrent runs from meeting on the same pipe.
  const std::wstring pipe_name = L"\\\\.\\pipe\\skorrel_upload_test_" + std::to_wstring(random);
  const std::string key = UploadReceiver::UniqueKey("handler");
  auto quote = [](const std::wstring& text) { return L"\"" + text + L"\""; };

  testing_support::ChildProcess handler;
  ASSERT_TRUE(handler.Start(quote(testing_support::BinPath(L"harrowind.exe")) +
                            L" --type=skorrel-handler --pipe-name=" + pipe_name + L" --database=" +
                            quote(database_path) + L" --url=" +
                            base::UTF8ToWide(UploadReceiver::Url("/" + key + "/submit")) + L" --no-rate-limit"));
  bool pipe_ready = false;
  // Waits up to about 30 s for the handler's pipe; ERROR_SEM_TIMEOUT means the pipe exists but is
  // busy, which is enough.
  for (int i = 0; i < 1500 && !pipe_ready; ++i) {
    pipe_ready = ::WaitNamedPipeW(pipe_name.c_str(), 0) || ::GetLastError() == ERROR_SEM_TIMEOUT;
    // Fails at once if the handler process has already ended.
    if (!pipe_ready) ASSERT_NE(::WaitForSingleObject(handler.process(), 20), WAIT_OBJECT_0) << "the handler ended";
  }
  ASSERT_TRUE(pipe_ready);

  testing_support::ChildProcess target;
  ASSERT_TRUE(target.Start(quote(testing_support::BinPath(L"crash_target.exe")) + L" " +
                           quote(temp.Append(L"info.txt")) + L" " + pipe_name + L" crash"));
  const std::optional<DWORD> code = target.Wait();
  ASSERT_TRUE(code);
  // The target's exit code is the exception code of its crash.
  EXPECT_EQ(*code, 0xC0000005u);

  // The upload follows the capture on the handler's upload thread.
  for (int i = 0; i < 3000 && UploadReceiver::Count(key) == 0; ++i) {
    ASSERT_NE(::WaitForSingleObject(handler.process(), 20), WAIT_OBJECT_0) << "the handler ended";
  }
  ASSERT_EQ(UploadReceiver::Count(key), 1);
  auto upload = UploadReceiver::Received(key, 1);
  ASSERT_TRUE(upload);

  // A second database object on the same path reads what the handler recorded.
  auto database = OpenCrashReportDatabase(base::FilePath(database_path), false);
  ASSERT_TRUE(database);
  std::vector<Report> completed;
  // The send comes before the database records it, so the completed list is polled until the
  // report shows up.
  for (int i = 0; i < 3000; ++i) {
    completed.clear();
    ASSERT_EQ(database->ListCompletedReports(&completed), DatabaseStatus::kOk);
    if (!completed.empty()) break;
    ASSERT_NE(::WaitForSingleObject(handler.process(), 20), WAIT_OBJECT_0) << "the handler ended";
  }
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_TRUE(completed[0].uploaded);
  EXPECT_EQ(completed[0].id, "report-" + key + "-1");
  // The bytes sent are exactly the minidump file the handler wrote.
  EXPECT_EQ(upload->files["upload_file_minidump"].data,
            testing_support::ReadFileToString(completed[0].file_path.value()));
  // The file starts with the minidump signature.
  EXPECT_EQ(upload->files["upload_file_minidump"].data.rfind("MDMP", 0), 0u);
  // The target's own annotations arrive as form fields.
  EXPECT_FALSE(upload->fields["guid"].empty());
  EXPECT_EQ(upload->fields["crash-key"], "crash value");
  EXPECT_EQ(upload->fields["crash-text"], "text at crash");
  // The handler keeps running on its own, so the test ends it.
  handler.Terminate();
}

// The process `parent` started that runs `program`, or an invalid handle.
base::win::ScopedHandle FindChildProcess(DWORD parent, const std::wstring& program) {
  // A snapshot of all processes, searched for the first one whose parent and executable name
  // match.
  base::win::ScopedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.is_valid()) return {};
  PROCESSENTRY32W entry = {sizeof(entry)};
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    // Executable names are compared without regard to case.
    if (entry.th32ParentProcessID == parent && _wcsicmp(entry.szExeFile, program.c_str()) == 0) {
      // SYNCHRONIZE is enough for the caller to wait on the process.
      return base::win::ScopedHandle(::OpenProcess(SYNCHRONIZE, FALSE, entry.th32ProcessID));
    }
  }
  return {};
}

// A client starts its own handler, whose first round sends a report to a server that answers a
// byte at a time. The client ends while that answer trickles in; the handler does not wait for
// the answer, but ends soon after its client.
TEST(HandlerUploadTest, AHandlerEndsSoonAfterItsClientWhileAnAnswerTrickles) {
  if (!UploadReceiver::Available()) GTEST_SKIP() << "runs only beside the upload receiver";
  testing_support::ScopedTempDir temp;
  const std::wstring database_path = temp.Append(L"db");
  {
    // The report is written before the client starts, so the handler's watching first round takes
    // it from the database.
    auto database = DatabaseWithUploadsEnabled(database_path);
    ASSERT_TRUE(database);
    std::unique_ptr<CrashReportDatabase::ReportWriter> report;
    ASSERT_EQ(database->PrepareNewCrashReport(&report), DatabaseStatus::kOk);
    ASSERT_TRUE(report->Writer()->Write("MDMP", 4));
    UUID uuid;
    ASSERT_EQ(database->FinishedWritingCrashReport(std::move(report), &uuid), DatabaseStatus::kOk);
  }
  uint64_t random;
  RandomBytes(&random, sizeof(random));
  const std::wstring event_name = L"skorrel_trickle_test_" + std::to_wstring(random);
  // A named manual-reset event the client waits on before exiting; once set it stays set.
  base::win::ScopedHandle client_may_exit(::CreateEventW(nullptr, TRUE, FALSE, event_name.c_str()));
  ASSERT_TRUE(client_may_exit.is_valid());
  const std::string key = UploadReceiver::UniqueKey("trickling-handler");
  auto quote = [](const std::wstring& text) { return L"\"" + text + L"\""; };

  testing_support::ChildProcess client;
  // The answer would take 1000 s.
  ASSERT_TRUE(client.Start(quote(testing_support::BinPath(L"skorrel_client_program.exe")) + L" exit-on-event=" +
                           event_name + L" " + quote(testing_support::BinPath(L"harrowind.exe")) + L" " +
                           quote(database_path) + L" --type=skorrel-handler --no-rate-limit --url=" +
                           base::UTF8ToWide(UploadReceiver::Url("/" + key + "/trickle=1000/size=1000"))));
  for (int i = 0; i < 3000 && UploadReceiver::Count(key) == 0; ++i) {
    ASSERT_NE(::WaitForSingleObject(client.process(), 20), WAIT_OBJECT_0) << "the client ended";
  }
  // The request has reached the receiver, so the handler is now waiting for the trickled answer.
  ASSERT_EQ(UploadReceiver::Count(key), 1) << "the upload never began";
  // The handler is found as the client's child process.
  base::win::ScopedHandle handler = FindChildProcess(client.pid(), L"harrowind.exe");
  ASSERT_TRUE(handler.is_valid());

  ::SetEvent(client_may_exit.get());
  EXPECT_EQ(client.Wait(60000), std::optional<DWORD>(0));
  // Within 60 s, although the answer would take 1000 s: the handler's shutdown cuts off the
  // request rather than waiting.
  EXPECT_EQ(::WaitForSingleObject(handler.get(), 60000), static_cast<DWORD>(WAIT_OBJECT_0))
      << "the handler outlived its client by a minute";
}

}  // namespace
}  // namespace skorrel
