/*
 * Tests for CrashReportDatabaseWin, each run against a fresh database in a temporary directory
 * that the fixture opens with may_create. The fixture's helpers file reports through the public
 * writer API and list them, so most tests drive the full report lifecycle: prepare, finish, check
 * out, record or drop an upload, skip, mark, remove and sweep. The Header and Record helpers write
 * raw metadata images straight from the layout structs, so the parser can be fed valid, truncated
 * and damaged files. MetadataFaultTest uses the fault-injection hook to make each file step of an
 * operation fail in turn. The last tests share one database between threads and between child
 * processes.
 */
#include "skorrel/client/crash_report_database_win.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/metrics/histogram.h"
#include "base/strings/utf.h"
#include "skorrel/client/settings.h"
#include "testing/temp_dir.h"
#include "testing/test_process.h"

namespace skorrel {
namespace {

using testing_support::ReadFileToString;
using testing_support::WriteStringToFile;
using Writer = CrashReportDatabase::ReportWriter;
using Upload = CrashReportDatabase::ReportUpload;

// Whole seconds since the Unix epoch, the unit the reports use for creation_time and
// last_upload_attempt_time, so results can be bracketed between two calls.
int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// The histogram registry is shared by the whole test process, so tests read a count before and
// after and compare the difference rather than the absolute value.
int32_t HistogramCount(const char* name, int32_t value) {
  base::metrics::Histogram* histogram = base::metrics::HistogramRegistry::Get()->Find(name);
  // A histogram that nothing has registered yet counts as zero, so a snapshot taken before the
  // first sample is recorded still works.
  return histogram ? histogram->CountFor(value) : 0;
}

void SetLastWriteTime(const std::wstring& path, int64_t unix_seconds) {
  // FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open a directory as well as a file, and
  // FILE_WRITE_ATTRIBUTES is enough for SetFileTime; the sharing flags let it open a file the
  // database may also hold open.
  HANDLE file = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  // ASSERT_* inside a void helper only returns from the helper; the calling test goes on with the
  // failure already recorded.
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const FILETIME time = UnixSecondsToFileTime(unix_seconds);
  // Null creation and access times leave those unchanged, so only the last-write time moves, which
  // is the time the sweeps compare against their ttl.
  EXPECT_TRUE(::SetFileTime(file, nullptr, nullptr, &time));
  ::CloseHandle(file);
}

class CrashReportDatabaseTest : public testing::Test {
 protected:
  void SetUp() override {
    // The db subdirectory does not exist yet, so the database creates it; every test starts with
    // an empty database and no metadata records.
    path_ = base::FilePath(temp_.Append(L"db"));
    database_ = CrashReportDatabaseWin::Open(path_, /*may_create=*/true);
    ASSERT_TRUE(database_);
  }

  // Commits a report whose minidump holds `contents`, with the given attachments.
  UUID AddReport(const std::string& contents = "MDMP",
                 const std::map<std::string, std::string>& attachments = {}) {
    std::unique_ptr<Writer> writer;
    EXPECT_EQ(database_->PrepareNewCrashReport(&writer), DatabaseStatus::kOk);
    // When PrepareNewCrashReport fails, the failure is already recorded and a default UUID is
    // returned so the calling test can still run to its own checks.
    if (!writer) return UUID();
    EXPECT_TRUE(writer->Writer()->Write(contents.data(), contents.size()));
    for (const auto& [name, data] : attachments) {
      // CreateAttachment returns null for a name it refuses; the loop keeps going so that every
      // attachment in the map is tried.
      FileWriter* attachment = writer->CreateAttachment(name);
      EXPECT_TRUE(attachment) << name;
      if (attachment) {
        EXPECT_TRUE(attachment->Write(data.data(), data.size()));
      }
    }
    UUID uuid;
    // The writer is moved into the database, which takes ownership; the UUID written back is the
    // one all later lookups use.
    EXPECT_EQ(database_->FinishedWritingCrashReport(std::move(writer), &uuid), DatabaseStatus::kOk);
    return uuid;
  }

  Report Find(const UUID& uuid) {
    Report report;
    EXPECT_EQ(database_->FindReport(uuid, &report), DatabaseStatus::kOk);
    return report;
  }

  std::vector<ReportRecord> All() {
    std::vector<ReportRecord> records;
    EXPECT_EQ(database_->ListAllReports(&records), DatabaseStatus::kOk);
    return records;
  }

  std::vector<Report> Pending() {
    std::vector<Report> reports;
    EXPECT_EQ(database_->ListPendingReports(&reports), DatabaseStatus::kOk);
    return reports;
  }

  std::vector<Report> Completed() {
    std::vector<Report> reports;
    EXPECT_EQ(database_->ListCompletedReports(&reports), DatabaseStatus::kOk);
    return reports;
  }

  std::wstring MetadataPath() const { return path_.Append(L"metadata").value(); }
  std::wstring DumpPath(const UUID& uuid) const {
    // Minidumps live flat in reports as <uuid>.dmp, while each report's attachments get their own
    // directory named by its UUID under attachments.
    return path_.Append(L"reports").Append(uuid.ToWideString() + L".dmp").value();
  }
  std::wstring AttachmentsPath(const UUID& uuid) const {
    return path_.Append(L"attachments").Append(uuid.ToWideString()).value();
  }

  testing_support::ScopedTempDir temp_;
  base::FilePath path_;
  std::unique_ptr<CrashReportDatabaseWin> database_;
};

TEST(CrashReportDatabaseOpenTest, MayCreateDecidesWhetherAMissingDirectoryIsMade) {
  testing_support::ScopedTempDir temp;
  const base::FilePath missing(temp.Append(L"missing"));
  // Without may_create, a missing directory makes Open fail and leaves nothing behind on disk.
  EXPECT_FALSE(CrashReportDatabaseWin::Open(missing, false));
  EXPECT_FALSE(PathExists(missing));

  ASSERT_TRUE(CrashReportDatabaseWin::Open(missing, true));
  EXPECT_TRUE(IsDirectory(missing.Append(L"reports")));
  EXPECT_TRUE(IsDirectory(missing.Append(L"attachments")));
  // Opening an existing database without may-create still works, and recreates lost subdirectories.
  ASSERT_TRUE(::RemoveDirectoryW(missing.Append(L"attachments").value().c_str()));
  EXPECT_TRUE(CrashReportDatabaseWin::Open(missing, false));
  EXPECT_TRUE(IsDirectory(missing.Append(L"attachments")));
}

TEST(CrashReportDatabaseOpenTest, AFileWhereADirectoryBelongsIsRefused) {
  testing_support::ScopedTempDir temp;
  ASSERT_TRUE(WriteStringToFile(temp.Append(L"file"), "x"));
  // A plain file at the database path is refused whether or not the database may create the
  // directory.
  EXPECT_FALSE(CrashReportDatabaseWin::Open(base::FilePath(temp.Append(L"file")), true));
  EXPECT_FALSE(CrashReportDatabaseWin::Open(base::FilePath(temp.Append(L"file")), false));

  ASSERT_TRUE(::CreateDirectoryW(temp.Append(L"db").c_str(), nullptr));
  ASSERT_TRUE(WriteStringToFile(temp.Append(L"db\\reports"), "x"));
  // A file named reports where the reports directory belongs makes Open fail as well.
  EXPECT_FALSE(CrashReportDatabaseWin::Open(base::FilePath(temp.Append(L"db")), true));
}

TEST_F(CrashReportDatabaseTest, NewReportIsPendingWithItsSizesAndFiles) {
  const int64_t before = Now();
  // Snapshots taken before filing; afterwards each histogram must have gained exactly one sample
  // at the value the test expects.
  const int32_t pending_before = HistogramCount("Skorrel.CrashReportPending", 0);
  const int32_t sized_before = HistogramCount("Skorrel.CrashReportSize", 3000);
  const UUID uuid = AddReport(std::string(3000, 'd'), {{"log-1.txt", std::string(500, 'l')}, {"b_2", "xy"}});

  const Report report = Find(uuid);
  EXPECT_EQ(report.uuid, uuid);
  EXPECT_EQ(report.file_path.value(), DumpPath(uuid));
  EXPECT_EQ(ReadFileToString(DumpPath(uuid)), std::string(3000, 'd'));
  EXPECT_EQ(ReadFileToString(AttachmentsPath(uuid) + L"\\log-1.txt"), std::string(500, 'l'));
  // 3000 bytes of minidump plus 500 and 2 bytes of attachments give 3502: the total size covers
  // the minidump and every attachment.
  EXPECT_EQ(report.total_size, 3502u);
  EXPECT_GE(report.creation_time, before);
  EXPECT_LE(report.creation_time, Now());
  EXPECT_FALSE(report.uploaded);
  EXPECT_EQ(report.upload_attempts, 0);
  // A report that was never tried has zero attempts and a last attempt time of 0.
  EXPECT_EQ(report.last_upload_attempt_time, 0);
  EXPECT_TRUE(report.id.empty());
  EXPECT_EQ(HistogramCount("Skorrel.CrashReportPending", 0), pending_before + 1);
  EXPECT_EQ(HistogramCount("Skorrel.CrashReportSize", 3000), sized_before + 1);
  const base::metrics::Histogram* sizes = base::metrics::HistogramRegistry::Get()->Find("Skorrel.CrashReportSize");
  // The test pins the size histogram's exact maximum and bucket count as well as its counts.
  EXPECT_EQ(sizes->description().maximum, 0x1400000);
  EXPECT_EQ(sizes->description().bucket_count, 50u);

  const auto pending = Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].uuid, uuid);
  EXPECT_TRUE(Completed().empty());
}

