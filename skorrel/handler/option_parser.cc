/*
 * Implements LongOptionParser. Next walks args_ from index_ 1, sets aside non-options (or stops at
 * the first one under posixly_correct), and hands each "--" argument to ParseLongOption.
 * ParseLongOption matches an option by exact name or unique prefix and fills argument_. argument()
 * is read right after the Next call that returned the option, because the next call clears it.
 */
#include "skorrel/handler/option_parser.h"

#include <cstring>

namespace skorrel {

LongOptionParser::LongOptionParser(int argc, const char* const* argv, const Option* options, size_t option_count,
                                   bool posixly_correct)
    : options_(options), option_count_(option_count), posixly_correct_(posixly_correct) {
  // A null argv entry becomes an empty string.
  for (int i = 0; i < argc; ++i) args_.emplace_back(argv[i] ? argv[i] : "");
  // Keeps args_[0] present for messages even when argc is 0.
  if (args_.empty()) args_.emplace_back();
}

int LongOptionParser::Next() {
  argument_.clear();
  while (index_ < args_.size()) {
    const std::string& text = args_[index_];
    // "--" is consumed and ends option parsing; the loop below turns the rest into non-options.
    if (text == "--") {
      ++index_;
      break;
    }
    // "-" alone (size 1) and anything not starting with '-' are non-options.
    if (text.size() < 2 || text[0] != '-') {
      // Leaves index_ on the non-option, so it and every later argument, options included, become
      // non-options.
      if (posixly_correct_) break;
      non_options_.push_back(text);
      ++index_;
      continue;
    }
    ++index_;
    if (text[1] != '-') {
      // There are no one-letter options.
      PrintToStandardError("%s: invalid option -- `-%c'\n", args_[0].c_str(), text[1]);
      return kError;
    }
    return ParseLongOption(text);
  }
  // Whatever is left (after "--", or from the first non-option when stopping there) is not
  // an option.
  while (index_ < args_.size()) non_options_.push_back(args_[index_++]);
  return kEnd;
}

int LongOptionParser::ParseLongOption(const std::string& text) {
  const char* program = args_[0].c_str();
  const size_t equals = text.find('=');
  // Drops the leading "--" and everything from the first '='. For "--datab=x", equals is 7, and
  // substr(2, 5) gives "datab".
  const std::string name = text.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);

  const Option* match = nullptr;
  for (size_t i = 0; i < option_count_; ++i) {
    const Option& option = options_[i];
    // An exact name ends the search at once, replacing any prefix match found before it.
    if (name == option.name) {
      match = &option;
      break;
    }
    // A second option that the name is a prefix of makes it ambiguous. For "--mon", monitor-self
    // matches first and monitor-self-argument second.
    if (!name.empty() && std::strncmp(option.name, name.c_str(), name.size()) == 0) {
      if (match) {
        PrintToStandardError("%s: option `%s' is ambiguous (could be `--%s' or `--%s')\n", program,
                     text.substr(0, equals).c_str(), match->name, option.name);
        return kError;
      }
      match = &option;
    }
  }
  if (!match) {
    // text[2] is the first character of the name.
    PrintToStandardError("%s: invalid option -- `-%c'\n", program, text[2]);
    return kError;
  }

  if (match->argument == Argument::kNone) {
    if (equals != std::string::npos) {
      PrintToStandardError("%s: option `--%s' doesn't allow an argument\n", program, match->name);
      return kError;
    }
    return match->value;
  }
  if (equals != std::string::npos) {
    argument_ = text.substr(equals + 1);
  } else if (index_ < args_.size()) {
    // The next argument is taken whole, even when it looks like an option, and is skipped by Next.
    argument_ = args_[index_++];
  } else {
    PrintToStandardError("%s: argument required for option `", program);
    PrintToStandardError("--%s'\n", match->name);
    return kMissingArgument;
  }
  return match->value;
}

}  // namespace skorrel
