/*
 * Exercises AtExitRegistry through its static entry points, logging each callback's text into a
 * string owned by the running test so the order of runs can be compared. g_log must point at that
 * string before any callback runs.
 */
#include "base/at_exit_registry.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

std::string* g_log = nullptr;

void Append(void* text) { g_log->append(static_cast<const char*>(text)); }

// Runs while a registry drains its callbacks, when that registry is still current, so the
// registration succeeds and is run in a further pass.
void RegisterAnother(void*) {
  g_log->append("R");
  AtExitRegistry::RegisterCallback(&Append, const_cast<char*>("late"));
}

TEST(AtExitRegistryTest, RunsCallbacksLastRegisteredFirstAndRestoresThePreviousRegistry) {
  std::string log;
  g_log = &log;
  EXPECT_FALSE(AtExitRegistry::RegisterCallback(&Append, const_cast<char*>("x"))) << "no registry yet";
  {
    AtExitRegistry outer;
    ASSERT_TRUE(AtExitRegistry::RegisterCallback(&Append, const_cast<char*>("1")));
    {
      AtExitRegistry inner;
      AtExitRegistry::RegisterCallback(&Append, const_cast<char*>("a"));
      AtExitRegistry::RegisterCallback(&Append, const_cast<char*>("b"));
    }
    // The inner scope registered a then b and ran them last first, giving "ba"; the outer
    // registry's "1" has not run yet.
    EXPECT_EQ(log, "ba");
    // The outer registry is current again.
    AtExitRegistry::RegisterCallback(&Append, const_cast<char*>("2"));
  }
  // The outer scope's end runs "2" before "1", appending "21".
  EXPECT_EQ(log, "ba21");
  EXPECT_FALSE(AtExitRegistry::RegisterCallback(&Append, const_cast<char*>("x")));
}

TEST(AtExitRegistryTest, CallbackMayRegisterAnother) {
  std::string log;
  g_log = &log;
  {
    AtExitRegistry registry;
    AtExitRegistry::RegisterCallback(&RegisterAnother, nullptr);
  }
  EXPECT_EQ(log, "Rlate");
}

}  // namespace
}  // namespace base
