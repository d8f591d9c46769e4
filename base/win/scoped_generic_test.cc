/*
 * Tests ScopedGeneric's ownership rules with counting traits that record each release, then owns
 * real registry, memory and library resources and checks the SRW lock guard.
 */
#include "base/win/scoped_generic.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <utility>

namespace base::win {
namespace {

int g_freed_value = 0;
int g_free_count = 0;

struct CountingTraits {
  using Type = int;
  // -1 marks "nothing owned", so 0 and other non-negative values count as owned resources.
  static int InvalidValue() { return -1; }
  static void Free(int value) {
    g_freed_value = value;
    ++g_free_count;
  }
};

using ScopedCounted = ScopedGeneric<CountingTraits>;

class ScopedGenericTest : public testing::Test {
 protected:
  // The counters are globals, so each test starts them from zero.
  void SetUp() override {
    g_freed_value = 0;
    g_free_count = 0;
  }
};

TEST_F(ScopedGenericTest, FreesOnceAndMoveLeavesTheSourceEmpty) {
  {
    ScopedCounted first(7);
    ScopedCounted second(std::move(first));
    EXPECT_FALSE(first.is_valid());
    EXPECT_EQ(second.get(), 7);
    ScopedCounted third;
    third = std::move(second);
    EXPECT_FALSE(second.is_valid());
    EXPECT_EQ(g_free_count, 0);
  }
  // Only the final owner frees at scope end: each move left its source invalid, so 7 is released
  // exactly once.
  EXPECT_EQ(g_free_count, 1);
  EXPECT_EQ(g_freed_value, 7);
}

TEST_F(ScopedGenericTest, ResetFreesThePreviousValueAndTakeFreesNothing) {
  ScopedCounted owner(3);
  *owner.Receive() = 4;
  EXPECT_EQ(g_free_count, 1);
  EXPECT_EQ(g_freed_value, 3);
  // Take hands 4 out and leaves the owner invalid, so the Reset below frees nothing and the count
  // stays at 1.
  EXPECT_EQ(owner.Take(), 4);
  owner.Reset();
  EXPECT_EQ(g_free_count, 1);
}

TEST(ScopedGenericSystemTest, OwnsARegistryKeyAndLocalMemory) {
  ScopedRegKey key;
  ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ, key.Receive()), ERROR_SUCCESS);
  EXPECT_TRUE(key.is_valid());
  ScopedLocalFree<void*> memory(::LocalAlloc(LMEM_FIXED, 16));
  EXPECT_TRUE(memory.is_valid());
  ScopedLibrary library(::LoadLibraryExW(L"kernel32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
  EXPECT_TRUE(library.is_valid());
}

TEST(ScopedSRWLockExclusiveTest, HoldsTheLockForItsLifetime) {
  SRWLOCK lock = SRWLOCK_INIT;
  {
    ScopedSRWLockExclusive guard(&lock);
    EXPECT_FALSE(::TryAcquireSRWLockShared(&lock));
  }
  ASSERT_TRUE(::TryAcquireSRWLockExclusive(&lock));
  ::ReleaseSRWLockExclusive(&lock);
}

}  // namespace
}  // namespace base::win
