/*
 * Runs most scenarios in a separate probe process that prepares itself as the launcher does, then
 * checks its exit code, the result file it writes and its standard error; only the reservation
 * test and the disabled-hook test run in this process. Failures that end with a fatal log are
 * expected to exit with kStatusIllegalInstruction.
 */
#include "ostrel/app/process_preparation.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "testing/temp_dir.h"
#include "testing/test_process.h"

namespace ostrel {
namespace {

constexpr DWORD kStatusIllegalInstruction = 0xC000001D;

struct ChildResult {
  DWORD exit_code;
  std::string result;
  std::string errors;
};

// Runs one scenario of the preparation probe, which prepares itself as the launcher does.
ChildResult RunScenario(const std::wstring& scenario) {
  testing_support::ScopedTempDir dir;
  testing_support::LaunchOptions options;
  options.stderr_path = dir.Append(L"stderr.txt");
  ChildResult result;
  // The paths are quoted so that spaces in them survive; the result file path is the probe's last
  // argument.
  result.exit_code = testing_support::RunToExit(L"\"" + testing_support::BinPath(L"preparation_probe.exe") + L"\" " +
                                                    scenario + L" \"" + dir.Append(L"result.txt") + L"\"",
                                                options);
  result.result = testing_support::ReadFileToString(dir.Append(L"result.txt"));
  result.errors = testing_support::ReadFileToString(dir.Append(L"stderr.txt"));
  return result;
}

TEST(OutOfMemoryTest, TerminationRaisesTheNonContinuableExceptionWithItsThreeParameters) {
  const ChildResult child = RunScenario(L"terminate");
  EXPECT_EQ(child.exit_code, kOutOfMemoryExceptionCode);
  MEMORYSTATUSEX status = {};
  status.dwLength = sizeof(status);
  ASSERT_TRUE(::GlobalMemoryStatusEx(&status));
  unsigned flags = 0, count = 0;
  unsigned long long size = 0, total = 0, available = 0;
  // The result line holds the exception flags, the parameter count and the three parameters, in
  // that order.
  ASSERT_EQ(sscanf(child.result.c_str(), "%u %u %llu %llu %llu", &flags, &count, &size, &total, &available), 5)
      << child.result;
  EXPECT_EQ(flags, static_cast<unsigned>(EXCEPTION_NONCONTINUABLE));
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(size, 12345u);
  EXPECT_EQ(total, status.ullTotalPageFile);
  // All ones would mean the child could not read its memory status.
  EXPECT_NE(available, ~0ull);
}

TEST(OutOfMemoryTest, FailedOperatorNewTerminatesAsOutOfMemory) {
  const ChildResult child = RunScenario(L"new");
  EXPECT_EQ(child.exit_code, kOutOfMemoryExceptionCode) << child.errors;
  EXPECT_FALSE(child.result.empty());
}

TEST(OutOfMemoryTest, FailedMallocGivesTheReservationBackThenTerminates) {
  const ChildResult child = RunScenario(L"malloc-after-reservation");
  EXPECT_EQ(child.exit_code, kOutOfMemoryExceptionCode) << child.errors;
  // Count 3 followed by SIZE_MAX / 8 shows that the malloc size reached the exception through the
  // C runtime handler, after the release that the second check looks for.
  EXPECT_NE(child.result.find(" 3 " + std::to_string(SIZE_MAX / 8) + " "), std::string::npos) << child.result;
  EXPECT_NE(child.result.find("reservation-released"), std::string::npos) << child.result;
}

TEST(OutOfMemoryTest, EmergencyReservationIsGivenBackOnce) {
  // Expects no reservation yet in this test process, and each Release afterwards to succeed only
  // once.
  EXPECT_FALSE(ReleaseEmergencyAddressSpace());
  // 64 << 20 is 64 MiB of address space.
  ASSERT_TRUE(ReserveEmergencyAddressSpace(64 << 20));
  EXPECT_TRUE(ReleaseEmergencyAddressSpace());
  EXPECT_FALSE(ReleaseEmergencyAddressSpace());
}

TEST(DelayLoadFailureHookTest, EndsChildProcesses) {
  const ChildResult commitment = RunScenario(L"delay-load-commitment");
  EXPECT_EQ(commitment.exit_code, kOutOfMemoryExceptionCode);
  // A delay load refused at the commit limit passes no size, so the first parameter is 0.
  EXPECT_NE(commitment.result.find(" 3 0 "), std::string::npos) << "size 0: " << commitment.result;

  const ChildResult missing = RunScenario(L"delay-load-missing");
  EXPECT_EQ(missing.exit_code, kStatusIllegalInstruction);
  // The library name must appear in the fatal message.
  EXPECT_NE(missing.errors.find("missing_helper.dll"), std::string::npos) << missing.errors;
}

// The probe attaches the hook as the launcher does and calls imports that the system's delay-load
// helper cannot resolve; the hook must be what ends the process, naming the library.
TEST(DelayLoadFailureHookTest, UnresolvableDelayImportEndsChildProcessThroughTheHook) {
  const struct {
    const wchar_t* scenario;
    const char* library;
  } cases[] = {
      {L"delay-import-absent-library", "harrowind_absent_helper.dll"},
      {L"delay-import-absent-function", "kernel32.dll"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    const ChildResult child = RunScenario(c.scenario);
    // Both an absent library and an absent function in a present library must end through the
    // hook.
    EXPECT_EQ(child.exit_code, kStatusIllegalInstruction) << child.errors;
    EXPECT_NE(child.errors.find(std::string("Delay-loaded import from ") + c.library + " could not be resolved"),
              std::string::npos)
        << child.errors;
  }
}

// In the browser process the hook stands aside: the helper's own exception ends the process.
TEST(DelayLoadFailureHookTest, BrowserProcessLeavesUnresolvableDelayImportToTheHelper) {
  constexpr DWORD kDelayLoadModuleNotFound = 0xC06D007E;
  const ChildResult child = RunScenario(L"browser-delay-import-absent-library");
  // The exit code is the helper's own exception code, and the hook's message must not appear.
  EXPECT_EQ(child.exit_code, kDelayLoadModuleNotFound) << child.errors;
  EXPECT_EQ(child.errors.find("Delay-loaded import from"), std::string::npos) << child.errors;
}

TEST(DelayLoadFailureHookTest, DoesNothingInTheBrowserProcess) {
  // The flag is never cleared, so the hook stays off for the rest of this test process.
  DisableDelayLoadFailureHook();
  DelayLoadInfo info = {};
  info.cb = sizeof(info);
  info.szDll = "missing_helper.dll";
  info.dwLastError = ERROR_COMMITMENT_LIMIT;
  // Even a commitment-limit failure, which would otherwise end the process, returns nullptr once
  // the hook is disabled.
  EXPECT_EQ(DelayLoadFailureHook(dliFailLoadLib, &info), nullptr);
  info.dwLastError = ERROR_MOD_NOT_FOUND;
  EXPECT_EQ(DelayLoadFailureHook(dliFailGetProc, &info), nullptr);
}

TEST(RawLogAbortHookTest, FatalRawMessageBecomesAFatalLogMessage) {
  const ChildResult child = RunScenario(L"raw-log-fatal");
  EXPECT_EQ(child.exit_code, kStatusIllegalInstruction);
  // Written at the place that aborted, not in the hook.
  EXPECT_NE(child.errors.find(":FATAL:preparation_probe.cc:"), std::string::npos) << child.errors;
  // The hook prefixes the raw text after dropping its trailing newlines or nulls.
  EXPECT_NE(child.errors.find("NOTREACHED hit. raw failure 42"), std::string::npos) << child.errors;
}

// Creating message-only windows cannot go on without the class; the process ends.
TEST(MessageOnlyWindowClassTest, FailedRegistrationEndsTheProcess) {
  const ChildResult child = RunScenario(L"window-class-taken");
  EXPECT_EQ(child.exit_code, kStatusIllegalInstruction) << child.errors;
  const size_t failed = child.errors.find("Failed to register the window class for a message-only window");
  const size_t exhausted = child.errors.find("System resource exhausted.");
  ASSERT_NE(failed, std::string::npos) << child.errors;
  ASSERT_NE(exhausted, std::string::npos) << child.errors;
  // The registration error is logged before the fatal message that ends the process.
  EXPECT_LT(failed, exhausted);
  EXPECT_NE(child.errors.find(":FATAL:"), std::string::npos) << child.errors;
}

}  // namespace
}  // namespace ostrel
