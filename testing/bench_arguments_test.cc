/*
 * Checks ParseBenchCount on narrow and wide copies of the same inputs. It then runs each bench
 * program from the build directory with bad arguments and expects exit code 2, with the start of
 * the program's name in its standard error.
 */
#include "testing/bench_arguments.h"

#include <gtest/gtest.h>

#include <string>

#include "base/strings/utf.h"
#include "testing/temp_dir.h"
#include "testing/test_process.h"

namespace testing_support {
namespace {

TEST(BenchArgumentsTest, CountsAreWholeDecimalNumbersInRange) {
  const struct {
    const char* text;
    bool valid;
    int value;
  } cases[] = {
      {"1", true, 1},      {"1000", true, 1000}, {"007", true, 7}, {"1001", false, 0},
      {"0", false, 0},     {"", false, 0},       {"-5", false, 0}, {"+5", false, 0},
      {"5x", false, 0},    {" 5", false, 0},     {"abc", false, 0},
      {"99999999999999999999", false, 0},
  };
  // Each case runs through both overloads, with the wide text built by UTF8ToWide, so both must
  // agree on every input, including leading zeros ("007" gives 7) and a 20-digit value far past
  // the limit of 1000.
  for (const auto& c : cases) {
    // The outputs start at -1 and are compared only for valid cases.
    int narrow = -1, wide = -1;
    EXPECT_EQ(ParseBenchCount(std::string_view(c.text), 1000, &narrow), c.valid) << c.text;
    EXPECT_EQ(ParseBenchCount(std::wstring_view(base::UTF8ToWide(c.text)), 1000, &wide), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(narrow, c.value) << c.text;
      EXPECT_EQ(wide, c.value) << c.text;
    }
  }
}

// Bench programs run by hand refuse what they cannot use with a usage line and exit code 2,
// before they start any work.
TEST(BenchArgumentsTest, BenchProgramsRefuseBadArguments) {
  const struct {
    const wchar_t* program;
    const wchar_t* arguments;
  } cases[] = {
      {L"crash_report_database_bench.exe", L"--help"},
      {L"crash_report_database_bench.exe", L"0"},
      {L"crash_report_database_bench.exe", L"ten"},
      {L"skorrel_registration_bench.exe", L"--help"},
      {L"skorrel_registration_bench.exe", L"abc"},
      {L"skorrel_registration_bench.exe", L"0"},
      {L"skorrel_registration_bench.exe", L"10 20"},
      {L"process_snapshot_bench.exe", L"--help"},
      {L"process_snapshot_bench.exe", L"1001"},
      {L"main_library_preread_bench.exe", L"--help"},
      {L"main_library_preread_bench.exe", L"ostrel.dll 0"},
      {L"main_library_preread_bench.exe", L"ostrel.dll abc"},
      {L"main_library_preread_bench.exe", L"no-such-library.dll"},
      // The installer bench names existing files beside it, so only the argument under test is bad.
      {L"tarnwick_bench_runner.exe", L""},
      {L"tarnwick_bench_runner.exe", L"--help"},
      {L"tarnwick_bench_runner.exe", L"tarnwick.exe setup_recorder.exe"},
      {L"tarnwick_bench_runner.exe", L"tarnwick.exe setup_recorder.exe setup_recorder.exe 0"},
      {L"tarnwick_bench_runner.exe", L"tarnwick.exe setup_recorder.exe setup_recorder.exe abc"},
      {L"tarnwick_bench_runner.exe", L"tarnwick.exe setup_recorder.exe setup_recorder.exe 1 tarnwick.exe extra"},
      {L"tarnwick_bench_runner.exe", L"no-such-installer.exe setup_recorder.exe setup_recorder.exe 1"},
      {L"tarnwick_bench_runner.exe", L"tarnwick.exe no-such-archive.7z setup_recorder.exe 1"},
      {L"tarnwick_bench_runner.exe", L"tarnwick.exe setup_recorder.exe setup_recorder.exe 1 no-such-small.exe"},
  };
  // Each run gets its own temporary directory for standard error and uses the build directory as
  // its current directory, so relative file names in the arguments resolve beside the programs.
  for (const auto& c : cases) {
    ScopedTempDir dir;
    LaunchOptions options;
    options.current_directory = BinDirectory();
    options.stderr_path = dir.Append(L"stderr.txt");
    // The program path is quoted so a directory containing spaces stays one argument; the
    // arguments follow unquoted after a space.
    const std::wstring line = L"\"" + BinPath(c.program) + L"\" " + c.arguments;
    EXPECT_EQ(RunToExit(line, options), 2u) << base::WideToUTF8(line);
    const std::string err = ReadFileToString(options.stderr_path);
    // Only the first 10 characters of the program name are searched for, e.g. "crash_repo" for the
    // database bench.
    EXPECT_NE(err.find(base::WideToUTF8(c.program).substr(0, 10)), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace testing_support
