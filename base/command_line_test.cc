/*
 * Tests CommandLine parsing, rebuilding and quoting against the system's CommandLineToArgvW
 * splitter. Table cases pair a raw line with the argv and switch map it must parse to and,
 * optionally, the exact rebuilt text, which must also parse back to the same model. Round-trip
 * tests push hostile switch names, values and plain arguments through ToCommandLineString and
 * require both the system splitter and FromString to recover them. A last test runs a helper
 * program to show that contract violations end the process with a failed check.
 */
#include "base/command_line.h"

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "base/strings/utf.h"
#include "testing/temp_dir.h"
#include "testing/test_process.h"

namespace base {
namespace {

using Args = std::vector<std::wstring>;

// The system's own splitter, the reference every rebuilt command line must satisfy.
Args SystemSplit(const std::wstring& text) {
  int count = 0;
  // The array comes back as one allocation that LocalFree releases once its strings are copied
  // out.
  LPWSTR* parts = ::CommandLineToArgvW(text.c_str(), &count);
  Args result;
  for (int i = 0; i < count; ++i) result.emplace_back(parts[i]);
  ::LocalFree(parts);
  return result;
}

struct ParseCase {
  const wchar_t* line;
  Args argv;                                      // expected argument vector after parsing
  // Expected in the map's key order, since the test copies the map entries in iteration order.
  std::vector<std::pair<std::string, std::wstring>> switches;
  const wchar_t* rebuilt;                         // expected ToCommandLineString(), or null
};

// Test names carry the printed case: the line in printable ASCII, the same from build to build.
void PrintTo(const ParseCase& c, std::ostream* out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const wchar_t* p = c.line; *p; ++p) {
    const unsigned unit = static_cast<unsigned>(*p);
    if (unit >= 0x20 && unit < 0x7F) {
      *out << static_cast<char>(unit);
    } else {
      *out << "\\u" << kHex[(unit >> 12) & 15] << kHex[(unit >> 8) & 15] << kHex[(unit >> 4) & 15] << kHex[unit & 15];
    }
  }
}

class CommandLineParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(CommandLineParseTest, ParsesAndRebuilds) {
  const ParseCase& c = GetParam();
  const CommandLine line = CommandLine::FromString(c.line);
  EXPECT_EQ(line.argv(), c.argv);
  std::vector<std::pair<std::string, std::wstring>> switches(line.switches().begin(), line.switches().end());
  EXPECT_EQ(switches, c.switches);
  // A null rebuilt skips only these checks; when given, the rebuilt text must match exactly and
  // reparse to the same argv and switches.
  if (c.rebuilt) {
    EXPECT_EQ(line.ToCommandLineString(), c.rebuilt);
    const CommandLine reparsed = CommandLine::FromString(c.rebuilt);
    EXPECT_EQ(reparsed.argv(), line.argv());
    EXPECT_EQ(reparsed.switches(), line.switches());
  }
}

// Some traces: in "x.exe first --late", --late lands before first because switches are inserted
// ahead of the plain arguments. "--flag=" has an empty value, so it is stored and rebuilt as
// --flag. In "x.exe - /", both are plain, a bare prefix being no switch. "-=" and "/=" each make
// an empty-named switch, the second overwriting the first's map entry. Both rebuild with their "="
// kept.
INSTANTIATE_TEST_SUITE_P(
    Lines, CommandLineParseTest,
    ::testing::Values(
        ParseCase{L"x.exe --Type=Renderer", {L"x.exe", L"--type=Renderer"}, {{"type", L"Renderer"}}, nullptr},
        ParseCase{L"x.exe /A -b --c=1 -- --d e",
                  {L"x.exe", L"/a", L"-b", L"--c=1", L"--", L"--d", L"e"},
                  {{"a", L""}, {"b", L""}, {"c", L"1"}},
                  L"x.exe /a -b --c=1 -- --d e"},
        ParseCase{L"x.exe --a=1 --a=2", {L"x.exe", L"--a=1", L"--a=2"}, {{"a", L"2"}}, nullptr},
        ParseCase{L"x.exe --flag=", {L"x.exe", L"--flag"}, {{"flag", L""}}, L"x.exe --flag"},
        ParseCase{L"x.exe first --late", {L"x.exe", L"--late", L"first"}, {{"late", L""}}, L"x.exe --late first"},
        ParseCase{L"x.exe - /", {L"x.exe", L"-", L"/"}, {}, nullptr},
        ParseCase{L"x.exe --=v", {L"x.exe", L"--=v"}, {{"", L"v"}}, nullptr},
        // An empty name without a value must not come back as the terminator or a plain argument.
        ParseCase{L"x.exe --= --type=renderer a", {L"x.exe", L"--", L"--type=renderer", L"a"},
                  {{"", L""}, {"type", L"renderer"}}, L"x.exe --= --type=renderer a"},
        ParseCase{L"x.exe -= /= -- --b", {L"x.exe", L"-", L"/", L"--", L"--b"}, {{"", L""}},
                  L"x.exe -= /= -- --b"},
        ParseCase{L"x.exe --single-argument", {L"x.exe"}, {}, L"x.exe"},
        ParseCase{L"x.exe --a=b=c", {L"x.exe", L"--a=b=c"}, {{"a", L"b=c"}}, nullptr},
        ParseCase{L"x.exe /prefetch:5 --x", {L"x.exe", L"/prefetch:5", L"--x"}, {{"prefetch:5", L""}, {"x", L""}},
                  L"x.exe /prefetch:5 --x"},
        ParseCase{L"  \u3000x.exe \u00a0--a\u3000 \u3000b\u00a0 \u2028", {L"x.exe", L"--a", L"b"}, {{"a", L""}},
                  nullptr},
        ParseCase{L"", {L""}, {}, L""},
        ParseCase{L" \u3000\t\u2000 ", {L""}, {}, L""},
        ParseCase{L"\"C:\\Program Files\\x.exe\" --k=\"C:\\Program Files\\\\\" z",
                  {L"C:\\Program Files\\x.exe", L"--k=C:\\Program Files\\", L"z"},
                  {{"k", L"C:\\Program Files\\"}},
                  L"\"C:\\Program Files\\x.exe\" --k=\"C:\\Program Files\\\\\" z"},
        // Switch-like text after the terminator stays plain, also when rebuilt.
        ParseCase{L"x.exe -- --type=gpu", {L"x.exe", L"--", L"--type=gpu"}, {}, L"x.exe -- --type=gpu"}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return "Line" + std::to_string(info.index); });

// Everything after the switch and its one following character is kept verbatim, double space and
// quotes included, so --c is no switch; rebuilding writes the mode switch back followed by that
// raw text.
TEST(CommandLineTest, SingleArgumentKeepsTheRawRemainder) {
  const std::wstring raw = L"x.exe --a --single-argument C:\\My Files\\a \"b\" --c  d";
  const CommandLine line = CommandLine::FromString(raw);
  EXPECT_TRUE(line.HasSwitch("a"));
  EXPECT_FALSE(line.HasSwitch("c"));
  EXPECT_FALSE(line.HasSwitch("single-argument"));
  EXPECT_TRUE(line.single_argument_mode());
  EXPECT_EQ(line.GetArgs(), Args{L"C:\\My Files\\a \"b\" --c  d"});
  EXPECT_EQ(line.ToCommandLineString(), L"x.exe --a --single-argument C:\\My Files\\a \"b\" --c  d");
  // The rebuilt line parses to the same model again.
  EXPECT_EQ(CommandLine::FromString(line.ToCommandLineString()).argv(), line.argv());
}

// The mode cuts argv back to the switches seen so far, dropping "early" but keeping --a. The
// second line's switch differs only in case, so it is an ordinary switch and "rest" an ordinary
// argument.
TEST(CommandLineTest, SingleArgumentDropsEarlierPlainArgumentsAndIsCaseSensitive) {
  const CommandLine line = CommandLine::FromString(L"x.exe early --a --single-argument rest of it");
  EXPECT_EQ(line.argv(), (Args{L"x.exe", L"--a", L"rest of it"}));

  const CommandLine upper = CommandLine::FromString(L"x.exe --Single-Argument rest");
  EXPECT_FALSE(upper.single_argument_mode());
  EXPECT_TRUE(upper.HasSwitch("single-argument"));
  EXPECT_EQ(upper.GetArgs(), Args{L"rest"});
}

// The non-ASCII value café reads as an empty string through GetSwitchValueAscii; an absent switch
// reads as an empty value.
TEST(CommandLineTest, SwitchValueQueries) {
  const CommandLine line = CommandLine::FromString(L"x.exe --name=caf\u00e9 --plain=abc --path=C:\\dir\\file");
  EXPECT_EQ(line.GetSwitchValue("name"), L"caf\u00e9");
  EXPECT_EQ(line.GetSwitchValueAscii("name"), "");
  EXPECT_EQ(line.GetSwitchValueAscii("plain"), "abc");
  EXPECT_EQ(line.GetSwitchValuePath("path").value(), L"C:\\dir\\file");
  EXPECT_EQ(line.GetSwitchValue("absent"), L"");
  EXPECT_FALSE(line.HasSwitch("absent"));
}

TEST(CommandLineTest, SwitchMapIsOrderedBytewiseShorterFirst) {
  CommandLine line;
  for (const char* name : {"b", "ab", "a", "a-", "A"}) line.AppendSwitch(name);
  std::vector<std::string> keys;
  for (const auto& entry : line.switches()) keys.push_back(entry.first);
  // Keys sort bytewise, so "a-" precedes "ab" because '-' sorts below 'b'; "A" lowercases to "a"
  // and only overwrites that entry.
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "a-", "ab", "b"}));
  // Added switches keep their order in the vector, duplicates included.
  EXPECT_EQ(line.argv(), (Args{L"", L"--b", L"--ab", L"--a", L"--a-", L"--a"}));
}

