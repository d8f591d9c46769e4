// What spawning and preparing a sandboxed child costs against a plain CreateProcess of the same
// program, and where the difference goes (tokens, job, the rest: attribute list, creation under
// the token and the child's preparation). Each child is this program started with "child", which
// returns at once; every child is measured up to its exit.
//   sandbox_spawn_bench [ROUNDS]
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/win/module_path.h"
#include "base/win/scoped_handle.h"
#include "sandbox/win/src/broker_services.h"
#include "sandbox/win/src/job.h"
#include "sandbox/win/src/restricted_token.h"
#include "sandbox/win/src/sandbox_policy_base.h"
#include "testing/bench_arguments.h"

namespace {

using Clock = std::chrono::steady_clock;

// Takes a copy, so sorting leaves the caller's samples in order. For an even count it picks the
// upper middle value: sorted {1, 2, 3, 4} gives index 2, the value 3. Needs at least one value.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Elapsed milliseconds as a double, so sub-millisecond times are kept.
double Ms(Clock::time_point since) { return std::chrono::duration<double, std::milli>(Clock::now() - since).count(); }

}  // namespace

int wmain(int argc, wchar_t* argv[]) {
  // Every measured child is this program with "child", which returns here at once, so its run adds
  // next to nothing to the times.
  if (argc == 2 && std::wstring(argv[1]) == L"child") return 0;
  int rounds = 30;
  // More than one argument, or a count ParseBenchCount rejects, ends with the usage text.
  if (argc > 2 || (argc == 2 && !testing_support::ParseBenchCount(argv[1], 10000, &rounds))) {
    testing_support::ExitWithBenchUsage("sandbox_spawn_bench [ROUNDS from 1 to 10000, default 30]");
  }
  const std::wstring exe = base::win::GetModulePath(nullptr);
  // Quoted so a path with spaces stays one argument.
  const std::wstring command_line = L"\"" + exe + L"\" child";

  auto broker = sandbox::SandboxBroker::CreateForTesting();
  if (broker->Initialize(nullptr) != sandbox::SBOX_ALL_OK) return 1;

  std::vector<double> plain_create, plain_total, sandboxed_spawn, sandboxed_total, tokens, jobs;
  for (int round = 0; round < rounds; ++round) {
    {
      // CreateProcessW may write into its command line buffer, so each round gets a fresh copy.
      std::wstring mutable_line = command_line;
      STARTUPINFOW startup = {sizeof(startup)};
      PROCESS_INFORMATION process = {};
      const auto start = Clock::now();
      // Suspended, so the first time covers creation only, matching the sandboxed target, which is
      // also resumed by hand below.
      if (!::CreateProcessW(exe.c_str(), mutable_line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                            nullptr, &startup, &process)) {
        return 1;
      }
      plain_create.push_back(Ms(start));
      ::ResumeThread(process.hThread);
      ::WaitForSingleObject(process.hProcess, INFINITE);
      plain_total.push_back(Ms(start));
      ::CloseHandle(process.hThread);
      ::CloseHandle(process.hProcess);
    }
    {
      // A new policy each round, since SpawnTarget takes ownership of it.
      auto policy = broker->NewPolicy();
      policy->Config()->SetTokenLevels(sandbox::USER_LIMITED, sandbox::USER_LOCKDOWN);
      policy->Config()->SetJob(sandbox::JobLevel::kLockdown, 0);
      sandbox::TargetInfo target;
      DWORD error = 0;
      const auto start = Clock::now();
      if (broker->SpawnTarget(exe, command_line, std::move(policy), &error, &target) != sandbox::SBOX_ALL_OK) {
        std::fprintf(stderr, "spawn failed (error %lu)\n", error);
        return 1;
      }
      sandboxed_spawn.push_back(Ms(start));
      ::ResumeThread(target.thread);
      ::WaitForSingleObject(target.process, INFINITE);
      sandboxed_total.push_back(Ms(start));
      ::CloseHandle(target.thread);
      ::CloseHandle(target.process);
    }
    {
      sandbox::SystemTokenApi api;
      sandbox::SpawnTokenOptions options;
      // Same level as the policy's initial token, so this time stands for the token work inside
      // the spawn.
      options.initial_level = sandbox::USER_LIMITED;
      sandbox::SpawnTokens made;
      DWORD error = 0;
      const auto start = Clock::now();
      sandbox::CreateSpawnTokens(&api, options, &made, &error);
      tokens.push_back(Ms(start));
    }
    {
      sandbox::Job job;
      const auto start = Clock::now();
      // Same level as the policy's job; only its setup is timed.
      job.Init(sandbox::JobLevel::kLockdown, 0, 0);
      jobs.push_back(Ms(start));
    }
  }

  std::printf("medians over %d rounds, in ms\n", rounds);
  std::printf("plain CreateProcess, suspended:     %7.2f   to the child's exit: %7.2f\n", Median(plain_create),
              Median(plain_total));
  std::printf("sandboxed spawn, prepared:          %7.2f   to the child's exit: %7.2f\n", Median(sandboxed_spawn),
              Median(sandboxed_total));
  std::printf("  of which the two tokens:          %7.2f\n", Median(tokens));
  std::printf("  of which the job:                 %7.2f\n", Median(jobs));
  std::printf("  the process's creation (as plain): %7.2f\n", Median(plain_create));
  // Derived by subtraction, for example spawn 12.0, plain 5.0, tokens 2.5 and job 0.5 leave 4.0;
  // medians don't add up exactly, so on noisy runs this can come out negative.
  std::printf("  the rest (attribute list, creation under the token, the child's preparation): %.2f\n",
              Median(sandboxed_spawn) - Median(plain_create) - Median(tokens) - Median(jobs));
  return 0;
}
