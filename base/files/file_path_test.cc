/*
 * Checks DirName, BaseName and Append against drive, relative, rooted, forward-slash and UNC
 * paths, streaming the input path so that a failure names its case.
 */
#include "base/files/file_path.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(FilePathTest, Components) {
  const struct {
    const wchar_t* path;
    const wchar_t* dir;
    const wchar_t* base;
  } cases[] = {
      {L"C:\\a\\b", L"C:\\a", L"b"},         {L"C:\\a\\b\\", L"C:\\a", L"b"}, {L"C:\\a", L"C:\\", L"a"},
      {L"a", L".", L"a"},                    {L"\\a", L"\\", L"a"},           {L"C:/x/y.txt", L"C:/x", L"y.txt"},
      {L"\\\\srv\\share\\f", L"\\\\srv\\share", L"f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FilePath(c.path).DirName().value(), c.dir) << c.path;
    EXPECT_EQ(FilePath(c.path).BaseName().value(), c.base) << c.path;
  }
  EXPECT_EQ(FilePath(L"C:\\a").Append(L"b").value(), L"C:\\a\\b");
  // A trailing separator on the path and a leading one on the component collapse to one backslash.
  EXPECT_EQ(FilePath(L"C:\\a\\").Append(L"\\b").value(), L"C:\\a\\b");
  EXPECT_EQ(FilePath().Append(L"b").value(), L"b");
}

}  // namespace
}  // namespace base
