// The system's side of the command line: splitting text with the system's own rules and the
// process-wide instance. The switch map and argument vector are built in command_line.cc,
// which stays free of system calls so that the native fuzzing build compiles it unchanged.
#include <windows.h>
#include <shellapi.h>

#include <vector>

#include "base/command_line.h"
#include "base/logging.h"
#include "base/win/get_proc_address.h"
#include "base/win/scoped_generic.h"

namespace base {
namespace {

CommandLine* g_current = nullptr;

using CommandLineToArgvWFunction = LPWSTR*(WINAPI*)(LPCWSTR, int*);

// The split array and the library it came from, released when parsing ends.
class SplitCommandLine {
 public:
  explicit SplitCommandLine(std::wstring_view text) {
    const std::wstring terminated(text);
    library_.Reset(
        ::LoadLibraryExW(L"api-ms-win-downlevel-shell32-l1-1-0.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
    CommandLineToArgvWFunction split = nullptr;
    if (library_.is_valid()) {
      split = win::GetProcAddressAs<CommandLineToArgvWFunction>(library_.get(), "CommandLineToArgvW");
    } else {
      split = &::CommandLineToArgvW;
    }
    if (split) args_.Reset(split(terminated.c_str(), &count_));
    if (!args_.is_valid()) count_ = 0;
  }
  SplitCommandLine(const SplitCommandLine&) = delete;
  SplitCommandLine& operator=(const SplitCommandLine&) = delete;

  size_t size() const { return static_cast<size_t>(count_); }
  std::wstring_view operator[](size_t i) const { return args_.get()[i]; }

 private:
  // Declared first so that the array is freed before the library that made it.
  win::ScopedLibrary library_;
  win::ScopedLocalFree<LPWSTR*> args_;
  int count_ = 0;
};

}  // namespace

CommandLine CommandLine::FromString(std::wstring_view command_line) {
  CommandLine result;
  result.ParseFromString(command_line);
  return result;
}

bool CommandLine::InitForCurrentProcess() {
  if (g_current) return false;
  // Lives for the whole process.
  g_current = new CommandLine();
  g_current->ParseFromString(::GetCommandLineW());
  return true;
}

CommandLine* CommandLine::Current() {
  CHECK(g_current);
  return g_current;
}

const CommandLine* CommandLine::CurrentIfInitialized() { return g_current; }

void CommandLine::ParseFromString(std::wstring_view command_line) {
  const std::wstring_view trimmed = TrimCommandLineWhitespace(command_line);
  if (trimmed.empty()) return;
  const SplitCommandLine split(trimmed);
  std::vector<std::wstring_view> tokens;
  tokens.reserve(split.size());
  for (size_t i = 0; i < split.size(); ++i) tokens.push_back(split[i]);
  ParseFromTokens(trimmed, tokens);
}

}  // namespace base
