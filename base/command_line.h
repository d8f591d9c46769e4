#ifndef BASE_COMMAND_LINE_H_
#define BASE_COMMAND_LINE_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/files/file_path.h"

namespace base {

// The parsed command line: the program, the switches (lowercased names, in the order they
// were added) and the plain arguments, which always follow the switches. Parsing follows the
// system's CommandLineToArgvW rules and ToCommandLineString() rebuilds text that parses back
// to the same vector.
class CommandLine {
 public:
  using StringType = std::wstring;
  using StringVector = std::vector<StringType>;
  using SwitchMap = std::map<std::string, StringType, std::less<>>;

  CommandLine();
  explicit CommandLine(const FilePath& program);

  // Parses an OS-style command line (program first).
  static CommandLine FromString(std::wstring_view command_line);
  // Builds from a line the system has already split into `tokens` (program first); `text` is
  // the line they came from, which the "single-argument" switch takes its argument from.
  static CommandLine FromSplitText(std::wstring_view text, const std::vector<std::wstring_view>& tokens);

  // Creates the process-wide instance from GetCommandLineW(); false when it already exists.
  static bool InitForCurrentProcess();
  static CommandLine* Current();
  static const CommandLine* CurrentIfInitialized();

  bool HasSwitch(std::string_view switch_string) const;
  StringType GetSwitchValue(std::string_view switch_string) const;
  std::string GetSwitchValueAscii(std::string_view switch_string) const;
  FilePath GetSwitchValuePath(std::string_view switch_string) const;

  FilePath GetProgram() const { return FilePath(argv_[0]); }
  void SetProgram(const FilePath& program);

  void AppendSwitch(std::string_view switch_string, std::string_view value = {});
  void AppendSwitchWide(std::string_view switch_string, std::wstring_view value);
  void AppendArg(std::wstring_view argument);

  StringType ToCommandLineString() const;

  const StringVector& argv() const { return argv_; }
  const SwitchMap& switches() const { return switches_; }
  // The plain arguments, in order.
  StringVector GetArgs() const;
  bool single_argument_mode() const { return single_argument_mode_; }

  static StringType QuoteArgument(std::wstring_view text);
  static StringType PrefetchArgumentFor(int kind);

 private:
  void ParseFromString(std::wstring_view command_line);
  void ParseFromTokens(std::wstring_view trimmed, const std::vector<std::wstring_view>& split);
  void ApplySingleArgumentRule(std::wstring_view switch_text, size_t token_index);

  StringVector argv_;
  uint64_t first_arg_index_ = 1;
  SwitchMap switches_;
  std::wstring_view raw_text_;
  bool single_argument_mode_ = false;
};

// Appends `argument` to `command_line` with CommandLine::QuoteArgument's rules, after a space
// unless `command_line` is empty. An empty argument becomes "" so that it stays an argument of
// its own when the system splits the line.
void AppendQuotedArgument(std::wstring_view argument, std::wstring* command_line);

// True when `text` is one of the whitespace code points that command-line parsing trims.
bool IsCommandLineWhitespace(wchar_t c);
std::wstring_view TrimCommandLineWhitespace(std::wstring_view text);

}  // namespace base

#endif  // BASE_COMMAND_LINE_H_