TEST_F(CrashReportDatabaseTest, ReportsAreListedInTheOrderTheyWereFinished) {
  std::vector<UUID> expected;
  // Filed one after another, the five reports must come back from Pending in that same order,
  // which is the order of the metadata records.
  for (int i = 0; i < 5; ++i) expected.push_back(AddReport());
  std::vector<UUID> listed;
  for (const Report& report : Pending()) listed.push_back(report.uuid);
  EXPECT_EQ(listed, expected);
}

TEST_F(CrashReportDatabaseTest, UnfinishedWriterLeavesNoFilesAndNoRecord) {
  base::FilePath dump;
  UUID uuid;
  {
    std::unique_ptr<Writer> writer;
    ASSERT_EQ(database_->PrepareNewCrashReport(&writer), DatabaseStatus::kOk);
    // The UUID and path are taken now because the writer will be gone before the checks run.
    uuid = writer->ReportID();
    dump = writer->file_path();
    ASSERT_TRUE(writer->Writer()->Write("MDMP", 4));
    ASSERT_TRUE(writer->CreateAttachment("trace.log"));
    EXPECT_TRUE(IsRegularFile(dump));
  }
  // Destroying the writer without finishing deletes the minidump and the attachment, and no record
  // is written.
  EXPECT_FALSE(PathExists(dump));
  EXPECT_FALSE(PathExists(base::FilePath(AttachmentsPath(uuid) + L"\\trace.log")));
  EXPECT_TRUE(All().empty());
  // The empty attachments directory is left for the sweep, which removes it.
  EXPECT_TRUE(IsDirectory(base::FilePath(AttachmentsPath(uuid))));
  // The sweep removes the empty attachments directory even though it is far younger than the
  // one-hour ttl.
  database_->SweepDatabase(3600);
  EXPECT_FALSE(PathExists(base::FilePath(AttachmentsPath(uuid))));
}

TEST_F(CrashReportDatabaseTest, WriterReadsBackWhatItWrote) {
  std::unique_ptr<Writer> writer;
  ASSERT_EQ(database_->PrepareNewCrashReport(&writer), DatabaseStatus::kOk);
  ASSERT_TRUE(writer->Writer()->Write("abcdef", 6));
  char buffer[6];
  // Seeking to 0 makes the read start at the first byte written, wherever the reader stood before.
  ASSERT_EQ(writer->Reader()->Seek(0, FileSeekWhence::kBegin), 0);
  ASSERT_TRUE(writer->Reader()->ReadExactly(buffer, 6));
  EXPECT_EQ(std::string(buffer, 6), "abcdef");
}

TEST_F(CrashReportDatabaseTest, AttachmentNamesAreRestricted) {
  std::unique_ptr<Writer> writer;
  ASSERT_EQ(database_->PrepareNewCrashReport(&writer), DatabaseStatus::kOk);
  struct Case {
    const char* name;
    bool accepted;
  } cases[] = {
      {"log-1.txt", true}, {"A.b_C-9", true}, {"a/b", false},  {"a\\b", false}, {"a b", false},
      {"..", false},       {".", false},      {"", false},     {"c:x", false},  {"\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    // Accepted names use letters, digits, '.', '_' and '-'; separators, spaces, the dot names, the
    // empty name, a drive colon and non-ASCII bytes are all refused.
    EXPECT_EQ(writer->CreateAttachment(c.name) != nullptr, c.accepted) << c.name;
  }
  // A second attachment of the same name would overwrite the first; it is refused.
  EXPECT_EQ(writer->CreateAttachment("log-1.txt"), nullptr);
  // None of the refused names created anything directly under the attachments directory.
  EXPECT_FALSE(PathExists(path_.Append(L"attachments").Append(L"b")));
}

TEST_F(CrashReportDatabaseTest, SuccessfulUploadCompletesTheReportAndStoresTheAttemptTime) {
  // The settings file is created first because a completed upload also stores its attempt time
  // there.
  ASSERT_TRUE(database_->SettingsFile());
  const UUID uuid = AddReport("dump", {{"notes.txt", "n"}});
  const int32_t successes = HistogramCount("Skorrel.CrashUpload.AttemptSuccessful", 1);

  std::unique_ptr<const Upload> upload;
  // With report_metrics set, the outcome of this attempt goes into the AttemptSuccessful
  // histogram.
  ASSERT_EQ(database_->CheckOutForUpload(uuid, &upload, /*report_metrics=*/true), DatabaseStatus::kOk);
  EXPECT_EQ(upload->uuid, uuid);
  char buffer[4];
  ASSERT_TRUE(upload->Reader()->ReadExactly(buffer, 4));
  EXPECT_EQ(std::string(buffer, 4), "dump");
  const auto attachments = upload->GetAttachments();
  ASSERT_EQ(attachments.size(), 1u);
  EXPECT_EQ(attachments.begin()->first, "notes.txt");

  // Checked out: owned by this uploader, invisible to listings, busy for everyone else.
  std::unique_ptr<const Upload> second;
  // While checked out the report is in the uploading state: every other operation on it returns
  // busy, and neither listing shows it.
  EXPECT_EQ(database_->CheckOutForUpload(uuid, &second, false), DatabaseStatus::kBusy);
  EXPECT_EQ(database_->SkipUpload(uuid, SkipReason::kThrottled), DatabaseStatus::kBusy);
  EXPECT_EQ(database_->MarkForUpload(uuid), DatabaseStatus::kBusy);
  EXPECT_TRUE(Pending().empty());
  EXPECT_TRUE(Completed().empty());

  const int64_t before = Now();
  // The upload object is moved in and consumed; the record becomes completed with the server's id
  // and one counted attempt.
  ASSERT_EQ(database_->RecordUploadComplete(std::move(upload), "server-id-7"), DatabaseStatus::kOk);
  const Report report = Find(uuid);
  EXPECT_TRUE(report.uploaded);
  EXPECT_EQ(report.id, "server-id-7");
  EXPECT_EQ(report.upload_attempts, 1);
  EXPECT_GE(report.last_upload_attempt_time, before);
  ASSERT_EQ(Completed().size(), 1u);
  EXPECT_EQ(HistogramCount("Skorrel.CrashUpload.AttemptSuccessful", 1), successes + 1);

  int64_t stored = 0;
  ASSERT_TRUE(database_->SettingsFile()->GetLastUploadAttemptTime(&stored));
  // The settings file holds the same attempt time that the record does.
  EXPECT_EQ(stored, report.last_upload_attempt_time);

  // A report already uploaded cannot be requested again, and a completed report cannot be checked
  // out or skipped: to those calls it is not found.
  EXPECT_EQ(database_->MarkForUpload(uuid), DatabaseStatus::kCannotRequestUpload);
  EXPECT_EQ(database_->CheckOutForUpload(uuid, &upload, false), DatabaseStatus::kNotFound);
  EXPECT_EQ(database_->SkipUpload(uuid, SkipReason::kThrottled), DatabaseStatus::kNotFound);
}

TEST_F(CrashReportDatabaseTest, DroppedUploadRecordsAFailedAttemptAndKeepsTheRequest) {
  const UUID uuid = AddReport();
  // The explicit request sets the record's flag and leaves the report pending.
  ASSERT_EQ(database_->MarkForUpload(uuid), DatabaseStatus::kOk);
  const int32_t failures = HistogramCount("Skorrel.CrashUpload.AttemptSuccessful", 0);
  {
    std::unique_ptr<const Upload> upload;
    // The upload is destroyed at the end of this scope without RecordUploadComplete, which counts
    // as a failed attempt and returns the report to pending.
    ASSERT_EQ(database_->CheckOutForUpload(uuid, &upload, /*report_metrics=*/true), DatabaseStatus::kOk);
  }
  const auto pending = Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_FALSE(pending[0].uploaded);
  EXPECT_EQ(pending[0].upload_attempts, 1);
  EXPECT_NE(pending[0].last_upload_attempt_time, 0);
  // A dropped attempt keeps the explicit request; only a skip clears it.
  EXPECT_TRUE(pending[0].upload_explicitly_requested);
  EXPECT_EQ(HistogramCount("Skorrel.CrashUpload.AttemptSuccessful", 0), failures + 1);

  // Without metrics, nothing is recorded in the histogram.
  {
    std::unique_ptr<const Upload> upload;
    // The second dropped attempt also counts, raising attempts to 2, but with report_metrics false
    // it adds no histogram sample.
    ASSERT_EQ(database_->CheckOutForUpload(uuid, &upload, false), DatabaseStatus::kOk);
  }
  EXPECT_EQ(HistogramCount("Skorrel.CrashUpload.AttemptSuccessful", 0), failures + 1);
  EXPECT_EQ(Find(uuid).upload_attempts, 2);
}

TEST_F(CrashReportDatabaseTest, AnAttemptIsRecordedOnlyForAReportStillCheckedOut) {
  const UUID uuid = AddReport();
  // The metadata as it stood before the check-out, written back below in place of another
  // process's rewrite.
  const std::string before_check_out = ReadFileToString(MetadataPath());
  std::unique_ptr<const Upload> upload;
  ASSERT_EQ(database_->CheckOutForUpload(uuid, &upload, false), DatabaseStatus::kOk);
  // Another process rewrote the metadata meanwhile: the report is pending again, not ours.
  ASSERT_TRUE(WriteStringToFile(MetadataPath(), before_check_out));
  // Its uploader still lives, though, and holds it: a second check-out is refused (and returns).
  std::unique_ptr<const Upload> second;
  EXPECT_EQ(database_->CheckOutForUpload(uuid, &second, false), DatabaseStatus::kBusy);
  EXPECT_FALSE(second);
  // The restored record shows the report pending, not checked out, so the completion finds nothing
  // to complete and writes no id, upload state or attempt.
  EXPECT_EQ(database_->RecordUploadComplete(std::move(upload), "id"), DatabaseStatus::kNotFound);
  const Report report = Find(uuid);
  EXPECT_FALSE(report.uploaded);
  EXPECT_EQ(report.upload_attempts, 0);
  EXPECT_TRUE(report.id.empty());

  // Removed while checked out: the record goes even though the open minidump stays.
  ASSERT_EQ(database_->CheckOutForUpload(uuid, &upload, false), DatabaseStatus::kOk);
  // The minidump stays open through the live upload and cannot be deleted, so the status is a file
  // system error even though the record is dropped.
  EXPECT_EQ(database_->RemoveReport(uuid), DatabaseStatus::kFileSystemError);
  // With its record gone, the later completion has nothing to update and returns not found.
  EXPECT_EQ(database_->RecordUploadComplete(std::move(upload), "id"), DatabaseStatus::kNotFound);
  EXPECT_TRUE(All().empty());
}

TEST_F(CrashReportDatabaseTest, AnAttemptTimeThatCannotBeStoredIsADatabaseError) {
  const UUID uuid = AddReport();
  // A directory where the settings file belongs cannot be opened for writing.
  ASSERT_TRUE(::CreateDirectoryW(path_.Append(L"settings.dat").value().c_str(), nullptr));
  std::unique_ptr<const Upload> upload;
  ASSERT_EQ(database_->CheckOutForUpload(uuid, &upload, false), DatabaseStatus::kOk);
  // Completion reports database_error because the settings file cannot be written, yet the
  // report's own record was already saved as completed with its id.
  EXPECT_EQ(database_->RecordUploadComplete(std::move(upload), "id"), DatabaseStatus::kDatabaseError);
  // The report itself was recorded before the settings were tried.
  const auto all = All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].state, ReportState::kCompleted);
  EXPECT_EQ(all[0].report.id, "id");
}

