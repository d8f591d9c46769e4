#include "ostrel/app/process_preparation.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "absl/base/internal/raw_logging.h"
#include "base/logging.h"
#include "base/strings/utf.h"
#include "testing/temp_dir.h"
#include "testing/test_process.h"

namespace ostrel {
namespace {

constexpr DWORD kStatusIllegalInstruction = 0xC000001D;

std::wstring GetEnv(const wchar_t* name) {
  wchar_t value[1024] = {};
  const DWORD n = ::GetEnvironmentVariableW(name, value, std::size(value));
  return std::wstring(value, n < std::size(value) ? n : 0);
}

// Writes the out-of-memory exception's parameters where the parent test reads them.
LONG CALLBACK RecordOutOfMemory(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
  if (record->ExceptionCode != kOutOfMemoryExceptionCode) return EXCEPTION_CONTINUE_SEARCH;
  std::string text = std::to_string(record->ExceptionFlags) + " " + std::to_string(record->NumberParameters);
  for (DWORD i = 0; i < record->NumberParameters && i < 3; ++i) {
    text += " " + std::to_string(record->ExceptionInformation[i]);
  }
  testing_support::WriteStringToFile(GetEnv(L"HRW_PREPARATION_RESULT"), text);
  return EXCEPTION_CONTINUE_SEARCH;
}

// Runs in a child copy of this program; each scenario ends the process.
TEST(ProcessPreparationChild, Run) {
  const std::wstring scenario = GetEnv(L"HRW_PREPARATION_SCENARIO");
  if (scenario.empty()) GTEST_SKIP() << "only run as a child of the tests below";
  logging::LogSettings settings;
  settings.logging_dest = logging::LOG_TO_STDERR;
  logging::ConfigureLogging(settings);
  ::AddVectoredExceptionHandler(1, &RecordOutOfMemory);

  if (scenario == L"terminate") TerminateBecauseOutOfMemory(12345);
  if (scenario == L"new") {
    EnableTerminationOnOutOfMemory();
    static volatile size_t huge = SIZE_MAX / 8;
    char* volatile block = new char[huge];
    block[0] = 1;
  }
  if (scenario == L"delay-load-commitment" || scenario == L"delay-load-missing") {
    DelayLoadInfo info = {};
    info.cb = sizeof(info);
    info.szDll = "missing_helper.dll";
    info.dwLastError = scenario == L"delay-load-commitment" ? ERROR_COMMITMENT_LIMIT : ERROR_MOD_NOT_FOUND;
    DelayLoadFailureHook(dliFailLoadLib, &info);
  }
  if (scenario == L"raw-log-fatal") {
    RegisterRawLogAbortHook();
    ABSL_RAW_LOG(FATAL, "raw failure %d", 42);
  }
  ADD_FAILURE() << "the scenario did not end the process";
}

struct ChildResult {
  DWORD exit_code;
  std::string result;
  std::string errors;
};

ChildResult RunScenario(const std::wstring& scenario) {
  testing_support::ScopedTempDir dir;
  testing_support::LaunchOptions options;
  options.environment = {L"HRW_PREPARATION_SCENARIO=" + scenario,
                         L"HRW_PREPARATION_RESULT=" + dir.Append(L"result.txt"),
                         // The child is meant to die before its test ends.
                         L"TEST_PREMATURE_EXIT_FILE="};
  options.stderr_path = dir.Append(L"stderr.txt");
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  ChildResult result;
  result.exit_code = testing_support::RunToExit(
      L"\"" + std::wstring(self) + L"\" --gtest_filter=ProcessPreparationChild.Run", options);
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
  ASSERT_EQ(sscanf(child.result.c_str(), "%u %u %llu %llu %llu", &flags, &count, &size, &total, &available), 5)
      << child.result;
  EXPECT_EQ(flags, static_cast<unsigned>(EXCEPTION_NONCONTINUABLE));
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(size, 12345u);
  EXPECT_EQ(total, status.ullTotalPageFile);
  EXPECT_NE(available, ~0ull);
}

TEST(OutOfMemoryTest, FailedOperatorNewTerminatesAsOutOfMemory) {
  const ChildResult child = RunScenario(L"new");
  EXPECT_EQ(child.exit_code, kOutOfMemoryExceptionCode) << child.errors;
  EXPECT_FALSE(child.result.empty());
}

TEST(OutOfMemoryTest, EmergencyReservationIsGivenBackOnce) {
  EXPECT_FALSE(ReleaseEmergencyAddressSpace());
  ASSERT_TRUE(ReserveEmergencyAddressSpace(64 << 20));
  EXPECT_TRUE(ReleaseEmergencyAddressSpace());
  EXPECT_FALSE(ReleaseEmergencyAddressSpace());
}

TEST(DelayLoadFailureHookTest, EndsChildProcesses) {
  const ChildResult commitment = RunScenario(L"delay-load-commitment");
  EXPECT_EQ(commitment.exit_code, kOutOfMemoryExceptionCode);
  EXPECT_NE(commitment.result.find(" 3 0 "), std::string::npos) << "size 0: " << commitment.result;

  const ChildResult missing = RunScenario(L"delay-load-missing");
  EXPECT_EQ(missing.exit_code, kStatusIllegalInstruction);
  EXPECT_NE(missing.errors.find("missing_helper.dll"), std::string::npos) << missing.errors;
}

TEST(DelayLoadFailureHookTest, DoesNothingInTheBrowserProcess) {
  DisableDelayLoadFailureHook();
  DelayLoadInfo info = {};
  info.cb = sizeof(info);
  info.szDll = "missing_helper.dll";
  info.dwLastError = ERROR_COMMITMENT_LIMIT;
  EXPECT_EQ(DelayLoadFailureHook(dliFailLoadLib, &info), nullptr);
  info.dwLastError = ERROR_MOD_NOT_FOUND;
  EXPECT_EQ(DelayLoadFailureHook(dliFailGetProc, &info), nullptr);
}

TEST(RawLogAbortHookTest, FatalRawMessageBecomesAFatalLogMessage) {
  const ChildResult child = RunScenario(L"raw-log-fatal");
  EXPECT_EQ(child.exit_code, kStatusIllegalInstruction);
  EXPECT_NE(child.errors.find(":FATAL:"), std::string::npos) << child.errors;
  EXPECT_NE(child.errors.find("NOTREACHED hit. raw failure 42"), std::string::npos) << child.errors;
}

}  // namespace
}  // namespace ostrel
