// Test cases that misbehave on purpose. The harness must report the first two as failures;
// the third shows the program passes when nothing goes wrong.
#include <windows.h>

#include <gtest/gtest.h>

TEST(HarnessProbe, Crashes) { __builtin_trap(); }

TEST(HarnessProbe, ExitsEarlyWithSuccess) { ::ExitProcess(0); }

TEST(HarnessProbe, Passes) { SUCCEED(); }