TEST_F(CrashReportDatabaseTest, SkipCompletesAndMarkBringsBack) {
  const UUID uuid = AddReport();
  const int32_t skipped = HistogramCount("Skorrel.CrashUpload.Skipped", 4);
  const int32_t requested = HistogramCount("Skorrel.CrashReportPending", 1);
  // The skip moves the report from pending to completed and adds one Skipped sample at the value
  // the test expects for kUploadFailed.
  ASSERT_EQ(database_->SkipUpload(uuid, SkipReason::kUploadFailed), DatabaseStatus::kOk);
  EXPECT_EQ(HistogramCount("Skorrel.CrashUpload.Skipped", 4), skipped + 1);
  EXPECT_TRUE(Pending().empty());
  ASSERT_EQ(Completed().size(), 1u);
  // Skipping only applies to pending reports, so a second skip of the now completed report finds
  // nothing.
  EXPECT_EQ(database_->SkipUpload(uuid, SkipReason::kUploadFailed), DatabaseStatus::kNotFound);

  // MarkForUpload brings a completed report back to pending with the request flag set and counts a
  // CrashReportPending sample at 1.
  ASSERT_EQ(database_->MarkForUpload(uuid), DatabaseStatus::kOk);
  EXPECT_EQ(HistogramCount("Skorrel.CrashReportPending", 1), requested + 1);
  const auto pending = Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_TRUE(pending[0].upload_explicitly_requested);
  // Skipping clears the request again.
  ASSERT_EQ(database_->SkipUpload(uuid, SkipReason::kUploadsDisabled), DatabaseStatus::kOk);
  EXPECT_FALSE(Completed()[0].upload_explicitly_requested);
}

TEST_F(CrashReportDatabaseTest, UnknownReportsAreNotFound) {
  AddReport();
  UUID unknown;
  // A freshly generated UUID that was never filed; every lookup and state change on it must return
  // not found.
  ASSERT_TRUE(unknown.InitializeWithNew());
  Report report;
  std::unique_ptr<const Upload> upload;
  EXPECT_EQ(database_->FindReport(unknown, &report), DatabaseStatus::kNotFound);
  EXPECT_EQ(database_->CheckOutForUpload(unknown, &upload, false), DatabaseStatus::kNotFound);
  EXPECT_EQ(database_->SkipUpload(unknown, SkipReason::kThrottled), DatabaseStatus::kNotFound);
  EXPECT_EQ(database_->MarkForUpload(unknown), DatabaseStatus::kNotFound);
  EXPECT_EQ(database_->RemoveReport(unknown), DatabaseStatus::kNotFound);
}

TEST_F(CrashReportDatabaseTest, RemoveDeletesTheMinidumpAndAttachments) {
  const UUID uuid = AddReport("d", {{"a.txt", "a"}});
  const UUID other = AddReport();
  ASSERT_EQ(database_->RemoveReport(uuid), DatabaseStatus::kOk);
  // Removal deletes the minidump and the whole attachments directory, and removing the same report
  // again returns not found.
  EXPECT_FALSE(PathExists(base::FilePath(DumpPath(uuid))));
  EXPECT_FALSE(PathExists(base::FilePath(AttachmentsPath(uuid))));
  EXPECT_EQ(database_->RemoveReport(uuid), DatabaseStatus::kNotFound);
  const auto all = All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].report.uuid, other);
}

TEST_F(CrashReportDatabaseTest, RemoveDropsTheRecordEvenWhenTheMinidumpCannotBeDeleted) {
  const UUID uuid = AddReport();
  // A directory in the minidump's place cannot be deleted as a file.
  ASSERT_TRUE(::DeleteFileW(DumpPath(uuid).c_str()));
  ASSERT_TRUE(::CreateDirectoryW(DumpPath(uuid).c_str(), nullptr));
  ASSERT_TRUE(WriteStringToFile(DumpPath(uuid) + L"\\keep", "x"));
  // The record is dropped even though the status reports the file system failure.
  EXPECT_EQ(database_->RemoveReport(uuid), DatabaseStatus::kFileSystemError);
  EXPECT_TRUE(All().empty());
}

TEST_F(CrashReportDatabaseTest, VanishedOrReplacedMinidumpIsReported) {
  const UUID gone = AddReport();
  const UUID replaced = AddReport();
  const UUID fine = AddReport();
  ASSERT_TRUE(::DeleteFileW(DumpPath(gone).c_str()));
  ASSERT_TRUE(::DeleteFileW(DumpPath(replaced).c_str()));
  // gone has no minidump at all; replaced has a directory in the minidump's place.
  ASSERT_TRUE(::CreateDirectoryW(DumpPath(replaced).c_str(), nullptr));

  Report report;
  std::unique_ptr<const Upload> upload;
  // A missing minidump reads as not found, while one that exists but is a directory is a file
  // system error.
  EXPECT_EQ(database_->FindReport(gone, &report), DatabaseStatus::kNotFound);
  EXPECT_EQ(database_->FindReport(replaced, &report), DatabaseStatus::kFileSystemError);
  EXPECT_EQ(database_->CheckOutForUpload(gone, &upload, false), DatabaseStatus::kNotFound);
  EXPECT_EQ(database_->CheckOutForUpload(replaced, &upload, false), DatabaseStatus::kFileSystemError);
  EXPECT_EQ(database_->MarkForUpload(gone), DatabaseStatus::kNotFound);
  // Pending lists only the report whose minidump is a real file.
  const auto pending = Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].uuid, fine);

  // The records stay until the sweep drops them.
  EXPECT_EQ(All().size(), 3u);
  // The count of 1 is the record of gone; replaced keeps its record because the sweep finds
  // something at its path.
  EXPECT_EQ(database_->SweepDatabase(3600), 1);  // the directory still counts as present
  EXPECT_EQ(All().size(), 2u);
}

