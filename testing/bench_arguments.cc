/*
 * Parses bench counts with one template shared by narrow and wide text, and prints a usage line
 * before exiting with code 2.
 */
#include "testing/bench_arguments.h"

#include <cstdio>
#include <cstdlib>

namespace testing_support {
namespace {

template <typename Char>
bool ParseCount(std::basic_string_view<Char> text, int max, int* count) {
  if (text.empty()) return false;
  long long value = 0;
  for (Char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    // Checking against max after each digit keeps value small, so a 20-digit string stops early
    // instead of overflowing long long.
    if (value > max) return false;
  }
  if (value < 1) return false;
  *count = static_cast<int>(value);
  return true;
}

}  // namespace

bool ParseBenchCount(std::wstring_view text, int max, int* count) { return ParseCount(text, max, count); }
bool ParseBenchCount(std::string_view text, int max, int* count) { return ParseCount(text, max, count); }

void ExitWithBenchUsage(const char* usage) {
  std::fprintf(stderr, "usage: %s\n", usage);
  std::exit(2);
}

}  // namespace testing_support
