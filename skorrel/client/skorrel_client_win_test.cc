#include "skorrel/client/skorrel_client_win.h"

#include <shellapi.h>

#include <gtest/gtest.h>

namespace skorrel {
namespace {

TEST(AppendCommandLineArgument, QuotesOnlyWhatNeedsIt) {
  struct Case {
    const wchar_t* argument;
    const wchar_t* expected;
  };
  const Case cases[] = {
      {L"plain", L"plain"},
      {L"C:\\dir\\x.exe", L"C:\\dir\\x.exe"},
      {L"", L"\"\""},
      {L"C:\\Program Files\\h.exe", L"\"C:\\Program Files\\h.exe\""},
      {L"dir with space\\", L"\"dir with space\\\\\""},
      {L"a\\\\\"b", L"\"a\\\\\\\\\\\"b\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"tab\there", L"\"tab\there\""},
      {L"back\\slash in\\ middle", L"\"back\\slash in\\ middle\""},
  };
  for (const Case& c : cases) {
    std::wstring line;
    AppendCommandLineArgument(c.argument, &line);
    EXPECT_EQ(line, c.expected);
  }
  std::wstring line = L"prog";
  AppendCommandLineArgument(L"x", &line);
  EXPECT_EQ(line, L"prog x");
}

// Whatever the piece, the system's own splitting gives it back.
TEST(AppendCommandLineArgument, SurvivesTheSystemsArgumentSplitting) {
  const std::wstring pieces[] = {
      L"--annotation=key=a \"quoted\" value", L"C:\\a dir\\", L"\\\\server\\share\\x y", L"\"", L"\\\"",
      L"trailing\\\\", L"--url=http://x/?a=1&b=\"2\"", L"",
  };
  std::wstring line = L"handler.exe";
  for (const std::wstring& piece : pieces) AppendCommandLineArgument(piece, &line);
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &argc);
  ASSERT_NE(argv, nullptr);
  ASSERT_EQ(argc, 1 + static_cast<int>(std::size(pieces))) << line;
  for (size_t i = 0; i < std::size(pieces); ++i) EXPECT_EQ(argv[i + 1], pieces[i]) << line;
  ::LocalFree(argv);
}

}  // namespace
}  // namespace skorrel