TEST_F(CrashReportDatabaseTest, CheckOutOfAMinidumpThatCannotBeOpenedRecordsTheAttemptInPlace) {
  const UUID uuid = AddReport();
  {
    // Held without sharing, the minidump exists but cannot be opened for reading.
    base::win::ScopedHandle exclusive(::CreateFileW(DumpPath(uuid).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(exclusive.is_valid());
    std::unique_ptr<const Upload> upload;
    // Returning at all shows the metadata lock was not taken a second time.
    EXPECT_EQ(database_->CheckOutForUpload(uuid, &upload, true), DatabaseStatus::kFileSystemError);
    EXPECT_FALSE(upload);
  }
  const auto all = All();
  ASSERT_EQ(all.size(), 1u);
  // The failed check-out still counts an attempt with its time, and leaves the report pending.
  EXPECT_EQ(all[0].state, ReportState::kPending);
  EXPECT_EQ(all[0].report.upload_attempts, 1);
  EXPECT_NE(all[0].report.last_upload_attempt_time, 0);
  // Nothing is left checked out: the next uploader can take it.
  std::unique_ptr<const Upload> upload;
  // A successful check-out here shows the failed one left nothing locked or checked out.
  EXPECT_EQ(database_->CheckOutForUpload(uuid, &upload, false), DatabaseStatus::kOk);
}

TEST_F(CrashReportDatabaseTest, SweepRemovesOldOrphansAndStaleRecordsOnly) {
  const UUID kept = AddReport("d", {{"k.txt", "k"}});
  const UUID lost = AddReport();
  // lost keeps a record whose minidump no longer exists, a stale record for the sweep.
  ASSERT_TRUE(::DeleteFileW(DumpPath(lost).c_str()));

  // These UUIDs are never filed, so their files have no records: orphans, of which only those old
  // enough may go.
  UUID old_orphan, young_orphan, attachment_orphan;
  ASSERT_TRUE(old_orphan.InitializeWithNew());
  ASSERT_TRUE(young_orphan.InitializeWithNew());
  ASSERT_TRUE(attachment_orphan.InitializeWithNew());
  ASSERT_TRUE(WriteStringToFile(DumpPath(old_orphan), "o"));
  ASSERT_TRUE(::CreateDirectoryW(AttachmentsPath(old_orphan).c_str(), nullptr));
  ASSERT_TRUE(WriteStringToFile(AttachmentsPath(old_orphan) + L"\\a", "a"));
  // Two hours old, past the one-hour ttl used below.
  SetLastWriteTime(DumpPath(old_orphan), Now() - 7200);
  ASSERT_TRUE(WriteStringToFile(DumpPath(young_orphan), "y"));
  // A name that does not parse as a UUID is never treated as an orphan, however old.
  const std::wstring stranger = path_.Append(L"reports").Append(L"not-a-uuid.dmp").value();
  ASSERT_TRUE(WriteStringToFile(stranger, "s"));
  SetLastWriteTime(stranger, Now() - 7200);
  ASSERT_TRUE(::CreateDirectoryW(AttachmentsPath(attachment_orphan).c_str(), nullptr));
  ASSERT_TRUE(WriteStringToFile(AttachmentsPath(attachment_orphan) + L"\\b", "b"));
  // A directory under attachments whose name is not a UUID, which the sweep must leave alone.
  ASSERT_TRUE(::CreateDirectoryW(path_.Append(L"attachments").Append(L"odd").value().c_str(), nullptr));
  // An old report that is still recorded is not an orphan.
  SetLastWriteTime(DumpPath(kept), Now() - 7200);

  // The old orphan and the lost record; attachments are cleaned but not counted.
  EXPECT_EQ(database_->SweepDatabase(3600), 2);
  EXPECT_FALSE(PathExists(base::FilePath(DumpPath(old_orphan))));
  EXPECT_FALSE(PathExists(base::FilePath(AttachmentsPath(old_orphan))));
  EXPECT_FALSE(PathExists(base::FilePath(AttachmentsPath(attachment_orphan))));
  // Younger than the ttl, the unrecorded minidump stays; the stranger, the odd directory and the
  // recorded report's attachments stay too.
  EXPECT_TRUE(PathExists(base::FilePath(DumpPath(young_orphan))));
  EXPECT_TRUE(PathExists(base::FilePath(stranger)));
  EXPECT_TRUE(PathExists(path_.Append(L"attachments").Append(L"odd")));
  EXPECT_TRUE(PathExists(base::FilePath(AttachmentsPath(kept))));
  const auto all = All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].report.uuid, kept);
  // A second sweep finds nothing more to remove.
  EXPECT_EQ(database_->SweepDatabase(3600), 0);
}

TEST_F(CrashReportDatabaseTest, MetadataThatCannotBeOpenedFailsEveryOperationAndChangesNothing) {
  const UUID existing = AddReport();
  // Moved aside and replaced by a directory, the metadata file cannot be opened at all.
  ASSERT_TRUE(::MoveFileW(MetadataPath().c_str(), temp_.Append(L"metadata.saved").c_str()));
  ASSERT_TRUE(::CreateDirectoryW(MetadataPath().c_str(), nullptr));
  // Old enough that, with the records unreadable, the sweep would take it for an orphan if it went
  // by age alone.
  SetLastWriteTime(DumpPath(existing), Now() - 7200);

  std::unique_ptr<Writer> writer;
  // Preparing a report touches no metadata, so it still succeeds; finishing it is what fails.
  ASSERT_EQ(database_->PrepareNewCrashReport(&writer), DatabaseStatus::kOk);
  const base::FilePath dump = writer->file_path();
  ASSERT_TRUE(writer->CreateAttachment("a.txt"));
  const UUID unfinished = writer->ReportID();
  UUID uuid;
  EXPECT_EQ(database_->FinishedWritingCrashReport(std::move(writer), &uuid), DatabaseStatus::kDatabaseError);
  // The failed filing deletes the minidump and attachment it had written.
  EXPECT_FALSE(PathExists(dump));
  EXPECT_FALSE(PathExists(base::FilePath(AttachmentsPath(unfinished) + L"\\a.txt")));

  Report report;
  std::vector<Report> reports;
  std::unique_ptr<const Upload> upload;
  EXPECT_EQ(database_->FindReport(existing, &report), DatabaseStatus::kDatabaseError);
  EXPECT_EQ(database_->ListPendingReports(&reports), DatabaseStatus::kDatabaseError);
  EXPECT_EQ(database_->ListCompletedReports(&reports), DatabaseStatus::kDatabaseError);
  EXPECT_EQ(database_->CheckOutForUpload(existing, &upload, false), DatabaseStatus::kDatabaseError);
  EXPECT_EQ(database_->SkipUpload(existing, SkipReason::kThrottled), DatabaseStatus::kDatabaseError);
  EXPECT_EQ(database_->MarkForUpload(existing), DatabaseStatus::kDatabaseError);
  EXPECT_EQ(database_->RemoveReport(existing), DatabaseStatus::kDatabaseError);
  // Without the records every old minidump would look orphaned: the sweep leaves them all.
  EXPECT_EQ(database_->SweepDatabase(3600), 0);
  EXPECT_TRUE(IsRegularFile(base::FilePath(DumpPath(existing))));

  ASSERT_TRUE(::RemoveDirectoryW(MetadataPath().c_str()));
  // With the real file back in place the report is found again, so none of the failed calls
  // changed it.
  ASSERT_TRUE(::MoveFileW(temp_.Append(L"metadata.saved").c_str(), MetadataPath().c_str()));
  EXPECT_EQ(Find(existing).uuid, existing);
}

// --- the metadata file ---

std::string Header(uint32_t magic, uint32_t version, uint32_t num_records) {
  // A raw header with zero padding; sizeof is 16, as the header's static_assert pins.
  MetadataFileHeader header = {magic, version, num_records, 0};
  return std::string(reinterpret_cast<const char*>(&header), sizeof(header));
}

std::string Record(const UUID& uuid, uint32_t file_path_index, uint32_t id_index, int32_t state = 0) {
  // Zero-initialised so that padding, flags and upload fields are 0 unless set; state 0 is what
  // the valid cases use.
  MetadataRecord record = {};
  record.uuid = uuid;
  record.file_path_index = file_path_index;
  record.id_index = id_index;
  record.creation_time = 1000;
  record.state = state;
  return std::string(reinterpret_cast<const char*>(&record), sizeof(record));
}

TEST_F(CrashReportDatabaseTest, EmptyMetadataFileIsAnEmptyDatabaseAndGetsAHeader) {
  // An empty metadata file is read as a database with no reports.
  ASSERT_TRUE(WriteStringToFile(MetadataPath(), ""));
  EXPECT_TRUE(All().empty());
  EXPECT_EQ(ReadFileToString(MetadataPath()).size(), 0u);  // reading alone writes nothing
  const UUID uuid = AddReport();
  // 16 bytes of header, one 56-byte record and a 42-byte string table: the 36-character UUID plus
  // ".dmp" plus its NUL is 41, and the empty id adds one more NUL.
  EXPECT_EQ(ReadFileToString(MetadataPath()).size(), 16u + 56u + 42u);
  ASSERT_EQ(database_->RemoveReport(uuid), DatabaseStatus::kOk);
  // Removing the only report shrinks the file back to a bare header with zero records.
  EXPECT_EQ(ReadFileToString(MetadataPath()), Header(MetadataFileHeader::kMagic, 1, 0));
}

// The UUIDs of the minidumps in the reports directory.
std::set<UUID> DumpsOnDisk(const base::FilePath& database) {
  std::set<UUID> uuids;
  // A missing reports directory gives an empty set.
  if (auto entries = ListDirectory(database.Append(L"reports"))) {
    for (const DirectoryEntry& entry : *entries) {
      UUID uuid;
      // The first 36 characters of a minidump's name are its UUID's text; names that do not parse
      // are skipped.
      if (uuid.InitializeFromString(std::wstring_view(entry.name).substr(0, 36))) uuids.insert(uuid);
    }
  }
  return uuids;
}

std::set<UUID> Recorded(const std::vector<ReportRecord>& records) {
  std::set<UUID> uuids;
  for (const ReportRecord& record : records) uuids.insert(record.report.uuid);
  return uuids;
}