// The program path loses its surrounding spaces, names are lower-cased, "/" is kept while a bare
// name gets "--", and an empty value leaves no "=". The plain argument added first still ends
// last, after every switch.
TEST(CommandLineTest, AppendedSwitchesPrecedePlainArguments) {
  CommandLine line(FilePath(L"  C:\\b\\x.exe\u3000"));
  line.AppendArg(L"plain");
  line.AppendSwitch("--Mixed", "V");
  line.AppendSwitchWide("/slash", L"w");
  line.AppendSwitch("bare", "");
  EXPECT_EQ(line.argv(), (Args{L"C:\\b\\x.exe", L"--mixed=V", L"/slash=w", L"--bare", L"plain"}));
  EXPECT_EQ(line.GetSwitchValue("mixed"), L"V");
  EXPECT_EQ(line.GetArgs(), Args{L"plain"});
}

TEST(CommandLineTest, QuoteArgument) {
  const struct {
    const wchar_t* in;
    const wchar_t* out;
  } cases[] = {
      {L"abc", L"abc"},
      {L"", L""},
      {L"C:\\Program Files\\", L"\"C:\\Program Files\\\\\""},
      {L"a\"b", L"\"a\\\"b\""},
      {L"a\\\\\"b", L"\"a\\\\\\\\\\\"b\""},
      {L"a\\b c", L"\"a\\b c\""},
      {L"tab\there", L"\"tab\there\""},
      {L"C:\\dir\\x.exe", L"\"C:\\dir\\x.exe\""},
      {L"C:\\Program Files\\h.exe", L"\"C:\\Program Files\\h.exe\""},
      {L"dir with space\\", L"\"dir with space\\\\\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"back\\slash in\\ middle", L"\"back\\slash in\\ middle\""},
      {L"line\nbreak", L"line\nbreak"},
      {L"vertical\vtab", L"vertical\vtab"},
  };
  // Quoting starts only at a space, tab, backslash or quote, so line breaks pass bare while one
  // backslash forces quotes. A backslash run is doubled only before a quote or the closing quote.
  for (const auto& c : cases) {
    EXPECT_EQ(CommandLine::QuoteArgument(c.in), c.out) << WideToUTF8(c.in);
    // An empty input quotes to nothing and would add no token, so it skips the splitter check.
    if (*c.in) {
      // Whatever the system's splitter makes of it is the one original argument.
      EXPECT_EQ(SystemSplit(L"x.exe " + CommandLine::QuoteArgument(c.in)), (Args{L"x.exe", c.in}))
          << WideToUTF8(c.in);
    }
  }
}

