#ifndef TESTING_BENCH_ARGUMENTS_H_
#define TESTING_BENCH_ARGUMENTS_H_

#include <string_view>

namespace testing_support {

// A decimal count from 1 to `max`, nothing else (no sign, no spaces, no trailing text).
bool ParseBenchCount(std::wstring_view text, int max, int* count);
bool ParseBenchCount(std::string_view text, int max, int* count);

// Writes "usage: " and `usage` to standard error and ends the program with exit code 2.
[[noreturn]] void ExitWithBenchUsage(const char* usage);

}  // namespace testing_support

#endif  // TESTING_BENCH_ARGUMENTS_H_