TEST_F(CrashReportDatabaseTest, DamagedMetadataReadsAsEmptyAndItsMinidumpsComeBackOnTheNextChange) {
  UUID uuid;
  ASSERT_TRUE(uuid.InitializeWithNew());
  const std::string name = uuid.ToString() + ".dmp";
  // The second NUL is the empty string at offset name.size(), which the valid case uses as its id.
  const std::string table = name + '\0' + '\0';
  const uint32_t magic = MetadataFileHeader::kMagic;
  // Only "valid" points its id at the empty string; the rest differ in one way each: a magic other
  // than kMagic, a version other than 1, kMaxRecords records (too many), kMaxRecords - 1 records
  // claiming far more bytes than the file holds, 10 of the 16 header bytes, a table without its
  // final NUL, no table at all, an index one past the table's end, and an index of 0xFFFFFFFF.
  struct Case {
    const char* what;
    std::string contents;
  } cases[] = {
      {"valid", Header(magic, 1, 1) + Record(uuid, 0, static_cast<uint32_t>(name.size())) + table},
      {"bad magic", Header(0x4C524B53, 1, 1) + Record(uuid, 0, 0) + table},
      {"bad version", Header(magic, 2, 1) + Record(uuid, 0, 0) + table},
      {"too many records", Header(magic, 1, 76695845) + Record(uuid, 0, 0) + table},
      {"records past the end", Header(magic, 1, 76695844) + Record(uuid, 0, 0) + table},
      {"short header", Header(magic, 1, 1).substr(0, 10)},
      {"no final NUL", Header(magic, 1, 1) + Record(uuid, 0, 0) + name},
      {"no string table", Header(magic, 1, 1) + Record(uuid, 0, 0)},
      {"index past the table", Header(magic, 1, 1) + Record(uuid, 0, static_cast<uint32_t>(table.size())) + table},
      {"huge index", Header(magic, 1, 1) + Record(uuid, 0xFFFFFFFF, 0) + table},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case is told apart by its label alone.
    const bool valid = std::string(c.what) == "valid";
    // The minidump is written again for each case, so the record always has a file to point to.
    ASSERT_TRUE(WriteStringToFile(DumpPath(uuid), "MDMP"));
    ASSERT_TRUE(WriteStringToFile(MetadataPath(), c.contents));
    // A damaged file lists no records and no pending reports.
    EXPECT_EQ(All().size(), valid ? 1u : 0u);
    EXPECT_EQ(Pending().size(), valid ? 1u : 0u);
    // The next change writes a well-formed file. A damaged one lost track of reports, so the
    // rewrite takes every minidump that no record claims back in (the reports added by earlier
    // cases too); a valid one is trusted as it stands.
    const UUID added = AddReport();
    const auto all = All();
    if (valid) {
      EXPECT_EQ(Recorded(all), (std::set<UUID>{uuid, added}));
    } else {
      // After a damaged read, the rewrite records every minidump on disk, each exactly once.
      EXPECT_EQ(Recorded(all), DumpsOnDisk(path_));
      EXPECT_EQ(all.size(), DumpsOnDisk(path_).size());
    }
    const std::string rewritten = ReadFileToString(MetadataPath());
    // The rewritten header's count matches the records listed.
    EXPECT_EQ(rewritten.substr(0, 16), Header(magic, 1, static_cast<uint32_t>(all.size())));
  }
}

TEST_F(CrashReportDatabaseTest, DamagedRecordsNeverCostAnotherReportItsMinidump) {
  UUID a, b, c;
  ASSERT_TRUE(a.InitializeWithNew());
  ASSERT_TRUE(b.InitializeWithNew());
  ASSERT_TRUE(c.InitializeWithNew());
  const std::string name_a = a.ToString() + ".dmp", name_b = b.ToString() + ".dmp", name_c = c.ToString() + ".dmp";
  // Names at known offsets: a, b, c, then the empty id.
  const std::string table = name_a + '\0' + name_b + '\0' + name_c + '\0' + "NUL" + '\0' + "aux.dmp" + '\0' + '\0';
  // Each 40-character name plus its NUL takes 41 bytes, so the names start at 0, 41 and 82;
  // "NUL\0" takes 4 bytes up to 127, and "aux.dmp\0" 8 bytes up to 135, where the final NUL is the
  // empty id.
  const uint32_t at_a = 0, at_b = 41, at_c = 82, at_nul = 123, at_aux = 127, empty = 135;
  // The table ends one byte past the empty string's offset: 136 bytes.
  ASSERT_EQ(table.size(), empty + 1u);
  // The header's count comes from the records given, and the shared table follows them.
  auto file = [&](std::vector<std::string> records) {
    std::string contents = Header(MetadataFileHeader::kMagic, 1, static_cast<uint32_t>(records.size()));
    for (const std::string& record : records) contents += record;
    return contents + table;
  };
  // In "another report's file" b names a's minidump, so only a and c are listed; in "device names"
  // a and b name Windows device names, so only c is listed. Removing a report whose record was
  // dropped returns not found and deletes nothing.
  struct Case {
    const char* what;
    std::string contents;
    std::set<UUID> listed;
    // Removed after reading: not_found when its record was left out.
    UUID remove;
    DatabaseStatus remove_status;
    // The minidumps still there at the end.
    std::set<UUID> kept;
  } cases[] = {
      // The first record took the third's UUID: it is not its own file's report, and the third is
      // intact. The file is damaged, so no minidump is an orphan.
      {"UUID of a later record", file({Record(c, at_a, empty), Record(b, at_b, empty), Record(c, at_c, empty)}), {b, c},
       b, DatabaseStatus::kOk, {a, c}},
      // Intact records that share a UUID; a's minidump is a plain orphan.
      {"the same record twice", file({Record(c, at_c, empty), Record(b, at_b, empty), Record(c, at_c, empty)}), {b, c},
       b, DatabaseStatus::kOk, {c}},
      {"another report's file", file({Record(a, at_a, empty), Record(b, at_a, empty), Record(c, at_c, empty)}), {a, c},
       b, DatabaseStatus::kNotFound, {a, b, c}},
      {"device names", file({Record(a, at_nul, empty), Record(b, at_aux, empty), Record(c, at_c, empty)}), {c}, a,
       DatabaseStatus::kNotFound, {a, b, c}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    for (const UUID& uuid : {a, b, c}) {
      ASSERT_TRUE(WriteStringToFile(DumpPath(uuid), "MDMP"));
      // Every minidump is two hours old, so age alone would never keep one from the sweep.
      SetLastWriteTime(DumpPath(uuid), Now() - 7200);
    }
    ASSERT_TRUE(WriteStringToFile(MetadataPath(), test.contents));
    EXPECT_EQ(Recorded(All()), test.listed);

    // A sweep that takes every orphan, however young.
    database_->SweepDatabase(0);
    // The sweep leaves the records as they were read.
    EXPECT_EQ(Recorded(All()), test.listed);
    EXPECT_EQ(database_->RemoveReport(test.remove), test.remove_status);
    // The minidumps left at the end are exactly those each case expects.
    EXPECT_EQ(DumpsOnDisk(path_), test.kept);
  }
}

TEST_F(CrashReportDatabaseTest, RecordsWithPathsOrStatesThatCannotBeTrustedAreDropped) {
  UUID a, b, c;
  ASSERT_TRUE(a.InitializeWithNew());
  ASSERT_TRUE(b.InitializeWithNew());
  ASSERT_TRUE(c.InitializeWithNew());
  const std::string good = a.ToString() + ".dmp";
  const std::string escaping = "..\\..\\victim.txt";
  ASSERT_TRUE(WriteStringToFile(DumpPath(a), "MDMP"));
  ASSERT_TRUE(WriteStringToFile(temp_.Append(L"victim.txt"), "precious"));
  std::string table = good + '\0' + escaping + '\0' + '\0';
  // The escaping path starts right after good and its NUL: 40 + 1 = 41.
  const uint32_t escaping_at = static_cast<uint32_t>(good.size() + 1);
  // The last byte of the table, the final NUL, serves as every record's empty id.
  const uint32_t empty_at = static_cast<uint32_t>(table.size() - 1);
  const std::string contents = Header(MetadataFileHeader::kMagic, 1, 3) + Record(a, 0, empty_at) +
                               Record(b, escaping_at, empty_at) + Record(c, 0, empty_at, /*state=*/7) + table;
  ASSERT_TRUE(WriteStringToFile(MetadataPath(), contents));

  const auto all = All();
  // Only a survives: b is dropped for a path that leaves the reports directory, c for its state.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].report.uuid, a);
  EXPECT_EQ(database_->RemoveReport(b), DatabaseStatus::kNotFound);
  // The file outside the database that b's path named is left as it was.
  EXPECT_EQ(ReadFileToString(temp_.Append(L"victim.txt")), "precious");
}

TEST_F(CrashReportDatabaseTest, EveryTruncationOfAValidMetadataFileReadsAsEmpty) {
  const UUID first = AddReport();
  const UUID second = AddReport();
  std::unique_ptr<const Upload> upload;
  // The second report is completed with the id "answer", so the string table holds a non-empty id.
  ASSERT_EQ(database_->CheckOutForUpload(second, &upload, false), DatabaseStatus::kOk);
  ASSERT_EQ(database_->RecordUploadComplete(std::move(upload), "answer"), DatabaseStatus::kOk);
  const std::string valid = ReadFileToString(MetadataPath());
  // 16 header bytes, two 56-byte records, two 41-byte minidump names, one NUL for the first
  // report's empty id and 7 bytes for "answer" with its NUL.
  ASSERT_EQ(valid.size(), 16u + 2 * 56u + 2 * 41u + 1u + 7u);

  // Every strict prefix of the file, from 0 bytes up to one short of its full size.
  for (size_t length = 0; length < valid.size(); ++length) {
    SCOPED_TRACE(length);
    ASSERT_TRUE(WriteStringToFile(MetadataPath(), valid.substr(0, length)));
    std::vector<ReportRecord> records;
    ASSERT_EQ(database_->ListAllReports(&records), DatabaseStatus::kOk);
    // Every cut either loses part of the header, a record, or the terminator of the last
    // string, or leaves an index past the shortened table.
    EXPECT_TRUE(records.empty());
    Report report;
    // A truncated file hides even the first report.
    EXPECT_EQ(database_->FindReport(first, &report), DatabaseStatus::kNotFound);
  }
  ASSERT_TRUE(WriteStringToFile(MetadataPath(), valid));
  // The whole file still reads in full, so the empty results above came from the cuts alone.
  const auto all = All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].report.id, "answer");
  EXPECT_EQ(all[1].state, ReportState::kCompleted);
}

