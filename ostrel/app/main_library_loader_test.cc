/*
 * Checks two launcher helpers: a table fixes which sandbox kind SandboxKindFromCommandLine must
 * give for each command line, and a temporary directory is filled step by step to show which path
 * FindMainLibrary picks as the versioned library appears.
 */
#include "ostrel/app/main_library_loader.h"

#include <gtest/gtest.h>

#include "base/strings/utf.h"
#include "testing/temp_dir.h"
#include "testing/test_process.h"

namespace ostrel {
namespace {

TEST(SandboxKindTest, FromCommandLine) {
  struct Case {
    const wchar_t* command_line;
    std::optional<SandboxKind> kind;
  };
  // Switch values match case-sensitively ("Renderer" and "Network" give nothing), a
  // sandbox-disabling switch turns the kind into kNone, and a utility process without a service
  // sandbox type is unknown.
  const Case cases[] = {
      {L"h.exe", SandboxKind::kNone},
      {L"h.exe --type=renderer", SandboxKind::kRenderer},
      {L"h.exe --type=renderer --no-sandbox", SandboxKind::kNone},
      {L"h.exe --type=gpu-process", SandboxKind::kGpu},
      {L"h.exe --type=gpu-process --disable-gpu-sandbox", SandboxKind::kNone},
      {L"h.exe --type=plugin-loader", SandboxKind::kUtility},
      {L"h.exe --type=utility --service-sandbox-type=service", SandboxKind::kService},
      {L"h.exe --type=utility --service-sandbox-type=network", SandboxKind::kNetwork},
      {L"h.exe --type=utility --service-sandbox-type=none", SandboxKind::kNone},
      {L"h.exe --type=utility --service-sandbox-type=none_and_elevated", SandboxKind::kNoneAndElevated},
      {L"h.exe --type=utility --service-sandbox-type=proxy_resolver_win", SandboxKind::kProxyResolver},
      {L"h.exe --type=utility --service-sandbox-type=Network", std::nullopt},
      {L"h.exe --type=utility", std::nullopt},
      {L"h.exe --type=plugin", std::nullopt},
      {L"h.exe --type=Renderer", std::nullopt},
  };
  for (const Case& c : cases) {
    // Names the failing command line in the test output.
    SCOPED_TRACE(base::WideToUTF8(c.command_line));
    EXPECT_EQ(SandboxKindFromCommandLine(base::CommandLine::FromString(c.command_line)), c.kind);
  }
}

TEST(FindMainLibraryTest, VersionedLibraryWinsWhenItCanBeOpened) {
  testing_support::ScopedTempDir dir;
  // The same name as kVersionDirectory.
  const std::wstring versioned_dir = dir.Append(L"24.0.1803.377");
  // With neither library present, the plain path is still returned.
  EXPECT_EQ(FindMainLibrary(dir.path()), dir.Append(L"ostrel.dll")) << "neither exists: the development path";

  ASSERT_TRUE(testing_support::WriteStringToFile(dir.Append(L"ostrel.dll"), "dev"));
  ASSERT_TRUE(::CreateDirectoryW(versioned_dir.c_str(), nullptr));
  EXPECT_EQ(FindMainLibrary(dir.path()), dir.Append(L"ostrel.dll")) << "empty version directory";

  // A directory of that name cannot be opened for reading as a file.
  ASSERT_TRUE(::CreateDirectoryW((versioned_dir + L"\\ostrel.dll").c_str(), nullptr));
  // The versioned path must be openable as a file; merely existing is not enough.
  EXPECT_EQ(FindMainLibrary(dir.path()), dir.Append(L"ostrel.dll"));
  ASSERT_TRUE(::RemoveDirectoryW((versioned_dir + L"\\ostrel.dll").c_str()));

  // The contents do not matter; once a real file is there, the versioned path wins over the plain
  // one.
  ASSERT_TRUE(testing_support::WriteStringToFile(versioned_dir + L"\\ostrel.dll", "installed"));
  EXPECT_EQ(FindMainLibrary(dir.path()), versioned_dir + L"\\ostrel.dll");
}

}  // namespace
}  // namespace ostrel
