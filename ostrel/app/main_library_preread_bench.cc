// Measures what pre-reading the main library costs and what it saves: for fresh copies of a
// library (so that neither the loader nor a previous mapping has it), the time to pre-read and
// then load it, against loading a fresh copy without pre-reading.
//   main_library_preread_bench [library] [rounds]
#include <windows.h>

#include <cstdio>
#include <string>

#include "base/time/time_ticks.h"
#include "ostrel/app/main_library_loader.h"
#include "testing/bench_arguments.h"
#include "testing/temp_dir.h"
#include "testing/test_process.h"

int wmain(int argc, wchar_t** argv) {
  int rounds = 20;
  // Rejects more than two arguments, a first argument starting with a dash (so a flag such as
  // --help gets the usage text), and a round count that ParseBenchCount refuses against the upper
  // bound 10000.
  if (argc > 3 || (argc > 1 && std::wstring_view(argv[1]).starts_with(L"-")) ||
      (argc == 3 && !testing_support::ParseBenchCount(argv[2], 10000, &rounds))) {
    testing_support::ExitWithBenchUsage("main_library_preread_bench [LIBRARY [ROUNDS from 1 to 10000, default 20]]");
  }
  // Without an argument, the library next to the test binaries is measured.
  const std::wstring library = argc > 1 ? argv[1] : testing_support::BinPath(L"ostrel.dll");
  if (::GetFileAttributesW(library.c_str()) == INVALID_FILE_ATTRIBUTES) {
    std::fprintf(stderr, "main_library_preread_bench: no library at %ls\n", library.c_str());
    // Exit code 2 marks a missing library; copy or load failures give 1.
    return 2;
  }
  testing_support::ScopedTempDir dir;
  int64_t preread_total = 0, load_after_preread_total = 0, load_cold_total = 0;
  int prefetched = 0;
  for (int round = 0; round < rounds; ++round) {
    // The names carry the round number, so each round loads files that no earlier round mapped.
    const std::wstring with = dir.Append(L"with" + std::to_wstring(round) + L".dll");
    const std::wstring without = dir.Append(L"without" + std::to_wstring(round) + L".dll");
    if (!::CopyFileW(library.c_str(), with.c_str(), FALSE) || !::CopyFileW(library.c_str(), without.c_str(), FALSE)) {
      std::fprintf(stderr, "cannot copy the library\n");
      return 1;
    }
    const int64_t start = base::TimeTicksNowMicroseconds();
    // A failed prefetch request is counted, but its round is still timed.
    prefetched += ostrel::PreReadImage(with) ? 1 : 0;
    const int64_t preread_done = base::TimeTicksNowMicroseconds();
    HMODULE a = ::LoadLibraryExW(with.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    const int64_t loaded = base::TimeTicksNowMicroseconds();
    HMODULE b = ::LoadLibraryExW(without.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    const int64_t cold_loaded = base::TimeTicksNowMicroseconds();
    if (!a || !b) {
      std::fprintf(stderr, "cannot load the library\n");
      return 1;
    }
    preread_total += preread_done - start;
    load_after_preread_total += loaded - preread_done;
    // Each total is in microseconds; the cold load is timed from the end of the pre-read load, so
    // its span starts exactly where the previous one ended.
    load_cold_total += cold_loaded - loaded;
    ::FreeLibrary(a);
    ::FreeLibrary(b);
  }
  // Reports how many rounds had a successful prefetch request, since a round whose request failed
  // still adds its time to the totals.
  std::printf("library: %ls, %d rounds, prefetch request succeeded in %d\n", library.c_str(), rounds, prefetched);
  // The averages divide the microsecond totals by the round count; for example, 20 rounds
  // totalling 3000 us print 150.0.
  std::printf("pre-read:               %8.1f us per round\n", double(preread_total) / rounds);
  std::printf("load after pre-read:    %8.1f us per round\n", double(load_after_preread_total) / rounds);
  std::printf("load without pre-read:  %8.1f us per round\n", double(load_cold_total) / rounds);
  return 0;
}
