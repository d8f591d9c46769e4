// Times a packaged installer against a plain copy of the bytes it unpacks, in the same run, and
// watches the installer's memory while it works. Run by hand through run_tarnwick_bench.sh.
//   tarnwick_bench_runner INSTALLER ARCHIVE CABINET [REPEATS [SMALL_INSTALLER]]
// Bad or missing arguments print the usage line and end with exit code 2.
// SMALL_INSTALLER carries the same cabinet with a tiny archive: its time is what starting the
// installer and its setup program costs, whatever the archive's size.
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "testing/bench_arguments.h"

namespace {

constexpr char kUsage[] =
    "tarnwick_bench_runner INSTALLER ARCHIVE CABINET [REPEATS from 1 to 1000, default 5 [SMALL_INSTALLER]]";

double Seconds(LARGE_INTEGER start, LARGE_INTEGER end) {
  LARGE_INTEGER frequency;
  ::QueryPerformanceFrequency(&frequency);
  return static_cast<double>(end.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);
}

LARGE_INTEGER Now() {
  LARGE_INTEGER now;
  ::QueryPerformanceCounter(&now);
  return now;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct MemorySeen {
  SIZE_T peak_working_set = 0;
  SIZE_T peak_pagefile = 0;
  SIZE_T private_usage = 0;
};

// Runs the installer to its end, sampling what the system reports of its memory meanwhile.
bool RunInstaller(const std::wstring& installer, double* seconds, MemorySeen* memory) {
  std::wstring command_line = L"\"" + installer + L"\"";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  const LARGE_INTEGER start = Now();
  if (!::CreateProcessW(installer.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
    std::fprintf(stderr, "cannot start the installer: %lu\n", ::GetLastError());
    return false;
  }
  ::CloseHandle(process.hThread);
  while (::WaitForSingleObject(process.hProcess, 2) == WAIT_TIMEOUT) {
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    if (::K32GetProcessMemoryInfo(process.hProcess, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                                  sizeof(counters))) {
      memory->peak_working_set = std::max(memory->peak_working_set, counters.PeakWorkingSetSize);
      memory->peak_pagefile = std::max(memory->peak_pagefile, counters.PeakPagefileUsage);
      memory->private_usage = std::max(memory->private_usage, counters.PrivateUsage);
    }
  }
  *seconds = Seconds(start, Now());
  DWORD exit_code = 1;
  ::GetExitCodeProcess(process.hProcess, &exit_code);
  ::CloseHandle(process.hProcess);
  if (exit_code != 0) std::fprintf(stderr, "installer exited with %lu\n", exit_code);
  return exit_code == 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  int repeats = 5;
  if (argc < 4 || argc > 6 || std::wstring_view(argv[1]).starts_with(L"-") ||
      (argc > 4 && !testing_support::ParseBenchCount(argv[4], 1000, &repeats))) {
    testing_support::ExitWithBenchUsage(kUsage);
  }
  // A missing file would otherwise surface after the first copies, as a failed run.
  for (int i = 1; i < argc; ++i) {
    if (i == 4) continue;
    if (::GetFileAttributesW(argv[i]) == INVALID_FILE_ATTRIBUTES) {
      std::fprintf(stderr, "tarnwick_bench_runner: no file at %ls\n", argv[i]);
      testing_support::ExitWithBenchUsage(kUsage);
    }
  }
  const std::wstring installer = argv[1];
  const std::wstring sources[2] = {argv[2], argv[3]};
  const std::wstring directory = installer.substr(0, installer.rfind(L'\\') + 1);
  const std::wstring copies[2] = {directory + L"copy_of_archive", directory + L"copy_of_cabinet"};

  const std::wstring small_installer = argc > 5 ? argv[5] : L"";
  std::vector<double> copy_times;
  std::vector<double> delete_times;
  std::vector<double> installer_times;
  std::vector<double> small_times;
  MemorySeen memory;
  for (int i = 0; i < repeats; ++i) {
    // Alternating keeps both sides on the same footing with respect to the page cache.
    const LARGE_INTEGER start = Now();
    for (int f = 0; f < 2; ++f) {
      if (!::CopyFileW(sources[f].c_str(), copies[f].c_str(), FALSE)) {
        std::fprintf(stderr, "copy failed: %lu\n", ::GetLastError());
        return 1;
      }
    }
    copy_times.push_back(Seconds(start, Now()));
    // The installer also removes what it wrote; how long that takes is worth knowing beside it.
    const LARGE_INTEGER delete_start = Now();
    for (const std::wstring& copy : copies) ::DeleteFileW(copy.c_str());
    delete_times.push_back(Seconds(delete_start, Now()));

    double seconds = 0;
    if (!RunInstaller(installer, &seconds, &memory)) return 1;
    installer_times.push_back(seconds);
    if (!small_installer.empty()) {
      MemorySeen ignored;
      if (!RunInstaller(small_installer, &seconds, &ignored)) return 1;
      small_times.push_back(seconds);
    }
  }
  const double copy = Median(copy_times);
  const double install = Median(installer_times);
  std::printf("plain copy (median of %d): %.3f s\n", repeats, copy);
  std::printf("deleting the copies (median of %d): %.3f s\n", repeats, Median(delete_times));
  std::printf("installer  (median of %d): %.3f s\n", repeats, install);
  std::printf("ratio installer/copy: %.2f\n", install / copy);
  if (!small_times.empty()) {
    const double fixed = Median(small_times);
    std::printf("installer with a tiny archive (start-up of installer and setup): %.3f s\n", fixed);
    std::printf("ratio without that start-up, (installer - tiny)/copy: %.2f\n", (install - fixed) / copy);
  }
  std::printf("reported by the system for the installer: PeakWorkingSetSize %.1f MiB, PeakPagefileUsage %.1f MiB, "
              "PrivateUsage %.1f MiB\n",
              memory.peak_working_set / 1048576.0, memory.peak_pagefile / 1048576.0,
              memory.private_usage / 1048576.0);
  return 0;
}