// Pieces joined into one line come back one by one from the system's splitter, an empty one
// included, which QuoteArgument alone would lose.
TEST(CommandLineTest, AppendQuotedArgumentJoinsPiecesTheSplitterGivesBack) {
  const std::wstring pieces[] = {
      L"--annotation=key=a \"quoted\" value", L"C:\\a dir\\", L"\\\\server\\share\\x y", L"\"", L"\\\"",
      L"trailing\\\\", L"--url=http://x/?a=1&b=\"2\"", L"", L"line\nbreak", L"vertical\vtab", L"last",
  };
  std::wstring line;
  AppendQuotedArgument(L"handler.exe", &line);
  EXPECT_EQ(line, L"handler.exe");
  for (const std::wstring& piece : pieces) AppendQuotedArgument(piece, &line);
  Args expected = {L"handler.exe"};
  expected.insert(expected.end(), std::begin(pieces), std::end(pieces));
  EXPECT_EQ(SystemSplit(line), expected) << WideToUTF8(line);

  // An empty argument still gets its separating space and is written as two quote marks.
  std::wstring empty_last = L"prog";
  AppendQuotedArgument(L"", &empty_last);
  EXPECT_EQ(empty_last, L"prog \"\"");
}

TEST(CommandLineTest, PrefetchArguments) {
  const wchar_t* expected[] = {nullptr,          L"/prefetch:5", L"/prefetch:8", L"/prefetch:4",
                               L"/prefetch:7", L"/prefetch:2", L"/prefetch:2", L"/prefetch:8",
                               L"/prefetch:3", L"/prefetch:1", L"/prefetch:8", L"/prefetch:3"};
  for (int kind = 1; kind <= 11; ++kind) EXPECT_EQ(CommandLine::PrefetchArgumentFor(kind), expected[kind]);

  CommandLine child(FilePath(L"C:\\x.exe"));
  child.AppendSwitch("type", "renderer");
  // Appended as a plain argument, it reparses as a switch named prefetch:5, yet argv is unchanged
  // because it already sat after every switch.
  child.AppendArg(CommandLine::PrefetchArgumentFor(1));
  const CommandLine reparsed = CommandLine::FromString(child.ToCommandLineString());
  EXPECT_TRUE(reparsed.HasSwitch("prefetch:5"));
  EXPECT_EQ(reparsed.argv(), (Args{L"C:\\x.exe", L"--type=renderer", L"/prefetch:5"}));
}