// Every operation that changes the database, run once per file step with that step failing (or
// its process dying there), until it runs through. A failure must be reported and must leave the
// metadata file exactly as it was; a new report whose metadata failed takes its files with it.
class MetadataFaultTest : public CrashReportDatabaseTest {
 protected:
  void SetUp() override {
    CrashReportDatabaseTest::SetUp();
    ASSERT_TRUE(database_->SettingsFile());
    // The fixture starts with three reports: first pending with an attachment, second completed
    // with a server id, third pending.
    first_ = AddReport("first", {{"a.txt", "a"}});
    second_ = AddReport("second");
    std::unique_ptr<const Upload> upload;
    ASSERT_EQ(database_->CheckOutForUpload(second_, &upload, false), DatabaseStatus::kOk);
    ASSERT_EQ(database_->RecordUploadComplete(std::move(upload), "answer-from-the-server"), DatabaseStatus::kOk);
    third_ = AddReport("third");
    // The metadata image that tests write back to return to the starting state.
    before_ = ReadFileToString(MetadataPath());
  }
  // The fault is lifted after every test, so an assertion that leaves a loop early cannot pass an
  // armed fault on to the next test.
  void TearDown() override { SetMetadataFaultForTesting(-1); }

  // Everything a reader sees of every report.
  std::string Listing() {
    std::string text;
    for (const ReportRecord& record : All()) {
      const Report& r = record.report;
      // One line per report with every field a reader can see, so any change to a report changes
      // the text.
      text += r.uuid.ToString() + " " + ReportStateName(record.state) + " " + r.id + " " +
              std::to_string(r.upload_attempts) + " " + std::to_string(r.uploaded) + " " +
              std::to_string(r.upload_explicitly_requested) + " " + std::to_string(r.total_size) + "\n";
    }
    return text;
  }

  // Runs `operation` with the fault at step 0, 1, 2... until it runs through without meeting it.
  // `prepare` runs before each try, `after_failure` after each failed one. A failed try must
  // leave the metadata file as it was and, with `same_listing`, every report as readers saw it.
  void EveryStep(MetadataFault fault, const std::function<void()>& prepare,
                 const std::function<DatabaseStatus()>& operation, const std::function<void()>& after_failure,
                 bool same_listing = true) {
    for (int step = 0;; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      // Thirty steps is the bound the test sets; an operation still failing by then counts as one
      // that never completes.
      ASSERT_LT(step, 30) << "the operation never ran through";
      // The state is prepared and read before arming the fault, so these reads use up none of the
      // counted steps.
      prepare();
      const std::string before = ReadFileToString(MetadataPath());
      const std::string listed = Listing();
      SetMetadataFaultForTesting(step, fault);
      const DatabaseStatus status = operation();
      // The fault is no longer pending once the operation reached the armed step, so the step was
      // hit and the operation must have failed.
      const bool struck = !MetadataFaultPendingForTesting();
      SetMetadataFaultForTesting(-1);
      if (!struck) {
        // An operation that never reached the armed step ran through all of its steps and must
        // succeed.
        EXPECT_EQ(status, DatabaseStatus::kOk);
        return;
      }
      EXPECT_EQ(status, DatabaseStatus::kDatabaseError);
      // A failed operation leaves the metadata file byte for byte as it was before the try.
      EXPECT_EQ(ReadFileToString(MetadataPath()), before);
      if (same_listing) EXPECT_EQ(Listing(), listed);
      after_failure();
      ++failures_;
    }
  }

  UUID first_, second_, third_;
  std::string before_;
  int failures_ = 0;
};

TEST_F(MetadataFaultTest, AFailedStepOfAnyChangeIsReportedAndLosesNoReport) {
  const std::string listed = Listing();
  for (MetadataFault fault : {MetadataFault::kError, MetadataFault::kDeath}) {
    SCOPED_TRACE(fault == MetadataFault::kError ? "error" : "death");
    // A new report: its minidump and attachment go with the failure.
    base::FilePath dump;
    UUID added;
    EveryStep(
        fault, [] {},
        [&] {
          std::unique_ptr<Writer> writer;
          EXPECT_EQ(database_->PrepareNewCrashReport(&writer), DatabaseStatus::kOk);
          // The minidump's path is kept before the writer is moved into the database.
          dump = writer->file_path();
          EXPECT_TRUE(writer->Writer()->Write("new", 3));
          EXPECT_TRUE(writer->CreateAttachment("n.txt"));
          return database_->FinishedWritingCrashReport(std::move(writer), &added);
        },
        [&] { EXPECT_FALSE(PathExists(dump)); });
    ASSERT_EQ(Find(added).uuid, added);
    EXPECT_EQ(ReadFileToString(DumpPath(added)), "new");
    // The report finally filed is removed so the listing is back to its start before the next
    // operation.
    ASSERT_EQ(database_->RemoveReport(added), DatabaseStatus::kOk);
    ASSERT_EQ(Listing(), listed);

    // A removal: the minidump stays while its record does.
    EveryStep(
        fault, [] {}, [&] { return database_->RemoveReport(first_); },
        [&] { EXPECT_TRUE(IsRegularFile(base::FilePath(DumpPath(first_)))); });
    EXPECT_FALSE(PathExists(base::FilePath(DumpPath(first_))));
    // The minidump, the attachment and the metadata are put back so that the next fault kind
    // starts from the same three reports.
    ASSERT_TRUE(WriteStringToFile(DumpPath(first_), "first"));
    ASSERT_TRUE(::CreateDirectoryW(AttachmentsPath(first_).c_str(), nullptr));
    ASSERT_TRUE(WriteStringToFile(AttachmentsPath(first_) + L"\\a.txt", "a"));
    ASSERT_TRUE(WriteStringToFile(MetadataPath(), before_));
    ASSERT_EQ(Listing(), listed);

    // State changes: nothing half done.
    EveryStep(fault, [] {}, [&] { return database_->SkipUpload(third_, SkipReason::kThrottled); }, [] {});
    EveryStep(fault, [] {}, [&] { return database_->MarkForUpload(third_); }, [] {});
    std::unique_ptr<const Upload> upload;
    // The loop ends on the first try that runs through, so upload then holds a successful
    // check-out.
    EveryStep(fault, [] {}, [&] { return database_->CheckOutForUpload(third_, &upload, false); }, [] {});
    ASSERT_TRUE(upload);
    // Dropped without a completion, the upload counts as one failed attempt.
    upload.reset();  // a failed attempt, recorded
    EXPECT_EQ(Find(third_).upload_attempts, 1);
    // A failed record of a successful attempt leaves the report checked out in the file; the
    // reader that sees its uploader gone takes it as sent, never back to pending, where it would
    // be sent again.
    const std::string third_pending = ReadFileToString(MetadataPath());
    // Each try starts from the third report pending and checks it out again, since the previous
    // try consumed the upload.
    EveryStep(
        fault,
        [&] {
          ASSERT_TRUE(WriteStringToFile(MetadataPath(), third_pending));
          ASSERT_EQ(database_->CheckOutForUpload(third_, &upload, false), DatabaseStatus::kOk);
        },
        [&] { return database_->RecordUploadComplete(std::move(upload), "done"); },
        [&] {
          // After a failed completion only first is pending: the reader takes third as sent, with
          // its server id.
          EXPECT_EQ(Pending().size(), 1u);
          const Report sent = Find(third_);
          EXPECT_TRUE(sent.uploaded);
          EXPECT_EQ(sent.id, "done");
        },
        /*same_listing=*/false);
    const Report uploaded = Find(third_);
    EXPECT_TRUE(uploaded.uploaded);
    EXPECT_EQ(uploaded.id, "done");
    // second and third are now completed.
    EXPECT_EQ(Completed().size(), 2u);

    ASSERT_TRUE(WriteStringToFile(MetadataPath(), before_));
    ASSERT_EQ(Listing(), listed);
  }
  // Over both fault kinds, the operations together hit more than 50 failing steps.
  EXPECT_GT(failures_, 50);
}

TEST_F(MetadataFaultTest, ASweepThatCannotWriteDeletesNoMinidump) {
  // third's record loses its minidump, so a completed sweep has exactly one stale record to drop.
  ASSERT_TRUE(::DeleteFileW(DumpPath(third_).c_str()));
  // The first report's minidump, old, is claimed; a failed sweep must not orphan it.
  SetLastWriteTime(DumpPath(first_), Now() - 7200);
  for (MetadataFault fault : {MetadataFault::kError, MetadataFault::kDeath}) {
    for (int step = 0;; ++step) {
      SCOPED_TRACE(step);
      ASSERT_LT(step, 30);
      SetMetadataFaultForTesting(step, fault);
      // A ttl of 0 makes any unrecorded minidump old enough to be removed.
      const int removed = database_->SweepDatabase(0);
      const bool struck = !MetadataFaultPendingForTesting();
      SetMetadataFaultForTesting(-1);
      // Whether the sweep failed or ran through, both recorded minidumps remain.
      EXPECT_TRUE(IsRegularFile(base::FilePath(DumpPath(first_))));
      EXPECT_TRUE(IsRegularFile(base::FilePath(DumpPath(second_))));
      if (!struck) {
        EXPECT_EQ(removed, 1);  // the third's record
        break;
      }
      // A failed sweep reports nothing removed and leaves the metadata file unchanged.
      EXPECT_EQ(removed, 0);
      EXPECT_EQ(ReadFileToString(MetadataPath()), before_);
    }
    // The file is reset so that the next fault kind starts from the same records.
    ASSERT_TRUE(WriteStringToFile(MetadataPath(), before_));
  }
}

