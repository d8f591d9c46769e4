// What a file opened through the broker costs a child, against a plain named-pipe request and
// reply between the same two processes, the same open made by the child itself (what brokering
// adds is the difference) and a bare channel ping, for scale.
//   sandbox_ipc_bench [ROUNDS]
#include <windows.h>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "base/win/scoped_handle.h"
#include "sandbox/win/src/ipc_layout.h"
#include "sandbox/win/tests/test_broker.h"
#include "testing/bench_arguments.h"
#include "testing/temp_dir.h"
#include "testing/test_process.h"

int wmain(int argc, wchar_t* argv[]) {
  int rounds = 2000;
  if (argc > 2 || (argc == 2 && !testing_support::ParseBenchCount(argv[1], 1000000, &rounds))) {
    testing_support::ExitWithBenchUsage("sandbox_ipc_bench [ROUNDS from 1 to 1000000, default 2000]");
  }
  testing_support::ScopedTempDir dir;
  const std::wstring file = dir.Append(L"opened.txt");
  if (!testing_support::WriteStringToFile(file, "x")) return 1;

  // The pipe peer answers every request with a reply the size of a call's answer.
  const std::wstring pipe_name = L"\\\\.\\pipe\\sandbox_ipc_bench_" + std::to_wstring(::GetCurrentProcessId());
  base::win::ScopedHandle pipe(::CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_DUPLEX,
                                                  PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096, 4096,
                                                  0, nullptr));
  if (!pipe.is_valid()) return 1;
  std::thread peer([&] {
    if (!::ConnectNamedPipe(pipe.get(), nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) return;
    uint8_t request[4096];
    uint8_t reply[sizeof(sandbox::CallReturn)] = {};
    DWORD read = 0, written = 0;
    while (::ReadFile(pipe.get(), request, sizeof(request), &read, nullptr) &&
           ::WriteFile(pipe.get(), reply, sizeof(reply), &written, nullptr)) {
    }
  });

  sandbox::TestBroker broker(sandbox::NtPath(dir.path()), /*with_open_rules=*/true);
  sandbox::TestBroker::Session* session = broker.NewSession();
  testing_support::ChildProcess child;
  testing_support::LaunchOptions options;
  options.stdout_path = dir.Append(L"child.txt");
  const bool started = broker.StartServedChild(session,
                                               L"bench " + sandbox::HandleText(session->section.get()) + L" " +
                                                   pipe_name + L" \"" + sandbox::NtPath(file) + L"\" " +
                                                   std::to_wstring(rounds),
                                               &child, options);
  std::optional<DWORD> code;
  if (started) code = child.Wait(600000);
  // A peer still waiting for a child that never came is released by a connection of our own.
  base::win::ScopedHandle poke(
      ::CreateFileW(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  poke.Close();
  peer.join();
  std::fputs(testing_support::ReadFileToString(dir.Append(L"child.txt")).c_str(), stdout);
  if (!code || *code != 0) {
    std::fprintf(stderr, "the bench child failed (%lu)\n", code ? *code : ~0ul);
    return 1;
  }
  return 0;
}