// Hostile argument vectors: rebuilding must give text that the system's own splitter turns back
// into exactly the same vector, and that parses to the same model.
TEST(CommandLineRoundTripTest, RebuiltTextSplitsBackUnderTheSystemSplitter) {
  // Names holding a space or quote rebuild as one fully quoted token, so "bad name" cannot split
  // into a switch and a stray "injected" argument.
  const std::vector<std::pair<std::string, std::wstring>> switches = {
      {"plain", L"value"},
      {"spaces", L"a b  c"},
      {"quote", L"say \"hi\""},
      {"lone-quote", L"\""},
      {"trailing-backslash", L"C:\\Program Files\\"},
      {"backslash-run-quote", L"a\\\\\\\"b"},
      {"only-backslashes", L"\\\\\\"},
      {"equals", L"k=v=w"},
      {"unicode", L"\u65e5\u672c \u00e9"},
      {"dash-value", L"--type=renderer"},
      {"tab", L"a\tb"},
      {"/prefetch:5", L""},
      {"empty", L""},
      {"bad name", L"injected"},
      {"quo\"te", L"x"},
  };
  // After the plain "--", --after-terminator must reparse as plain; the empty string rebuilds as
  // two quotes, and "-" and "/" are too short to be switches.
  const Args plain = {L"first arg", L"", L"\"", L"\\", L"a\\\\", L"ends\\", L"\\\"", L"-", L"/", L"--",
                      L"--after-terminator", L"x y\\\\ \"z\""};

  CommandLine line(FilePath(L"C:\\Program Files\\Harrowind\\harrowind.exe"));
  for (const auto& [name, value] : switches) line.AppendSwitchWide(name, value);
  for (const auto& arg : plain) line.AppendArg(arg);

  const std::wstring text = line.ToCommandLineString();
  EXPECT_EQ(SystemSplit(text), line.argv()) << WideToUTF8(text);

  const CommandLine reparsed = CommandLine::FromString(text);
  EXPECT_EQ(reparsed.argv(), line.argv());
  EXPECT_EQ(reparsed.switches(), line.switches());
  // Rebuilding the reparsed model gives identical text, so the rebuilt form is stable under
  // another round.
  EXPECT_EQ(reparsed.ToCommandLineString(), text);
}

