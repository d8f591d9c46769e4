// Measures the cost per operation of the database as the number of reports grows.
//   crash_report_database_bench [ITERATIONS]
// Not a test: run it by hand and read the figures.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/logging.h"
#include "skorrel/client/crash_report_database_win.h"
#include "testing/bench_arguments.h"
#include "testing/temp_dir.h"

namespace skorrel {
namespace {

double Seconds() {
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER now;
  ::QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

UUID AddReport(CrashReportDatabase* database) {
  static const std::vector<char> contents(4096, 'm');
  std::unique_ptr<CrashReportDatabase::ReportWriter> writer;
  CHECK(database->PrepareNewCrashReport(&writer) == DatabaseStatus::kOk);
  CHECK(writer->Writer()->Write(contents.data(), contents.size()));
  UUID uuid;
  CHECK(database->FinishedWritingCrashReport(std::move(writer), &uuid) == DatabaseStatus::kOk);
  return uuid;
}

// Per-operation times in milliseconds; the median resists the noise of other processes on the
// machine better than the mean, so both are shown.
struct Timings {
  std::vector<double> ms;
  void Add(double seconds) { ms.push_back(seconds * 1e3); }
  double Median() {
    std::sort(ms.begin(), ms.end());
    return ms.empty() ? 0 : ms[ms.size() / 2];
  }
  double Mean() const {
    double total = 0;
    for (double m : ms) total += m;
    return ms.empty() ? 0 : total / ms.size();
  }
};

void Measure(size_t reports, int iterations) {
  wchar_t temp[MAX_PATH + 1];
  ::GetTempPathW(MAX_PATH + 1, temp);
  const std::wstring path = std::wstring(temp) + L"skorrel_bench_" + std::to_wstring(::GetCurrentProcessId()) +
                            L"_" + std::to_wstring(reports);
  testing_support::DeleteTree(path);
  auto database = CrashReportDatabaseWin::Open(base::FilePath(path), true);
  CHECK(database);
  database->SettingsFile();  // made once per database; not part of any figure
  // Filled to one below the size measured, so each timed prepare-and-finish lands at `reports`;
  // the report is removed again (untimed) before the next one.
  std::vector<UUID> uuids;
  for (size_t i = 0; i + 1 < reports; ++i) uuids.push_back(AddReport(database.get()));

  Timings prepare_finish, list, checkout, record;
  for (int i = 0; i < iterations; ++i) {
    const double start = Seconds();
    const UUID uuid = AddReport(database.get());
    prepare_finish.Add(Seconds() - start);
    CHECK(database->RemoveReport(uuid) == DatabaseStatus::kOk);
  }
  uuids.push_back(AddReport(database.get()));

  for (int i = 0; i < iterations; ++i) {
    std::vector<Report> pending;
    const double start = Seconds();
    CHECK(database->ListPendingReports(&pending) == DatabaseStatus::kOk);
    list.Add(Seconds() - start);
    CHECK(pending.size() == reports);
  }

  for (int i = 0; i < iterations; ++i) {
    const UUID& uuid = uuids[static_cast<size_t>(i) % uuids.size()];
    std::unique_ptr<const CrashReportDatabase::ReportUpload> upload;
    const double start = Seconds();
    CHECK(database->CheckOutForUpload(uuid, &upload, false) == DatabaseStatus::kOk);
    const double checked_out = Seconds();
    // Dropping it records a failed attempt, which puts the report back to pending, so the loop
    // can take it again.
    upload.reset();
    checkout.Add(checked_out - start);
    record.Add(Seconds() - checked_out);
  }

  std::vector<double> both;
  for (size_t i = 0; i < checkout.ms.size(); ++i) both.push_back(checkout.ms[i] + record.ms[i]);
  Timings checkout_record{both};
  std::printf("%5zu reports  median (mean) ms:  prepare+finish %6.3f (%6.3f)  list pending %6.3f (%6.3f)  "
              "check out+record %6.3f (%6.3f)  [check out %6.3f, record %6.3f]\n",
              reports, prepare_finish.Median(), prepare_finish.Mean(), list.Median(), list.Mean(),
              checkout_record.Median(), checkout_record.Mean(), checkout.Median(), record.Median());
  std::fflush(stdout);
  database.reset();
  testing_support::DeleteTree(path);
}

}  // namespace
}  // namespace skorrel

int main(int argc, char** argv) {
  int iterations = 200;
  if (argc > 2 || (argc == 2 && !testing_support::ParseBenchCount(std::string_view(argv[1]), 100000, &iterations))) {
    testing_support::ExitWithBenchUsage("crash_report_database_bench [ITERATIONS from 1 to 100000, default 200]");
  }
  for (size_t reports : {10, 100, 1000}) skorrel::Measure(reports, iterations);
  return 0;
}
