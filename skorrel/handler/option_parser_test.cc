/*
 * Tests LongOptionParser through Parse, which puts a program name in front, calls Next until kEnd
 * or the first error, and turns each result into "code" or "code:argument". One table drives the
 * ordinary cases; a second test compares posixly_correct with the default permuting mode on the
 * same arguments.
 */
#include "skorrel/handler/option_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace skorrel {
namespace {

using Argument = LongOptionParser::Argument;
// "monitor-self" is a prefix of the next two names, so "--mon" and "--monitor-self-a" are
// ambiguous while "--monitor-self" matches exactly.
constexpr LongOptionParser::Option kOptions[] = {
    {"database", Argument::kRequired, 1},       {"monitor-self", Argument::kNone, 2},
    {"monitor-self-argument", Argument::kRequired, 3}, {"monitor-self-annotation", Argument::kRequired, 4},
    {"no-rate-limit", Argument::kNone, 5},
};

struct Parsed {
  std::vector<std::string> events;  // "code" or "code:argument"
  std::vector<std::string> non_options;
};

Parsed Parse(std::vector<const char*> args, bool posixly_correct = false) {
  args.insert(args.begin(), "prog");
  LongOptionParser parser(static_cast<int>(args.size()), args.data(), kOptions, std::size(kOptions),
                          posixly_correct);
  Parsed parsed;
  for (int code; (code = parser.Next()) != LongOptionParser::kEnd;) {
    // '?' and ':' are the values of kError and kMissingArgument.
    std::string event = code == '?' ? "?" : code == ':' ? ":" : std::to_string(code);
    // An empty argument is not shown, so "--database=" would appear as just "1".
    if (!parser.argument().empty()) event += ":" + parser.argument();
    parsed.events.push_back(event);
    // Parsing stops at the first error, so the remaining arguments are never visited.
    if (code == '?' || code == ':') break;
  }
  parsed.non_options = parser.non_options();
  return parsed;
}

TEST(LongOptionParser, ParsesOptionsAndTheirArguments) {
  struct Case {
    std::vector<const char*> args;
    std::vector<std::string> events;
    std::vector<std::string> non_options;
  };
  const Case cases[] = {
      {{"--database=D", "--monitor-self"}, {"1:D", "2"}, {}},
      // The argument may be the next argument, and may itself look like an option.
      {{"--database", "--monitor-self"}, {"1:--monitor-self"}, {}},
      // Only the first "=" separates.
      {{"--database=a=b"}, {"1:a=b"}, {}},
      // Unambiguous prefixes; an exact name wins over longer names it is a prefix of.
      {{"--datab=x", "--no-r", "--monitor-self"}, {"1:x", "5", "2"}, {}},
      {{"--monitor-self-arg=--monitor-self"}, {"3:--monitor-self"}, {}},
      // Non-options move behind the options.
      {{"one", "--monitor-self", "two", "--database=D"}, {"2", "1:D"}, {"one", "two"}},
      // "--" ends the options; "-" alone is not an option.
      {{"--monitor-self", "--", "--database=D", "-"}, {"2"}, {"--database=D", "-"}},
      {{"-", "--monitor-self"}, {"2"}, {"-"}},
      // Errors.
      {{"--mon"}, {"?"}, {}},
      {{"--monitor-self-a"}, {"?"}, {}},
      {{"--unknown"}, {"?"}, {}},
      {{"-x"}, {"?"}, {}},
      {{"--monitor-self=yes"}, {"?"}, {}},
      {{"--monitor-self", "--database"}, {"2", ":"}, {}},
  };
  for (const Case& c : cases) {
    std::string text;
    for (const char* arg : c.args) text += std::string(arg) + " ";
    const Parsed parsed = Parse(c.args);
    EXPECT_EQ(parsed.events, c.events) << text;
    // After an error the parser stopped early and non_options is incomplete, so it is compared
    // only when the last event is not an error.
    if (c.events.empty() || (c.events.back() != "?" && c.events.back() != ":")) {
      EXPECT_EQ(parsed.non_options, c.non_options) << text;
    }
  }
}

TEST(LongOptionParser, PosixlyCorrectStopsAtTheFirstNonOption) {
  // Under posixly_correct, Next stops at "stray", so "--database=D" after it is left as a
  // non-option instead of parsed.
  const Parsed parsed = Parse({"--monitor-self", "stray", "--database=D"}, true);
  EXPECT_EQ(parsed.events, std::vector<std::string>({"2"}));
  EXPECT_EQ(parsed.non_options, std::vector<std::string>({"stray", "--database=D"}));

  const Parsed permuted = Parse({"--monitor-self", "stray", "--database=D"}, false);
  EXPECT_EQ(permuted.events, std::vector<std::string>({"2", "1:D"}));
  EXPECT_EQ(permuted.non_options, std::vector<std::string>({"stray"}));
}

}  // namespace
}  // namespace skorrel
