#include "skorrel/client/skorrel_client_win.h"

#include <shellapi.h>

#include <gtest/gtest.h>

#include <vector>

namespace skorrel {
namespace {

std::vector<std::wstring> SystemSplit(const std::wstring& line) {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &argc);
  std::vector<std::wstring> result;
  if (!argv) return result;
  for (int i = 0; i < argc; ++i) result.emplace_back(argv[i]);
  ::LocalFree(argv);
  return result;
}

// What the handler's own argument splitting sees: every piece in its place, however it is
// spelled, and only the parameters that are set.
TEST(BuildHandlerCommandLine, TheHandlerGetsEveryPieceBack) {
  HandlerStartParameters parameters;
  parameters.handler = L"C:\\Program Files\\h dir\\handler.exe";
  parameters.arguments = {"--no-rate-limit", "", "--monitor-self-argument=a \"b\"\\"};
  parameters.database = L"C:\\db dir\\";
  parameters.url = "http://x/?a=1&b=\"2\"";
  parameters.annotations = {{"say", "\"hi\" there"}, {"empty", ""}, {"prod", "Harrowind"}};
  parameters.attachments = {L"C:\\a.txt", L"D:\\with space\\b.log"};

  const std::wstring line = BuildHandlerCommandLine(parameters, "0x1,0x2,0x3,0x4,0x5,0x6,0x7,0x8");
  EXPECT_EQ(SystemSplit(line), (std::vector<std::wstring>{
                                   L"C:\\Program Files\\h dir\\handler.exe",
                                   L"--no-rate-limit",
                                   L"",
                                   L"--monitor-self-argument=a \"b\"\\",
                                   L"--database=C:\\db dir\\",
                                   L"--url=http://x/?a=1&b=\"2\"",
                                   L"--annotation=empty=",
                                   L"--annotation=prod=Harrowind",
                                   L"--annotation=say=\"hi\" there",
                                   L"--attachment=C:\\a.txt",
                                   L"--attachment=D:\\with space\\b.log",
                                   L"--initial-client-data=0x1,0x2,0x3,0x4,0x5,0x6,0x7,0x8",
                               }))
      << line;

  HandlerStartParameters bare;
  bare.handler = L"handler.exe";
  bare.metrics_dir = L"C:\\metrics";
  EXPECT_EQ(SystemSplit(BuildHandlerCommandLine(bare, "d")),
            (std::vector<std::wstring>{L"handler.exe", L"--metrics-dir=C:\\metrics", L"--initial-client-data=d"}));
}

}  // namespace
}  // namespace skorrel
