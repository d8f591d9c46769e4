#ifndef SKORREL_HANDLER_OPTION_PARSER_H_
#define SKORREL_HANDLER_OPTION_PARSER_H_

#include <cstddef>
#include <string>
#include <vector>

namespace skorrel {

// Long options only, in the manner users of command-line tools expect: "--name=value" or
// "--name value", unambiguous prefixes, "--" ending the options, and non-options moved behind
// the options unless POSIXLY_CORRECT asks to stop at the first one.
class LongOptionParser {
 public:
  enum class Argument { kNone, kRequired };
  struct Option {
    const char* name;
    Argument argument;
    int value;
  };

  static constexpr int kEnd = -1;
  static constexpr int kError = '?';
  static constexpr int kMissingArgument = ':';

  // `argv[0]` names the program in messages, exactly as given. Messages go to standard error.
  LongOptionParser(int argc, const char* const* argv, const Option* options, size_t option_count,
                   bool posixly_correct);

  // The next option's value, kError or kMissingArgument after printing a message, or kEnd.
  int Next();
  // The current option's argument.
  const std::string& argument() const { return argument_; }
  // Arguments that are not options, in order; complete once Next() returned kEnd.
  const std::vector<std::string>& non_options() const { return non_options_; }

 private:
  int ParseLongOption(const std::string& text);

  std::vector<std::string> args_;
  const Option* options_;
  size_t option_count_;
  bool posixly_correct_;
  size_t index_ = 1;
  std::string argument_;
  std::vector<std::string> non_options_;
};

// printf-style output to standard error, byte for byte (no newline translation).
[[gnu::format(printf, 1, 2)]] void PrintToStandardError(const char* format, ...);

}  // namespace skorrel

#endif  // SKORREL_HANDLER_OPTION_PARSER_H_
