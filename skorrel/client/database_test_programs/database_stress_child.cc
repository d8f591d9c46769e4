// Runs a random mix of database operations against a database that other copies of this program
// use at the same time, and logs the reports it created and removed for the test to account for.
//   database_stress_child DATABASE SEED OPERATIONS LOG
// Exit code 0 when every operation returned a status that is possible under contention.
#include <windows.h>

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/strings/utf.h"
#include "skorrel/client/crash_report_database_win.h"

namespace skorrel {
namespace {

// Drives one process's share of the stress run. Run picks operations with random_ and checks each
// status with Expect against the statuses that contention can produce. The first unexpected status
// clears ok_. log_ collects the UUIDs that were created and removed, and wmain writes it out.
class Stress {
 public:
  Stress(CrashReportDatabaseWin* database, unsigned seed) : database_(database), random_(seed) {}

  bool Run(int operations) {
    // The loop stops at the first failure, so later operations do not run after ok_ becomes false.
    for (int i = 0; i < operations && ok_; ++i) {
      // choice is 0–99, so the branches take 35, 15, 10, 10, 15, 5 and 10 percent: create, upload,
      // skip, mark, remove, sweep and find.
      const unsigned choice = random_() % 100;
      if (choice < 35) {
        Create();
      } else if (choice < 50) {
        Upload();
      } else if (choice < 60) {
        WithPending([&](const UUID& uuid) {
          // Another process may remove or check out the report between the listing and this call,
          // which is why kNotFound and kBusy are accepted.
          Expect("SkipUpload", database_->SkipUpload(uuid, SkipReason::kThrottled),
                 {DatabaseStatus::kOk, DatabaseStatus::kNotFound, DatabaseStatus::kBusy});
        });
      } else if (choice < 70) {
        WithAny([&](const UUID& uuid) {
          Expect("MarkForUpload", database_->MarkForUpload(uuid),
                 {DatabaseStatus::kOk, DatabaseStatus::kNotFound, DatabaseStatus::kBusy,
                  DatabaseStatus::kCannotRequestUpload});
        });
      } else if (choice < 85) {
        WithAny([&](const UUID& uuid) {
          const DatabaseStatus status = database_->RemoveReport(uuid);
          Expect("RemoveReport", status,
                 {DatabaseStatus::kOk, DatabaseStatus::kNotFound, DatabaseStatus::kFileSystemError});
          // A refused delete (another process reading the minidump) still drops the record.
          if (status == DatabaseStatus::kOk || status == DatabaseStatus::kFileSystemError) {
            log_ += "removed " + uuid.ToString() + "\n";
          }
        });
      } else if (choice < 90) {
        // Everything here is young, so only stale records and stray attachments could go.
        database_->SweepDatabase(3600);
      } else {
        // Only found or not found is allowed, because another process may remove the report first.
        WithAny([&](const UUID& uuid) {
          Report report;
          Expect("FindReport", database_->FindReport(uuid, &report), {DatabaseStatus::kOk, DatabaseStatus::kNotFound});
        });
      }
    }
    return ok_;
  }

  const std::string& log() const { return log_; }

 private:
  void Create() {
    std::unique_ptr<CrashReportDatabase::ReportWriter> writer;
    // Creating a report has no contention outcome, so only kOk is accepted.
    if (!Expect("PrepareNewCrashReport", database_->PrepareNewCrashReport(&writer), {DatabaseStatus::kOk})) return;
    // Gives contents of 64 to 4159 bytes (64 + 0..4095).
    const std::string contents(64 + random_() % 4096, 'm');
    writer->Writer()->Write(contents.data(), contents.size());
    // Roughly one report in three gets an attachment.
    if (random_() % 3 == 0) {
      FileWriter* attachment = writer->CreateAttachment("log.txt");
      if (!attachment) Fail("CreateAttachment failed");
      // A missing attachment fails the run, but the report is still finished.
      if (attachment) attachment->Write("attached", 8);
    }
    if (random_() % 10 == 0) return;  // dropped unfinished
    UUID uuid;
    if (Expect("FinishedWritingCrashReport", database_->FinishedWritingCrashReport(std::move(writer), &uuid),
               {DatabaseStatus::kOk})) {
      // Only reports that finished successfully are logged as created, so reports dropped
      // unfinished are not counted.
      log_ += "created " + uuid.ToString() + "\n";
    }
  }

