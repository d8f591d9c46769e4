/*
 * Checks that AtExitManager's RegisterCallback fails while no manager is alive. Nested managers
 * each run their own callbacks last first when their scope ends, and a running callback may
 * register one more.
 */
#include "base/at_exit.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

std::string* g_log = nullptr;

void Append(void* text) { g_log->append(static_cast<const char*>(text)); }

// Appends "R", then registers "late" while the manager is running its callbacks; the expected
// "Rlate" requires this one to run too.
void RegisterAnother(void*) {
  g_log->append("R");
  AtExitManager::RegisterCallback(&Append, const_cast<char*>("late"));
}

TEST(AtExitManagerTest, RunsCallbacksLastRegisteredFirstAndRestoresThePreviousRegistry) {
  std::string log;
  g_log = &log;
  EXPECT_FALSE(AtExitManager::RegisterCallback(&Append, const_cast<char*>("x"))) << "no registry yet";
  {
    AtExitManager outer;
    ASSERT_TRUE(AtExitManager::RegisterCallback(&Append, const_cast<char*>("1")));
    {
      AtExitManager inner;
      AtExitManager::RegisterCallback(&Append, const_cast<char*>("a"));
      AtExitManager::RegisterCallback(&Append, const_cast<char*>("b"));
    }
    // Only the inner manager's callbacks have run, b before a; the outer one's "1" waits for its
    // own scope's end.
    EXPECT_EQ(log, "ba");
    // The outer registry is current again.
    AtExitManager::RegisterCallback(&Append, const_cast<char*>("2"));
  }
  EXPECT_EQ(log, "ba21");
  EXPECT_FALSE(AtExitManager::RegisterCallback(&Append, const_cast<char*>("x")));
}

TEST(AtExitManagerTest, CallbackMayRegisterAnother) {
  std::string log;
  g_log = &log;
  {
    AtExitManager registry;
    AtExitManager::RegisterCallback(&RegisterAnother, nullptr);
  }
  EXPECT_EQ(log, "Rlate");
}

}  // namespace
}  // namespace base
