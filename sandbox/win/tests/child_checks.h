#ifndef SANDBOX_WIN_TESTS_CHILD_CHECKS_H_
#define SANDBOX_WIN_TESTS_CHILD_CHECKS_H_

// Checks of the sandbox's test children: each numbered in order; the first that fails is written
// to standard error and its number returned from the enclosing function (the child's exit code).

#include <cstdio>

namespace sandbox {
inline int g_child_check = 0;
}  // namespace sandbox

#define REQUIRE(condition)                                                                  \
  do {                                                                                      \
    ++::sandbox::g_child_check;                                                             \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "check %d failed: %s\n", ::sandbox::g_child_check, #condition); \
      return ::sandbox::g_child_check;                                                      \
    }                                                                                       \
  } while (0)

#endif  // SANDBOX_WIN_TESTS_CHILD_CHECKS_H_
