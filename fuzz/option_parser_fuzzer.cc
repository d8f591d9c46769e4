// The handler's long-option parser, with the handler's option names (prefixes of one
// another, with and without arguments). Every call consumes input, so parsing ends; and the
// options it reports, written out again in full as "--name=value" followed by "--" and the
// non-options, parse back to the same options and non-options.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "fuzz/fuzz_input.h"
#include "skorrel/handler/option_parser.h"

namespace {

using Parser = skorrel::LongOptionParser;
using Argument = Parser::Argument;

// All values are distinct, so OptionFor maps each reported value back to exactly one entry.
constexpr Parser::Option kOptions[] = {
    {"annotation", Argument::kRequired, 256},
    {"attachment", Argument::kRequired, 257},
    {"database", Argument::kRequired, 258},
    {"initial-client-data", Argument::kRequired, 259},
    {"metrics-dir", Argument::kRequired, 260},
    {"monitor-self", Argument::kNone, 261},
    {"monitor-self-annotation", Argument::kRequired, 262},
    {"monitor-self-argument", Argument::kRequired, 263},
    {"no-identify-client-via-url", Argument::kNone, 264},
    {"no-periodic-tasks", Argument::kNone, 265},
    {"no-rate-limit", Argument::kNone, 266},
    {"no-upload-gzip", Argument::kNone, 267},
    {"pipe-name", Argument::kRequired, 268},
    {"url", Argument::kRequired, 269},
    {"help", Argument::kNone, -2},
    {"version", Argument::kNone, -3},
};

// Linear search; gives null for a value not in the table, which Run treats as a CHECK failure.
const Parser::Option* OptionFor(int value) {
  for (const Parser::Option& option : kOptions) {
    if (option.value == value) return &option;
  }
  return nullptr;
}

struct Parsed {
  std::vector<std::pair<int, std::string>> options;
  std::vector<std::string> non_options;
  bool had_error = false;
};

// The argv pointers borrow from args, which outlives the parser. Errors only set had_error, and
// what was consumed is not recorded.
Parsed Run(const std::vector<std::string>& args, bool posixly_correct) {
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  Parser parser(static_cast<int>(argv.size()), argv.data(), kOptions, std::size(kOptions), posixly_correct);
  Parsed parsed;
  size_t calls = 0;
  // A call that consumed nothing would repeat forever; more non-end results than arguments shows
  // that this happened.
  for (int value; (value = parser.Next()) != Parser::kEnd;) {
    CHECK_LE(++calls, args.size());
    if (value == Parser::kError || value == Parser::kMissingArgument) {
      parsed.had_error = true;
      continue;
    }
    const Parser::Option* option = OptionFor(value);
    CHECK(option);
    // A no-argument option must report an empty argument, so rebuilding it without "=" loses
    // nothing.
    if (option->argument == Argument::kNone) CHECK(parser.argument().empty());
    parsed.options.emplace_back(value, parser.argument());
  }
  // Read only after Next has returned kEnd, once every argument has been placed.
  parsed.non_options = parser.non_options();
  return parsed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without this byte there is no flags byte. SplitBytes always yields at least one piece, so
  // args[0] below exists.
  if (size == 0) return 0;
  const bool posixly_correct = data[0] & 1;
  std::vector<std::string> args =
      fuzz::SplitBytes(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), '\0');
  const Parsed first = Run(args, posixly_correct);
  // Options and non-options together cannot outnumber the arguments, with the program name
  // counted.
  CHECK_LE(first.options.size() + first.non_options.size(), args.size());

  std::vector<std::string> rebuilt = {args[0]};
  for (const auto& [value, argument] : first.options) {
    const Parser::Option* option = OptionFor(value);
    // The value is always joined with "=", so an empty value or one starting with "-" stays bound
    // to its option and is not read as the next argument.
    rebuilt.push_back(std::string("--") + option->name +
                      (option->argument == Argument::kRequired ? "=" + argument : std::string()));
  }
  // "--" ends option parsing, so non-options such as "--url" stay non-options in the second run
  // under either mode.
  rebuilt.push_back("--");
  rebuilt.insert(rebuilt.end(), first.non_options.begin(), first.non_options.end());
  // Parsed in the same mode as the first run, so the written-out form must parse without error and
  // give identical results.
  const Parsed second = Run(rebuilt, posixly_correct);
  CHECK(!second.had_error);
  CHECK(second.options == first.options);
  CHECK(second.non_options == first.non_options);
  return 0;
}