TEST(CommandLineRoundTripTest, ParsedLinesRebuildToTheSameModel) {
  // The second line, for example, parses to --v with its empty value, and --w moves ahead of the
  // empty plain argument, rebuilding as x.exe --v --w "".
  const wchar_t* lines[] = {
      L"x.exe \"a\\\\\\\"b\" \"c d\\\\\" e\\\\f",
      L"x.exe --v=\"\" \"\" --w",
      L"\"C:\\a b\\x.exe\" \"--Q=x \\\"y\\\"\" -- \"--z=1 2\"",
      L"x.exe \"--na me=1\" -k",
      L"x.exe --a=\"\\\\server\\share\\\\\"",
      L"x.exe \u3000\"\u3000pad\u3000\"\u3000 --b=\u00a0",
      L"x.exe \"\"\"triple\"\"\" a\"b\"c",
  };
  for (const wchar_t* text : lines) {
    const CommandLine first = CommandLine::FromString(text);
    const std::wstring rebuilt = first.ToCommandLineString();
    const CommandLine second = CommandLine::FromString(rebuilt);
    EXPECT_EQ(second.argv(), first.argv()) << WideToUTF8(text) << " -> " << WideToUTF8(rebuilt);
    EXPECT_EQ(second.switches(), first.switches()) << WideToUTF8(text);
    EXPECT_EQ(SystemSplit(rebuilt), first.argv()) << WideToUTF8(rebuilt);
  }
}