TEST_F(CrashReportDatabaseTest, MinidumpsOfADamagedMetadataFileAreNeverSweptAndComeBackAsReports) {
  const UUID uuid = AddReport("dump", {{"a.txt", "a"}});
  SetLastWriteTime(DumpPath(uuid), Now() - 7200);
  for (const std::string& damage :
       {std::string("garbage that is not a metadata file"), Header(MetadataFileHeader::kMagic, 1, 0).substr(0, 12)}) {
    ASSERT_TRUE(WriteStringToFile(MetadataPath(), damage));
    EXPECT_TRUE(All().empty());
    // Even with a ttl of 0, a sweep over unreadable metadata removes nothing.
    EXPECT_EQ(database_->SweepDatabase(0), 0);
    EXPECT_TRUE(IsRegularFile(base::FilePath(DumpPath(uuid))));
    EXPECT_TRUE(IsRegularFile(base::FilePath(AttachmentsPath(uuid) + L"\\a.txt")));
  }
  // The next change takes the minidump back in as a pending report dated by its last write, and
  // from then on the sweep keeps it as any other.
  const UUID added = AddReport();
  const auto all = All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].report.uuid, added);
  // The recovered report is listed after the newly added one.
  EXPECT_EQ(all[1].report.uuid, uuid);
  EXPECT_EQ(all[1].state, ReportState::kPending);
  // Its creation time is taken from the minidump's last write, two hours back, within 5 seconds.
  EXPECT_NEAR(static_cast<double>(all[1].report.creation_time), static_cast<double>(Now() - 7200), 5);
  // 4 bytes of "dump" plus the 1-byte attachment.
  EXPECT_EQ(all[1].report.total_size, 5u);
  // Now recorded, the old minidump is kept by the sweep like any other report.
  EXPECT_EQ(database_->SweepDatabase(0), 0);
  EXPECT_EQ(All().size(), 2u);
}

