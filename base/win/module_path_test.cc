/*
 * Checks GetModulePath against a direct system call, that GetExecutableDirectory is the program
 * path up to its last backslash, and that a loaded system library's path resolves.
 */
#include "base/win/module_path.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace base::win {
namespace {

TEST(ModulePathTest, ProgramPathMatchesTheSystemsAnswer) {
  // Four times MAX_PATH leaves room for a program path longer than the buffer GetModulePath starts
  // with.
  wchar_t expected[MAX_PATH * 4] = {};
  const DWORD length = ::GetModuleFileNameW(nullptr, expected, static_cast<DWORD>(std::size(expected)));
  ASSERT_GT(length, 0u);
  EXPECT_EQ(GetModulePath(nullptr), std::wstring(expected, length));
}

TEST(ModulePathTest, ExecutableDirectoryEndsWithABackslashAndHoldsTheProgram) {
  const std::wstring directory = GetExecutableDirectory();
  ASSERT_FALSE(directory.empty());
  EXPECT_EQ(directory.back(), L'\\');
  const std::wstring program = GetModulePath(nullptr);
  ASSERT_EQ(program.compare(0, directory.size(), directory), 0);
  // No backslash after the directory means the program sits directly in it.
  EXPECT_EQ(program.find(L'\\', directory.size()), std::wstring::npos);
}

TEST(ModulePathTest, FindsALoadedLibrary) {
  const std::wstring path = GetModulePath(::GetModuleHandleW(L"kernel32.dll"));
  ASSERT_GE(path.size(), 12u);
  EXPECT_EQ(_wcsicmp(path.c_str() + path.size() - 12, L"kernel32.dll"), 0);
}

}  // namespace
}  // namespace base::win
