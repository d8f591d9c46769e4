// Time from a client's request to the handler's reply against the real handler process: REQUESTS
// pings, and as many registrations as the handler lets one process hold (it refuses more).
//   skorrel_registration_bench [REQUESTS]
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "skorrel/handler/exception_handler_server.h"
#include "skorrel/util/random_bytes.h"
#include "skorrel/util/registration_protocol_win.h"
#include "testing/bench_arguments.h"
#include "testing/temp_dir.h"
#include "testing/test_process.h"

namespace {

// The vector is taken by copy, so sorting leaves the caller's order alone. The index is fraction ×
// (n − 1), truncated: with n = 1000, 0.95 gives index 949, 0.5 gives 499 and 1.0 gives the
// maximum.
double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(fraction * static_cast<double>(values.size() - 1))];
}

// Each Percentile call sorts its own copy, so the three percentiles cost three sorts.
void Report(const char* what, const std::vector<double>& microseconds) {
  double sum = 0;
  for (double value : microseconds) sum += value;
  std::printf("%-9s n=%zu mean=%.1f us median=%.1f us p95=%.1f us max=%.1f us\n", what, microseconds.size(),
              sum / static_cast<double>(microseconds.size()), Percentile(microseconds, 0.5),
              Percentile(microseconds, 0.95), Percentile(microseconds, 1.0));
}

}  // namespace

int wmain(int argc, wchar_t* argv[]) {
  int requests = 1000;
  // The program takes at most one argument, and it must parse as a count from 1 to 1000000.
  if (argc > 2 || (argc == 2 && !testing_support::ParseBenchCount(argv[1], 1000000, &requests))) {
    testing_support::ExitWithBenchUsage("skorrel_registration_bench [REQUESTS from 1 to 1000000, default 1000]");
  }
  uint64_t suffix;
  skorrel::RandomBytes(&suffix, sizeof(suffix));
  // A random 64-bit suffix gives each run its own pipe name, so separate runs are unlikely to
  // reach each other's handler.
  const std::wstring pipe_name = L"\\\\.\\pipe\\skorrel_bench_" + std::to_wstring(suffix);
  testing_support::ScopedTempDir temp;
  testing_support::ChildProcess handler;
  if (!handler.Start(L"\"" + testing_support::BinPath(L"harrowind.exe") +
                     L"\" --type=skorrel-handler --no-periodic-tasks --pipe-name=" + pipe_name + L" --database=\"" +
                     temp.Append(L"db") + L"\"")) {
    return 1;
  }
  // WaitNamedPipeW with a zero timeout fails until the child creates the pipe. ERROR_SEM_TIMEOUT
  // means the pipe exists with all instances busy, which also ends the wait. Each try waits 20 ms
  // on the child, about 30 s over 1500 tries, and a child that exits first ends the bench.
  for (int i = 0; i < 1500 && !::WaitNamedPipeW(pipe_name.c_str(), 0) && ::GetLastError() != ERROR_SEM_TIMEOUT; ++i) {
    if (handler.Wait(20)) return 1;
  }

  LARGE_INTEGER frequency;
  ::QueryPerformanceFrequency(&frequency);
  // Each round trip is timed with the performance counter and turned into microseconds as ticks ×
  // 1e6 / frequency; for example, 30000 ticks at 10 MHz is 3000 us. The first failed send stops
  // the loop.
  auto measure = [&](const skorrel::PipeMessage& message, int count, bool close_events, std::vector<double>* out) {
    for (int i = 0; i < count; ++i) {
      skorrel::PipeReply reply = {};
      LARGE_INTEGER start, end;
      ::QueryPerformanceCounter(&start);
      const bool ok = skorrel::SendToHandlerServer(pipe_name, message, &reply);
      ::QueryPerformanceCounter(&end);
      if (!ok) return false;
      out->push_back(static_cast<double>(end.QuadPart - start.QuadPart) * 1e6 /
                     static_cast<double>(frequency.QuadPart));
      // A registration reply carries event handles as 32-bit values, and they are closed here so
      // handles do not pile up over many registrations.
      if (close_events) {
        for (uint32_t value : {reply.request_crash_dump_event, reply.request_non_crash_dump_event,
                               reply.non_crash_dump_completed_event}) {
          if (value) ::CloseHandle(skorrel::Uint32ToHandle(value));
        }
      }
    }
    return true;
  };

  skorrel::PipeMessage ping = {};
  ping.type = static_cast<uint32_t>(skorrel::MessageType::kPing);
  const skorrel::PipeMessage registration = skorrel::RegistrationMessage(::GetCurrentProcessId(), 0, 0);

  std::vector<double> ping_times, register_times;
  // Every registration comes from this one process id, so their number is capped at the handler's
  // per-process limit; the handler would refuse any beyond it.
  const int registrations =
      std::min(requests, static_cast<int>(skorrel::ExceptionHandlerServer::kMaxRegistrationsPerProcess));
  if (!measure(ping, requests, false, &ping_times) || !measure(registration, registrations, true, &register_times)) {
    std::fprintf(stderr, "a request failed\n");
    return 1;
  }
  Report("ping", ping_times);
  Report("register", register_times);
  return 0;
}
