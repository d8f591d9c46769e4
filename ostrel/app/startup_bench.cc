// What a process of the browser pays to start, against what the system charges for any process.
// In one run, interleaved round by round so that a busy machine weighs on all of them alike:
//   empty      a program built like the launcher whose entry returns 0, to its exit
//   renderer   "harrowind.exe --type=renderer" with the stand-in libraries, to its exit
//   renderer, --no-pre-read-main-dll   the same without pre-reading the main library
//   browser    "harrowind.exe" without switches, to the stand-in's OstrelMain (and to its exit)
// and, to show where the renderer's time beyond the empty program goes, the empty program that
// also loads what every renderer loads: the library the command-line splitter comes from, the
// two stand-ins, and all three. The stand-ins are the ones beside this program (development
// layout).
//   startup_bench [ROUNDS]
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/time/time_ticks.h"
#include "testing/bench_arguments.h"
#include "testing/temp_dir.h"
#include "testing/test_process.h"

namespace {

struct Road {
  const char* name;
  std::wstring command_line;
  bool reports_main = false;  // the stand-in writes the tick count at which OstrelMain ran
  std::vector<double> to_exit_ms;
  std::vector<double> to_main_ms;
};

// The environment block of this process with OSTREL_STANDIN_REPORT set to `report`, or removed
// when `report` is empty, so that only the road that reads the report pays for writing it.
std::wstring EnvironmentBlock(const std::wstring& report) {
  std::wstring block;
  wchar_t* strings = ::GetEnvironmentStringsW();
  for (const wchar_t* p = strings; *p; p += wcslen(p) + 1) {
    if (_wcsnicmp(p, L"OSTREL_STANDIN_", 15) == 0) continue;
    block.append(p);
    block.push_back(L'\0');
  }
  ::FreeEnvironmentStringsW(strings);
  if (!report.empty()) {
    block.append(L"OSTREL_STANDIN_REPORT=" + report);
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

// Runs one process to its end; the time from just before its creation to its end, or a negative
// value when it could not be run or did not end with 0.
double RunOnce(std::wstring command_line, std::wstring& environment, int64_t* started) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  *started = base::TimeTicksNowMicroseconds();
  if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                        environment.data(), nullptr, &startup, &info)) {
    std::fprintf(stderr, "startup_bench: cannot start %ls (error %lu)\n", command_line.c_str(), ::GetLastError());
    return -1;
  }
  ::CloseHandle(info.hThread);
  const DWORD waited = ::WaitForSingleObject(info.hProcess, 60000);
  const int64_t ended = base::TimeTicksNowMicroseconds();
  DWORD exit_code = 1;
  ::GetExitCodeProcess(info.hProcess, &exit_code);
  ::CloseHandle(info.hProcess);
  if (waited != WAIT_OBJECT_0 || exit_code != 0) {
    std::fprintf(stderr, "startup_bench: %ls ended with %lu\n", command_line.c_str(), exit_code);
    return -1;
  }
  return (ended - *started) / 1000.0;
}

// The "now_ticks" value of the stand-in's report line for OstrelMain, or 0.
int64_t MainTicksFromReport(const std::wstring& report) {
  const std::string text = testing_support::ReadFileToString(report);
  const size_t at = text.find("\"now_ticks\":");
  return at == std::string::npos ? 0 : _atoi64(text.c_str() + at + 12);
}

double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const size_t index = static_cast<size_t>(fraction * (values.size() - 1) + 0.5);
  return values[index];
}

