// The command line: text split by the system's rules, then the switch map and argument vector.
// The text the line rebuilds must split and parse back to the same vector and map.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/logging.h"
#include "fuzz/fuzz_input.h"

namespace {

bool IsSplitSpace(wchar_t c) { return c == L' ' || c == L'\t'; }

// The system splitter's rules, as the native build has no system to ask: the program is taken
// up to a space or tab, or between quotes with no escapes; after it, 2n backslashes before a
// quote give n and the quote opens or closes a quoted run, 2n+1 give n and a literal quote,
// and inside a quoted run "" is a literal quote.
std::vector<std::wstring> Split(const std::wstring& text) {
  std::vector<std::wstring> tokens;
  size_t i = 0;
  std::wstring program;
  if (i < text.size() && text[i] == L'"') {
    ++i;
    while (i < text.size() && text[i] != L'"') program.push_back(text[i++]);
    if (i < text.size()) ++i;
  } else {
    while (i < text.size() && !IsSplitSpace(text[i])) program.push_back(text[i++]);
  }
  tokens.push_back(std::move(program));
  for (;;) {
    while (i < text.size() && IsSplitSpace(text[i])) ++i;
    if (i >= text.size()) break;
    std::wstring token;
    bool quoted = false;
    while (i < text.size() && (quoted || !IsSplitSpace(text[i]))) {
      if (text[i] == L'\\') {
        size_t end = i;
        while (end < text.size() && text[end] == L'\\') ++end;
        const size_t run = end - i;
        if (end < text.size() && text[end] == L'"') {
          token.append(run / 2, L'\\');
          if (run % 2) {
            token.push_back(L'"');
            i = end + 1;
          } else {
            i = end;  // the quote is read below
          }
        } else {
          token.append(run, L'\\');
          i = end;
        }
        continue;
      }
      if (text[i] == L'"') {
        if (quoted && i + 1 < text.size() && text[i + 1] == L'"') {
          token.push_back(L'"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      token.push_back(text[i++]);
    }
    tokens.push_back(std::move(token));
  }
  return tokens;
}

base::CommandLine Parse(const std::wstring& text) {
  const std::wstring_view trimmed = base::TrimCommandLineWhitespace(text);
  const std::vector<std::wstring> tokens = Split(std::wstring(trimmed));
  const std::vector<std::wstring_view> views(tokens.begin(), tokens.end());
  return base::CommandLine::FromSplitText(text, views);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A process's command line is a terminated string: nothing after a zero unit reaches it.
  std::wstring text = fuzz::WideFromBytes(data, size);
  text.resize(std::min(text.size(), text.find(L'\0')));
  const base::CommandLine line = Parse(text);

  CHECK(!line.argv().empty());
  const auto args = line.GetArgs();
  CHECK_LE(args.size(), line.argv().size() - 1);
  for (const auto& [name, value] : line.switches()) {
    CHECK(line.HasSwitch(name));
    CHECK(line.GetSwitchValue(name) == value);
    for (char c : name) CHECK(!(c >= 'A' && c <= 'Z'));
  }

  // The program is taken without escapes, so a name no file can have (a quote, or a
  // trailing backslash that quoting doubles) cannot come back; nor can an empty one, which
  // leaves nothing before the first argument.
  const std::wstring& program = line.argv()[0];
  if (program.empty() || program.find(L'"') != std::wstring::npos || program.back() == L'\\') return 0;

  const std::wstring rebuilt = line.ToCommandLineString();
  const base::CommandLine again = Parse(rebuilt);
  CHECK(again.argv() == line.argv());
  CHECK(again.switches() == line.switches());
  CHECK(again.ToCommandLineString() == rebuilt);
  return 0;
}