  void Upload() {
    WithPending([&](const UUID& uuid) {
      std::unique_ptr<const CrashReportDatabase::ReportUpload> upload;
      const DatabaseStatus status = database_->CheckOutForUpload(uuid, &upload, true);
      // Only kOk leaves an upload to read; the other allowed statuses return without reading.
      if (!Expect("CheckOutForUpload", status, {DatabaseStatus::kOk, DatabaseStatus::kNotFound, DatabaseStatus::kBusy}) ||
          status != DatabaseStatus::kOk) {
        return;
      }
      char byte;
      upload->Reader()->Read(&byte, 1);
      // Half of the successful check-outs are recorded as complete.
      if (random_() % 2) {
        Expect("RecordUploadComplete", database_->RecordUploadComplete(std::move(upload), "id"),
               {DatabaseStatus::kOk, DatabaseStatus::kNotFound});
      }
      // Otherwise the upload is dropped here, which records a failed attempt.
    });
  }

  template <typename F>
  void WithPending(F f) {
    std::vector<Report> reports;
    if (!Expect("ListPendingReports", database_->ListPendingReports(&reports), {DatabaseStatus::kOk})) return;
    // Picks one report at random; an empty list does nothing.
    if (!reports.empty()) f(reports[random_() % reports.size()].uuid);
  }

  template <typename F>
  void WithAny(F f) {
    std::vector<Report> reports, completed;
    if (!Expect("ListPendingReports", database_->ListPendingReports(&reports), {DatabaseStatus::kOk})) return;
    if (!Expect("ListCompletedReports", database_->ListCompletedReports(&completed), {DatabaseStatus::kOk})) return;
    // Merges pending and completed reports so that any report can be chosen.
    reports.insert(reports.end(), completed.begin(), completed.end());
    if (!reports.empty()) f(reports[random_() % reports.size()].uuid);
  }

  // Returns true when status is one of the allowed values; otherwise it prints the operation and
  // the status name and fails the run.
  bool Expect(const char* what, DatabaseStatus status, std::initializer_list<DatabaseStatus> allowed) {
    for (DatabaseStatus candidate : allowed) {
      if (status == candidate) return true;
    }
    Fail(std::string(what) + " returned " + DatabaseStatusName(status));
    return false;
  }

  void Fail(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    ok_ = false;
  }

  CrashReportDatabaseWin* database_;
  // Seeded from the command line, so this process makes the same sequence of choices for the same
  // seed.
  std::mt19937 random_;
  std::string log_;
  bool ok_ = true;
};

}  // namespace
}  // namespace skorrel

// Exit codes: 2 wrong argument count, 4 database not opened, 5 log not created, 3 an unexpected
// status, 0 success. The log is written even when the run failed.
int wmain(int argc, wchar_t** argv) {
  if (argc != 5) return 2;
  auto database = skorrel::CrashReportDatabaseWin::Open(base::FilePath(argv[1]), false);
  if (!database) return 4;
  // _wtoi yields 0 for text that is not a number, so such a seed or count becomes 0.
  skorrel::Stress stress(database.get(), static_cast<unsigned>(_wtoi(argv[2])));
  const bool ok = stress.Run(_wtoi(argv[3]));
  // CREATE_ALWAYS replaces any earlier log at that path.
  HANDLE log = ::CreateFileW(argv[4], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (log == INVALID_HANDLE_VALUE) return 5;
  DWORD written = 0;
  ::WriteFile(log, stress.log().data(), static_cast<DWORD>(stress.log().size()), &written, nullptr);
  ::CloseHandle(log);
  return ok ? 0 : 3;
}