void PrintRow(const char* name, const char* end, const std::vector<double>& values) {
  std::printf("%-44s %-10s %8.1f %8.1f %8.1f %8.1f\n", name, end, Percentile(values, 0.5), Percentile(values, 0.1),
              Percentile(values, 0.9), Percentile(values, 0.0));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  int rounds = 40;
  if (argc > 2 || (argc == 2 && !testing_support::ParseBenchCount(argv[1], 10000, &rounds))) {
    testing_support::ExitWithBenchUsage("startup_bench [ROUNDS from 1 to 10000, default 40]");
  }
  for (const wchar_t* name : {L"harrowind.exe", L"ostrel_elf.dll", L"ostrel.dll", L"startup_empty_program.exe",
                              L"startup_library_load_program.exe"}) {
    if (::GetFileAttributesW(testing_support::BinPath(name).c_str()) == INVALID_FILE_ATTRIBUTES) {
      std::fprintf(stderr, "startup_bench: %ls is missing beside the benchmark\n", name);
      return 2;
    }
  }
  // Every child lands in this job and ends with the benchmark at the latest.
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!job || !::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits)) ||
      !::AssignProcessToJobObject(job, ::GetCurrentProcess())) {
    std::fprintf(stderr, "startup_bench: cannot set up the job (error %lu)\n", ::GetLastError());
    return 1;
  }

  testing_support::ScopedTempDir dir;
  const std::wstring report = dir.Append(L"report.jsonl");
  const std::wstring launcher = L"\"" + testing_support::BinPath(L"harrowind.exe") + L"\"";
  // The loading program finds the stand-ins in its own directory; it takes no quoted names.
  const std::wstring loader = L"\"" + testing_support::BinPath(L"startup_library_load_program.exe") + L"\"";
  const std::wstring splitter = L"api-ms-win-downlevel-shell32-l1-1-0.dll";
  std::vector<Road> roads(8);
  roads[0] = {"empty program", L"\"" + testing_support::BinPath(L"startup_empty_program.exe") + L"\""};
  roads[1] = {"renderer", launcher + L" --type=renderer"};
  roads[2] = {"renderer, --no-pre-read-main-dll", launcher + L" --type=renderer --no-pre-read-main-dll"};
  // No switches: the browser start that a user makes, with its check for a running instance.
  roads[3] = {"browser", launcher, true};
  roads[4] = {"empty + command-line splitter library", loader + L" " + splitter};
  roads[5] = {"empty + both stand-ins", loader + L" ostrel_elf.dll ostrel.dll"};
  roads[6] = {"empty + splitter library + both stand-ins", loader + L" " + splitter + L" ostrel_elf.dll ostrel.dll"};
  roads[7] = {"empty program (again, as a check)", roads[0].command_line};
  std::wstring quiet_environment = EnvironmentBlock(L"");
  std::wstring reporting_environment = EnvironmentBlock(report);

  // One unmeasured pass, so that no road pays for filling the file cache.
  int64_t started = 0;
  for (Road& road : roads) {
    if (RunOnce(road.command_line, road.reports_main ? reporting_environment : quiet_environment, &started) < 0) {
      return 1;
    }
  }
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < roads.size(); ++i) {
      Road& road = roads[(round + i) % roads.size()];
      ::DeleteFileW(report.c_str());
      const double to_exit =
          RunOnce(road.command_line, road.reports_main ? reporting_environment : quiet_environment, &started);
      if (to_exit < 0) return 1;
      road.to_exit_ms.push_back(to_exit);
      if (road.reports_main) {
        const int64_t main_ticks = MainTicksFromReport(report);
        if (main_ticks <= started) {
          std::fprintf(stderr, "startup_bench: the browser's report has no OstrelMain time\n");
          return 1;
        }
        road.to_main_ms.push_back((main_ticks - started) / 1000.0);
      }
    }
  }

  std::printf("%d rounds; milliseconds from process creation\n", rounds);
  std::printf("%-44s %-10s %8s %8s %8s %8s\n", "road", "to", "median", "p10", "p90", "min");
  for (const Road& road : roads) {
    PrintRow(road.name, "exit", road.to_exit_ms);
    if (road.reports_main) PrintRow(road.name, "OstrelMain", road.to_main_ms);
  }
  const double empty = Percentile(roads[0].to_exit_ms, 0.5);
  std::printf("renderer / empty program (medians): %.2f\n", Percentile(roads[1].to_exit_ms, 0.5) / empty);
  std::printf("renderer without pre-read / empty program (medians): %.2f\n",
              Percentile(roads[2].to_exit_ms, 0.5) / empty);
  std::printf("renderer - (empty + splitter library + both stand-ins), the launcher's own part (medians): %.1f ms\n",
              Percentile(roads[1].to_exit_ms, 0.5) - Percentile(roads[6].to_exit_ms, 0.5));
  return 0;
}
