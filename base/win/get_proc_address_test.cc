/*
 * Checks GetProcAddressAs against a real kernel32 export, calling it to confirm the cast pointer
 * works, and checks that both a missing export and a null module give null.
 */
#include "base/win/get_proc_address.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace base::win {
namespace {

TEST(GetProcAddressAsTest, FindsAKernel32Export) {
  using GetCurrentProcessIdFunction = DWORD(WINAPI*)();
  const auto get_id =
      GetProcAddressAs<GetCurrentProcessIdFunction>(::GetModuleHandleW(L"kernel32.dll"), "GetCurrentProcessId");
  ASSERT_NE(get_id, nullptr);
  EXPECT_EQ(get_id(), ::GetCurrentProcessId());
}

TEST(GetProcAddressAsTest, NullForAMissingExportOrModule) {
  using Function = void (*)();
  EXPECT_EQ(GetProcAddressAs<Function>(::GetModuleHandleW(L"kernel32.dll"), "NoSuchExportAnywhere"), nullptr);
  // The null module is rejected before GetProcAddress is reached.
  EXPECT_EQ(GetProcAddressAs<Function>(nullptr, "GetCurrentProcessId"), nullptr);
}

}  // namespace
}  // namespace base::win