TEST_F(CrashReportDatabaseTest, AMetadataFileTooLargeToBeRealIsDamageAndIsNotRead) {
  const UUID uuid = AddReport();
  SetLastWriteTime(DumpPath(uuid), Now() - 7200);
  {
    // Far beyond what any pruned database holds; made sparse, by moving its end.
    base::win::ScopedHandle file(::CreateFileW(MetadataPath().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                               FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file.is_valid());
    // Seeking to (128 << 20) + 1 bytes and truncating there sets the end of file, making the file
    // that long without writing its contents.
    ASSERT_EQ(SeekFile(file.get(), (int64_t{128} << 20) + 1, FileSeekWhence::kBegin), (int64_t{128} << 20) + 1);
    ASSERT_TRUE(TruncateFileHere(file.get()));
  }
  // The oversized file is taken as damaged: no records, and a sweep removes nothing.
  EXPECT_TRUE(All().empty());
  EXPECT_EQ(database_->SweepDatabase(0), 0);
  EXPECT_TRUE(IsRegularFile(base::FilePath(DumpPath(uuid))));
  const UUID added = AddReport();
  EXPECT_EQ(Recorded(All()), (std::set<UUID>{uuid, added}));
  // The rewrite builds a small file from the records, not from the oversized one.
  EXPECT_LT(ReadFileToString(MetadataPath()).size(), 1000u);
}

TEST_F(CrashReportDatabaseTest, SettingsFileIsMadeOnceWhicheverThreadAsksFirst) {
  std::vector<std::thread> threads;
  std::vector<Settings*> seen(8);
  for (size_t i = 0; i < seen.size(); ++i) {
    // Eight threads ask at once; the once_flag in the database makes the settings file exactly
    // once.
    threads.emplace_back([&, i] { seen[i] = database_->SettingsFile(); });
  }
  for (auto& thread : threads) thread.join();
  // Every thread gets the same Settings object.
  for (Settings* settings : seen) EXPECT_EQ(settings, seen[0]);
  EXPECT_EQ(seen[0]->file_path(), path_.Append(L"settings.dat"));
  // The settings file is created on disk at 40 bytes.
  EXPECT_EQ(ReadFileToString(path_.Append(L"settings.dat").value()).size(), 40u);
}

TEST_F(CrashReportDatabaseTest, ThreadsSharingOneDatabaseObjectLoseNoReports) {
  constexpr int kThreads = 4;
  constexpr int kReports = 60;
  std::vector<std::vector<UUID>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kReports; ++i) {
        std::unique_ptr<Writer> writer;
        // A thread stops at its first failure, which leaves its list short and fails the size
        // check below.
        if (database_->PrepareNewCrashReport(&writer) != DatabaseStatus::kOk) return;
        UUID uuid;
        if (database_->FinishedWritingCrashReport(std::move(writer), &uuid) != DatabaseStatus::kOk) return;
        made[t].push_back(uuid);
        // Interleave state changes so that rewrites race with appends.
        if (i % 3 == 0) database_->SkipUpload(uuid, SkipReason::kThrottled);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<UUID> expected;
  for (const auto& list : made) {
    // Every thread filed all of its reports.
    EXPECT_EQ(list.size(), static_cast<size_t>(kReports));
    expected.insert(list.begin(), list.end());
  }
  std::set<UUID> recorded;
  for (const ReportRecord& record : All()) recorded.insert(record.report.uuid);
  // The metadata records exactly the UUIDs filed, none lost and none extra.
  EXPECT_EQ(recorded, expected);
  // i % 3 == 0 holds for 20 of the 60 values of i, so each of the 4 threads skipped 20 reports: 80
  // completed.
  EXPECT_EQ(Completed().size(), static_cast<size_t>(kThreads * 20));
}

// --- several processes on one database ---

struct ChildLog {
  std::vector<UUID> created;
  std::vector<UUID> removed;  // by a RemoveReport that dropped the record
};

ChildLog ParseChildLog(const std::string& text) {
  ChildLog log;
  std::istringstream lines(text);
  std::string kind, uuid_text;
  // Each log entry is a kind word and a UUID's text, separated by whitespace.
  while (lines >> kind >> uuid_text) {
    UUID uuid;
    EXPECT_TRUE(uuid.InitializeFromString(uuid_text)) << uuid_text;
    // Kinds other than created and removed are read but ignored.
    if (kind == "created") log.created.push_back(uuid);
    if (kind == "removed") log.removed.push_back(uuid);
  }
  return log;
}

// The server took the report, but its success could not be written down: neither this process
// nor another one sends it again, and it is completed as sent with the server's answer once
// anything is written.
TEST_F(CrashReportDatabaseTest, AnAcceptedUploadWhoseRecordFailedIsNeverPendingAgain) {
  const UUID uuid = AddReport();
  std::unique_ptr<const Upload> upload;
  ASSERT_EQ(database_->CheckOutForUpload(uuid, &upload, false), DatabaseStatus::kOk);
  // Step 0 makes the first file step of the completion fail.
  SetMetadataFaultForTesting(0);
  EXPECT_EQ(database_->RecordUploadComplete(std::move(upload), "server-id"), DatabaseStatus::kDatabaseError);
  // The fault was reached, so the failure came from the injected step.
  ASSERT_FALSE(MetadataFaultPendingForTesting());
  SetMetadataFaultForTesting(-1);

  // A second database object on the same directory sees the same file, as a second process would.
  auto other = CrashReportDatabaseWin::Open(path_, false);
  ASSERT_TRUE(other);
  for (CrashReportDatabaseWin* database : {database_.get(), other.get()}) {
    std::vector<Report> pending;
    ASSERT_EQ(database->ListPendingReports(&pending), DatabaseStatus::kOk);
    EXPECT_TRUE(pending.empty());
    // Neither object lists the report as pending or lets it be checked out again.
    EXPECT_EQ(database->CheckOutForUpload(uuid, &upload, false), DatabaseStatus::kNotFound);
  }
  // The next change writes it down.
  AddReport("another");
  ASSERT_EQ(All().size(), 2u);
  // The report's record is now completed in the file.
  EXPECT_EQ(All()[0].state, ReportState::kCompleted);
  const Report report = Find(uuid);
  EXPECT_TRUE(report.uploaded);
  EXPECT_EQ(report.id, "server-id");
  // The server's id and the single attempt survive from the completion that had failed.
  EXPECT_EQ(report.upload_attempts, 1);
}

// A writer that may not wait (the fallback dumping a crashed handler, which may hold the locks)
// gives up on the locks at its limit; its report is kept and filed by the next listing.
TEST_F(CrashReportDatabaseTest, AWriterThatCannotWaitLeavesItsReportForTheNextListing) {
  ASSERT_TRUE(database_->SettingsFile());
  const UUID filed_before = AddReport("filed");
  // Opens the database's metadata.lock and takes an exclusive blocking lock on it, so every other
  // database object must wait for that lock.
  base::win::ScopedHandle held_lock(::CreateFileW((path_.value() + L"\\metadata.lock").c_str(),
                                                  GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(held_lock.is_valid());
  ASSERT_EQ(LockWholeFile(held_lock.get(), FileLocking::kExclusive, FileLockingBlocking::kBlocking),
            FileLockingResult::kSuccess);

  auto impatient = CrashReportDatabaseWin::Open(path_, false);
  ASSERT_TRUE(impatient);
  // 100 milliseconds, after which each lock wait in this object gives up.
  impatient->SetLockWaitLimit(100);
  std::vector<Report> pending;
  // The listing cannot get the lock in time, so it fails with database_error.
  EXPECT_EQ(impatient->ListPendingReports(&pending), DatabaseStatus::kDatabaseError);
  std::unique_ptr<Writer> writer;
  // Preparing the report needs no metadata lock, so it succeeds.
  ASSERT_EQ(impatient->PrepareNewCrashReport(&writer), DatabaseStatus::kOk);
  ASSERT_TRUE(writer->Writer()->Write("unfiled", 7));
  ASSERT_TRUE(writer->CreateAttachment("log.txt"));
  const base::FilePath dump = writer->file_path();
  UUID uuid;
  EXPECT_EQ(impatient->FinishedWritingCrashReportOrLeaveUnfiled(std::move(writer), &uuid), DatabaseStatus::kBusy);
  // The unfiled report keeps its minidump with the bytes written.
  EXPECT_EQ(ReadFileToString(dump.value()), "unfiled");
  // Releasing the lock lets the fixture's database take it again.
  ASSERT_TRUE(UnlockWholeFile(held_lock.get()));

  // Not judged an orphan, however old, and filed once as a pending report.
  SetLastWriteTime(dump.value(), Now() - 30 * 86400);
  // Run twice: the report is filed once, in the first round, and the second round neither
  // duplicates nor sweeps it.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(database_->SweepDatabase(0), 0);
    ASSERT_EQ(Pending().size(), 2u);
    EXPECT_EQ(Pending()[0].uuid, filed_before);
    EXPECT_EQ(Pending()[1].uuid, uuid);
  }
  // Its attachments directory was kept along with the minidump.
  EXPECT_TRUE(IsDirectory(base::FilePath(AttachmentsPath(uuid))));
  // The marker went with the filing: a report removed later does not come back.
  ASSERT_EQ(database_->RemoveReport(uuid), DatabaseStatus::kOk);
  // Only the report filed first is left pending.
  EXPECT_EQ(Pending().size(), 1u);
}

TEST_F(CrashReportDatabaseTest, AReportWhoseUploaderDiedGoesBackToPending) {
  const UUID uuid = AddReport();
  // The event name includes this process's id, so it is unique to this test process.
  const std::wstring event_name = L"skorrel_checkout_" + std::to_wstring(::GetCurrentProcessId());
  base::win::ScopedHandle checked_out(::CreateEventW(nullptr, TRUE, FALSE, event_name.c_str()));
  ASSERT_TRUE(checked_out.is_valid());
  testing_support::ChildProcess child;
  ASSERT_TRUE(child.Start(L"\"" + testing_support::BinPath(L"database_checkout_child.exe") + L"\" \"" +
                          path_.value() + L"\" " + uuid.ToWideString() + L" " + event_name));
  // With bWaitAll FALSE, WAIT_OBJECT_0 means the checked-out event was signalled first; the child
  // exiting first would return WAIT_OBJECT_0 + 1.
  const HANDLE waits[] = {checked_out.get(), child.process()};
  ASSERT_EQ(::WaitForMultipleObjects(2, waits, FALSE, 60000), WAIT_OBJECT_0) << "the child did not check out";

  // While its uploader lives, the report is its uploader's, in every operation and every process.
  std::unique_ptr<const Upload> upload;
  // While the child lives, the report is busy to this process and shows as uploading.
  EXPECT_EQ(database_->CheckOutForUpload(uuid, &upload, false), DatabaseStatus::kBusy);
  EXPECT_EQ(database_->SkipUpload(uuid, SkipReason::kThrottled), DatabaseStatus::kBusy);
  EXPECT_TRUE(Pending().empty());
  ASSERT_EQ(All().size(), 1u);
  EXPECT_EQ(All()[0].state, ReportState::kUploading);

  child.Terminate();
  // After Terminate, Wait confirms the child is gone before the database is asked again.
  ASSERT_TRUE(child.Wait());
  // Gone: the report is pending again, with the attempt counted, and another uploader takes it.
  const auto pending = Pending();
  ASSERT_EQ(pending.size(), 1u);
  // The child's attempt was counted when the report went back to pending.
  EXPECT_EQ(pending[0].upload_attempts, 1);
  EXPECT_NE(pending[0].last_upload_attempt_time, 0);
  ASSERT_EQ(database_->CheckOutForUpload(uuid, &upload, false), DatabaseStatus::kOk);
  ASSERT_EQ(database_->RecordUploadComplete(std::move(upload), "id"), DatabaseStatus::kOk);
  const Report report = Find(uuid);
  EXPECT_TRUE(report.uploaded);
  // Two attempts: the child's, which never finished, and this one.
  EXPECT_EQ(report.upload_attempts, 2);
}

TEST_F(CrashReportDatabaseTest, ProcessesSharingTheDatabaseLoseAndDuplicateNothing) {
  constexpr int kChildren = 4;
  constexpr int kOperations = 300;
  std::vector<testing_support::ChildProcess> children(kChildren);
  std::vector<std::wstring> logs;
  for (int i = 0; i < kChildren; ++i) {
    // Each child writes a log of what it did that the parent parses afterwards.
    logs.push_back(temp_.Append(L"child" + std::to_wstring(i) + L".log"));
    const std::wstring command = L"\"" + testing_support::BinPath(L"database_stress_child.exe") + L"\" \"" +
                                 path_.value() + L"\" " + std::to_wstring(i + 1) + L" " +
                                 std::to_wstring(kOperations) + L" \"" + logs.back() + L"\"";
    testing_support::LaunchOptions options;
    // A child's stderr goes to a file, shown below if the child fails.
    options.stderr_path = temp_.Append(L"child" + std::to_wstring(i) + L".err");
    ASSERT_TRUE(children[i].Start(command, options));
  }
  for (int i = 0; i < kChildren; ++i) {
    // Waits up to 240 seconds; an empty result means the child did not finish in time.
    const auto code = children[i].Wait(240000);
    ASSERT_TRUE(code) << "child " << i << " did not finish";
    EXPECT_EQ(*code, 0u) << "child " << i << ": "
                         << ReadFileToString(temp_.Append(L"child" + std::to_wstring(i) + L".err"));
  }

  std::set<UUID> created, removed;
  size_t created_count = 0;
  for (const std::wstring& path : logs) {
    const ChildLog log = ParseChildLog(ReadFileToString(path));
    created_count += log.created.size();
    // A set and a running count: if the set is smaller, some UUID was created twice.
    created.insert(log.created.begin(), log.created.end());
    for (const UUID& uuid : log.removed) {
      // insert().second is false when the UUID was already in the set, meaning two RemoveReport
      // calls both dropped its record.
      EXPECT_TRUE(removed.insert(uuid).second) << "removed twice: " << uuid.ToString();
    }
  }
  EXPECT_EQ(created.size(), created_count) << "a UUID was handed out twice";
  // The children must have created more than 100 reports for the test to mean anything.
  EXPECT_GT(created.size(), 100u);

  // Every finished report is either still recorded, exactly once, or was removed by one caller.
  std::set<UUID> recorded;
  for (const ReportRecord& record : All()) {
    EXPECT_TRUE(recorded.insert(record.report.uuid).second) << "recorded twice: " << record.report.uuid.ToString();
    // Every child has exited, so no report may be left in the uploading state.
    EXPECT_NE(record.state, ReportState::kUploading) << "left checked out";
    EXPECT_TRUE(IsRegularFile(record.report.file_path));
  }
  for (const UUID& uuid : created) {
    // Exactly one of recorded and removed holds for each created report.
    EXPECT_NE(recorded.count(uuid) > 0, removed.count(uuid) > 0) << uuid.ToString();
  }
  for (const UUID& uuid : recorded) EXPECT_TRUE(created.count(uuid)) << uuid.ToString();

  // The file on disk parses and agrees with what was listed.
  const std::string metadata = ReadFileToString(MetadataPath());
  ASSERT_GE(metadata.size(), 16u);
  // The header's count equals the records listed, so the file on disk agrees with what was read.
  EXPECT_EQ(metadata.substr(0, 16), Header(MetadataFileHeader::kMagic, 1, static_cast<uint32_t>(recorded.size())));

  // No minidump is left without a record, except those whose removal the file system refused.
  const auto dumps = ListDirectory(path_.Append(L"reports"));
  ASSERT_TRUE(dumps);
  for (const DirectoryEntry& entry : *dumps) {
    UUID uuid;
    // Every name in reports starts with a UUID, so nothing but minidumps was left there.
    ASSERT_TRUE(uuid.InitializeFromString(std::wstring_view(entry.name).substr(0, 36))) << base::WideToUTF8(entry.name);
    // A minidump may remain only for a recorded report, or for a removed one whose file could not
    // be deleted.
    EXPECT_TRUE(recorded.count(uuid) || removed.count(uuid)) << base::WideToUTF8(entry.name);
  }
}

}  // namespace
}  // namespace skorrel