// Lines the fuzz target found to rebuild into text that parsed back to another model.
TEST(CommandLineRoundTripTest, RebuiltTextKeepsSwitchesAndTheSingleArgument) {
  struct Case {
    const wchar_t* text;
    Args args;
    std::vector<std::string> switch_names;
  };
  // In the second case, /SINGLE-ARGUMENT=v is stored as switch single-argument with value v and
  // rebuilt as /Single-Argument=v, which reparses as that switch, not the mode. In the third,
  // TokenStart aims the search at the fourth token, passing over the same text inside the second.
  const Case cases[] = {
      // Switch names are kept lower-case, the one spelling that starts the single-argument
      // mode: a switch of that name given in another case must not come back as the mode.
      {L"x.exe early --Single-Argument rest of it", {L"early", L"rest", L"of", L"it"}, {"single-argument"}},
      {L"x.exe /SINGLE-ARGUMENT=v --b c", {L"c"}, {"b", "single-argument"}},
      // The mode's argument is the text after its own switch, not after an earlier argument
      // that happens to contain the same text.
      {L"x.exe --a --single-a--single-argument --single-argument rest  of", {L"rest  of"},
       {"a", "single-a--single-argument"}},
      // The mode's argument stays raw text even when it looks like a switch.
      {L"x.exe --single-argument --single-argument", {L"--single-argument"}, {}},
      {L"x.exe --single-argument --type=gpu", {L"--type=gpu"}, {}},
      // A name ending in white space keeps it: without its "=", trimming would cut it off.
      {L"x.exe --a\u2000= b", {L"b"}, {"a\xe2\x80\x80"}},
      {L"x.exe \"--a b\u3000=\" c", {L"c"}, {"a b\xe3\x80\x80"}},
  };
  for (const Case& c : cases) {
    const CommandLine first = CommandLine::FromString(c.text);
    EXPECT_EQ(first.GetArgs(), c.args) << WideToUTF8(c.text);
    std::vector<std::string> names;
    for (const auto& [name, value] : first.switches()) names.push_back(name);
    EXPECT_EQ(names, c.switch_names) << WideToUTF8(c.text);

    const std::wstring rebuilt = first.ToCommandLineString();
    const CommandLine second = CommandLine::FromString(rebuilt);
    EXPECT_EQ(second.argv(), first.argv()) << WideToUTF8(c.text) << " -> " << WideToUTF8(rebuilt);
    EXPECT_EQ(second.switches(), first.switches()) << WideToUTF8(rebuilt);
    EXPECT_EQ(second.single_argument_mode(), first.single_argument_mode()) << WideToUTF8(rebuilt);
  }
}

// The first call creates the instance; a second call fails and leaves Current() pointing at the
// same one.
TEST(CommandLineTest, CurrentProcessInstanceIsMadeOnce) {
  EXPECT_TRUE(CommandLine::InitForCurrentProcess());
  CommandLine* current = CommandLine::Current();
  EXPECT_FALSE(CommandLine::InitForCurrentProcess());
  EXPECT_EQ(CommandLine::Current(), current);
  // The test program was started with gtest switches; the program element is its path.
  EXPECT_NE(current->GetProgram().value().find(L"base_unittests"), std::wstring::npos);
}

// Programming errors stop the process with a crash and a "Check failed" line.
TEST(CommandLineTest, ContractViolationsAreFatal) {
  const struct {
    const wchar_t* mode;
    const char* message;
  } cases[] = {
      {L"switch-uppercase", "Check failed: IsSwitchNameValid(switch_string). "},
      {L"prefetch-zero", "Check failed: "},
  };
  // Each mode runs a copy of the helper in a fresh temporary directory with stderr sent to a file.
  // It must end with the illegal-instruction exception code and log a FATAL line holding the
  // expected message.
  for (const auto& c : cases) {
    testing_support::ScopedTempDir dir;
    testing_support::LaunchOptions options;
    options.current_directory = dir.path();
    options.stderr_path = dir.Append(L"stderr.txt");
    const std::wstring program = testing_support::CopyProgramTo(L"log_child.exe", dir.path());
    const DWORD code = testing_support::RunToExit(L"\"" + program + L"\" " + c.mode, options);
    EXPECT_EQ(code, static_cast<DWORD>(EXCEPTION_ILLEGAL_INSTRUCTION)) << WideToUTF8(c.mode);
    const std::string err = testing_support::ReadFileToString(options.stderr_path);
    EXPECT_NE(err.find(":FATAL:"), std::string::npos) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace base
