/*
 * Checks ClassifyVersion at release boundaries and that nested build overrides apply and unwind in
 * order.
 */
#include "base/win/windows_version.h"

#include <gtest/gtest.h>

namespace base::win {
namespace {

// Cases sit on and just below release starts; 6.26100 stays kPreWin10 because a major below 10 is
// decided before the build.
TEST(WindowsVersionTest, BuildsFallIntoTheReleaseThatStartsAtOrBelowThem) {
  struct Case {
    uint32_t major, build;
    Version expected;
  } cases[] = {
      {6, 7601, Version::kPreWin10},    {6, 26100, Version::kPreWin10}, {10, 10240, Version::kWin10},
      {10, 10585, Version::kWin10},     {10, 10586, Version::kWin10Th2}, {10, 14392, Version::kWin10Th2},
      {10, 14393, Version::kWin10Rs1},  {10, 15063, Version::kWin10Rs2}, {10, 17762, Version::kWin10Rs4},
      {10, 17763, Version::kWin10Rs5},  {10, 18362, Version::kWin10_19H1}, {10, 19041, Version::kWin10_20H1},
      {10, 19045, Version::kWin10_22H2}, {10, 22631, Version::kWin11},  {10, 26100, Version::kWin11_24H2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyVersion(c.major, c.build), c.expected) << c.major << "." << c.build;
  }
}

TEST(WindowsVersionTest, OverrideAnswersForAnotherSystemAndNestsBack) {
  const Version real = GetVersion();
  const uint32_t real_build = GetBuildNumber();
  {
    ScopedBuildNumberForTesting outer(10, 19041);
    EXPECT_EQ(GetVersion(), Version::kWin10_20H1);
    {
      ScopedBuildNumberForTesting inner(10, 10586);
      EXPECT_EQ(GetBuildNumber(), 10586u);
      EXPECT_EQ(GetVersion(), Version::kWin10Th2);
    }
    // Leaving the inner scope restores the outer override's values, not the real ones.
    EXPECT_EQ(GetBuildNumber(), 19041u);
  }
  EXPECT_EQ(GetVersion(), real);
  EXPECT_EQ(GetBuildNumber(), real_build);
  // A nonzero real build shows the kernel read succeeded rather than falling back to zeros.
  EXPECT_NE(real_build, 0u);
}

}  // namespace
}  // namespace base::win
