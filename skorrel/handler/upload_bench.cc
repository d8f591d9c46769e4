// Uploads reports with large minidumps to the local receiver and compares the upload's speed
// with zlib's own deflate on the same bytes. Run beside the receiver:
//   python3 testing/upload_receiver/upload_receiver.py --run -- build/wine-run build/bin/upload_bench.exe [MIB]
// MIB is the large dump's size (default 50). Prints one line per run and the ratio; peak memory
// is the process's peak working set after each upload, so a body held whole would show as a
// jump of the dump's size between the small and the large upload.
#include <windows.h>
#include <psapi.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "skorrel/client/crash_report_database.h"
#include "skorrel/client/settings.h"
#include "skorrel/handler/crash_report_upload_thread.h"
#include "testing/bench_arguments.h"
#include "testing/temp_dir.h"
#include "testing/upload_receiver/upload_receiver.h"

namespace {

using Clock = std::chrono::steady_clock;

// Minidump-like bytes: stretches of repeated words, counters and noise, roughly as compressible
// as a real dump's memory.
void FillPiece(std::vector<uint8_t>* piece, uint64_t* state) {
  for (size_t i = 0; i < piece->size(); i += 4096) {
    const size_t end = std::min(piece->size(), i + 4096);
    const int kind = static_cast<int>((*state >> 33) % 4);
    for (size_t j = i; j < end; ++j) {
      *state = *state * 6364136223846793005ull + 1442695040888963407ull;
      switch (kind) {
        case 0: (*piece)[j] = 0; break;
        case 1: (*piece)[j] = static_cast<uint8_t>(j & 0xff); break;
        case 2: (*piece)[j] = static_cast<uint8_t>((*state >> 40) & 0x0f); break;
        default: (*piece)[j] = static_cast<uint8_t>(*state >> 56); break;
      }
    }
  }
}

constexpr size_t kPiece = 1 << 20;

skorrel::UUID AddReport(skorrel::CrashReportDatabase* database, int mib) {
  std::unique_ptr<skorrel::CrashReportDatabase::ReportWriter> report;
  if (database->PrepareNewCrashReport(&report) != skorrel::DatabaseStatus::kOk) std::exit(3);
  std::vector<uint8_t> piece(kPiece);
  uint64_t state = 42;
  for (int i = 0; i < mib; ++i) {
    FillPiece(&piece, &state);
    if (!report->Writer()->Write(piece.data(), piece.size())) std::exit(3);
  }
  skorrel::UUID uuid;
  if (database->FinishedWritingCrashReport(std::move(report), &uuid) != skorrel::DatabaseStatus::kOk) std::exit(3);
  return uuid;
}

// zlib with the upload's settings over the same bytes, fed 4 KiB at a time.
double DeflateMiBPerSecond(int mib) {
  z_stream stream = {};
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::vector<uint8_t> piece(kPiece);
  std::vector<uint8_t> out(32768);
  uint64_t state = 42;
  double seconds = 0;
  for (int i = 0; i < mib; ++i) {
    FillPiece(&piece, &state);
    const auto start = Clock::now();
    for (size_t offset = 0; offset < piece.size(); offset += 4096) {
      stream.next_in = piece.data() + offset;
      stream.avail_in = 4096;
      const int flush = (i == mib - 1 && offset + 4096 == piece.size()) ? Z_FINISH : Z_NO_FLUSH;
      do {
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        deflate(&stream, flush);
      } while (stream.avail_out == 0);
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  deflateEnd(&stream);
  return mib / seconds;
}

double PeakWorkingSetMiB() {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof(counters);
  ::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof(counters));
  return counters.PeakWorkingSetSize / 1048576.0;
}

// One upload round for `uuid`; the seconds it took.
double Upload(skorrel::CrashReportDatabase* database, const skorrel::UUID& uuid, bool gzip) {
  skorrel::CrashReportUploadThread::UploadOptions options;
  options.upload_gzip = gzip;
  options.rate_limit = false;
  options.watch_pending_reports = false;
  options.identify_client_via_url = false;
  skorrel::CrashReportUploadThread thread(
      database, testing_support::UploadReceiver::Url("/bench/discard=1"), options);
  HANDLE round = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  thread.SetRoundObserver([round] { ::SetEvent(round); });
  thread.SetTimeLimitForTesting(600);
  thread.Start();
  const auto start = Clock::now();
  thread.ReportPending(uuid);
  ::WaitForSingleObject(round, INFINITE);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  thread.Stop();
  ::CloseHandle(round);
  skorrel::Report report;
  database->FindReport(uuid, &report);
  if (!report.uploaded) {
    std::fprintf(stderr, "upload_bench: the upload failed\n");
    std::exit(4);
  }
  return seconds;
}

}  // namespace

int wmain(int argc, wchar_t* argv[]) {
  int mib = 50;
  if (argc > 2 || (argc == 2 && !testing_support::ParseBenchCount(argv[1], 4096, &mib))) {
    std::fprintf(stderr, "usage: upload_bench [MIB]\n");
    return 2;
  }
  if (!testing_support::UploadReceiver::Available()) {
    std::fprintf(stderr, "upload_bench: run it under testing/upload_receiver/upload_receiver.py --run\n");
    return 2;
  }
  testing_support::ScopedTempDir temp;
  auto database = skorrel::OpenCrashReportDatabase(base::FilePath(temp.Append(L"db")), true);
  if (!database) return 3;
  database->SettingsFile()->SetUploadsEnabled(true);

  const int small = std::max(1, mib / 10);
  const double small_seconds = Upload(database.get(), AddReport(database.get(), small), true);
  const double small_peak = PeakWorkingSetMiB();
  std::printf("upload gzip   %4d MiB: %6.2f s  %6.1f MiB/s  peak working set %.1f MiB\n", small, small_seconds,
              small / small_seconds, small_peak);

  const double gzip_seconds = Upload(database.get(), AddReport(database.get(), mib), true);
  const double gzip_peak = PeakWorkingSetMiB();
  std::printf("upload gzip   %4d MiB: %6.2f s  %6.1f MiB/s  peak working set %.1f MiB\n", mib, gzip_seconds,
              mib / gzip_seconds, gzip_peak);

  const double plain_seconds = Upload(database.get(), AddReport(database.get(), mib), false);
  std::printf("upload plain  %4d MiB: %6.2f s  %6.1f MiB/s  peak working set %.1f MiB\n", mib, plain_seconds,
              mib / plain_seconds, PeakWorkingSetMiB());

  const double deflate = DeflateMiBPerSecond(mib);
  std::printf("zlib deflate  %4d MiB:           %6.1f MiB/s\n", mib, deflate);
  std::printf("gzip upload / deflate: %.2f (goal at least 0.9)\n", (mib / gzip_seconds) / deflate);
  std::printf("peak working set growth from %d to %d MiB: %.1f MiB\n", small, mib, gzip_peak - small_peak);
  return 0;
}
