#include "base/command_line.h"

#include <limits>

#include "base/logging.h"
#include "base/strings/utf.h"

namespace base {
namespace {

constexpr std::wstring_view kSwitchTerminator = L"--";
constexpr std::wstring_view kSingleArgument = L"single-argument";
constexpr std::wstring_view kSingleArgumentAsSwitch = L"Single-Argument";
constexpr wchar_t kSwitchValueSeparator = L'=';

bool IsSwitchNameValid(std::string_view switch_string) { return ToLowerASCII(switch_string) == switch_string; }

template <typename Char>
size_t SwitchPrefixLength(std::basic_string_view<Char> text) {
  if (text.size() >= 2 && text[0] == '-' && text[1] == '-') return 2;
  if (!text.empty() && (text[0] == '-' || text[0] == '/')) return 1;
  return 0;
}

// Splits a token into its switch text (prefix and name) and value. False for a plain argument.
bool IsSwitch(std::wstring_view token, std::wstring_view* switch_text, std::wstring_view* value) {
  const size_t prefix = SwitchPrefixLength(token);
  if (prefix == 0 || prefix >= token.size()) return false;
  const size_t equals = token.find(kSwitchValueSeparator);
  *switch_text = token.substr(0, equals);
  *value = equals == std::wstring_view::npos ? std::wstring_view() : token.substr(equals + 1);
  return true;
}

bool NeedsQuoting(std::wstring_view text) { return text.find_first_of(L" \t\\\"") != std::wstring_view::npos; }

bool IsSplitSpace(wchar_t c) { return c == L' ' || c == L'\t'; }

// Where token `index` of `text` begins under the system splitter's rules: the program ends at a
// space or tab, or at its closing quote when it starts with one; after it, tokens end at a space
// or tab outside quotes, and a quote opens or closes quotes unless an odd run of backslashes
// escapes it, with "" inside quotes standing for one quote. The end of the text when there are
// fewer tokens.
size_t TokenStart(std::wstring_view text, size_t index) {
  size_t i = 0;
  if (index == 0) return 0;
  if (!text.empty() && text[0] == L'"') {
    i = text.find(L'"', 1);
    i = i == std::wstring_view::npos ? text.size() : i + 1;
  } else {
    while (i < text.size() && !IsSplitSpace(text[i])) ++i;
  }
  for (size_t token = 1;; ++token) {
    while (i < text.size() && IsSplitSpace(text[i])) ++i;
    if (token == index || i >= text.size()) return i;
    bool quoted = false;
    while (i < text.size() && (quoted || !IsSplitSpace(text[i]))) {
      if (text[i] == L'\\') {
        size_t end = i;
        while (end < text.size() && text[end] == L'\\') ++end;
        // An odd run escapes the quote after it; an even one leaves it to open or close.
        i = end < text.size() && text[end] == L'"' && (end - i) % 2 ? end + 1 : end;
      } else if (text[i] == L'"') {
        if (quoted && i + 1 < text.size() && text[i + 1] == L'"') {
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        ++i;
      }
    }
  }
}

}  // namespace

bool IsCommandLineWhitespace(wchar_t c) {
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D: case 0x0020:
    case 0x0085: case 0x00A0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::wstring_view TrimCommandLineWhitespace(std::wstring_view text) {
  while (!text.empty() && IsCommandLineWhitespace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsCommandLineWhitespace(text.back())) text.remove_suffix(1);
  return text;
}

CommandLine::CommandLine() : argv_(1) {}

CommandLine::CommandLine(const FilePath& program) : argv_(1) { SetProgram(program); }

CommandLine CommandLine::FromSplitText(std::wstring_view text, const std::vector<std::wstring_view>& tokens) {
  CommandLine result;
  result.ParseFromTokens(TrimCommandLineWhitespace(text), tokens);
  return result;
}

void CommandLine::ParseFromTokens(std::wstring_view trimmed, const std::vector<std::wstring_view>& split) {
  if (trimmed.empty()) return;
  raw_text_ = trimmed;

  argv_.assign(1, StringType());
  switches_.clear();
  first_arg_index_ = 1;
  single_argument_mode_ = false;
  SetProgram(FilePath(split.size() ? split[0] : std::wstring_view()));

  bool parse_switches = true;
  for (size_t i = 1; i < split.size(); ++i) {
    const std::wstring_view arg = TrimCommandLineWhitespace(split[i]);
    if (arg == kSwitchTerminator) {
      parse_switches = false;
      AppendArg(arg);
      continue;
    }
    std::wstring_view switch_text, value;
    if (parse_switches && IsSwitch(arg, &switch_text, &value)) {
      if (!raw_text_.empty() && switch_text.substr(SwitchPrefixLength(switch_text)) == kSingleArgument) {
        ApplySingleArgumentRule(switch_text, i);
        break;
      }
      AppendSwitchWide(WideToUTF8(switch_text), value);
    } else {
      AppendArg(arg);
    }
  }
  raw_text_ = {};
}

void CommandLine::ApplySingleArgumentRule(std::wstring_view switch_text, size_t token_index) {
  argv_.resize(first_arg_index_);
  // Searched from its own token on: an earlier argument may contain the same text.
  const size_t found = raw_text_.find(switch_text, TokenStart(raw_text_, token_index));
  const size_t start = found == std::wstring_view::npos ? switch_text.size() : found + switch_text.size() + 1;
  if (start >= raw_text_.size()) return;
  single_argument_mode_ = true;
  AppendArg(raw_text_.substr(start));
}

bool CommandLine::HasSwitch(std::string_view switch_string) const {
  CHECK(IsSwitchNameValid(switch_string));
  return switches_.find(switch_string) != switches_.end();
}

CommandLine::StringType CommandLine::GetSwitchValue(std::string_view switch_string) const {
  CHECK(IsSwitchNameValid(switch_string));
  const auto it = switches_.find(switch_string);
  return it == switches_.end() ? StringType() : it->second;
}

std::string CommandLine::GetSwitchValueAscii(std::string_view switch_string) const {
  const StringType value = GetSwitchValue(switch_string);
  return IsStringASCII(value) ? WideToUTF8(value) : std::string();
}

FilePath CommandLine::GetSwitchValuePath(std::string_view switch_string) const {
  return FilePath(GetSwitchValue(switch_string));
}

void CommandLine::SetProgram(const FilePath& program) { argv_[0] = StringType(TrimCommandLineWhitespace(program.value())); }

void CommandLine::AppendSwitch(std::string_view switch_string, std::string_view value) {
  AppendSwitchWide(switch_string, UTF8ToWide(value));
}

void CommandLine::AppendSwitchWide(std::string_view switch_string, std::wstring_view value) {
  const std::string lowered = ToLowerASCII(switch_string);
  const size_t prefix = SwitchPrefixLength(std::string_view(lowered));
  switches_.insert_or_assign(lowered.substr(prefix), StringType(value));

  StringType text = prefix == 0 ? StringType(L"--") : StringType();
  text += UTF8ToWide(lowered);
  if (!value.empty()) {
    text.push_back(kSwitchValueSeparator);
    text.append(value);
  }
  CHECK_LT(first_arg_index_, std::numeric_limits<uint64_t>::max());
  argv_.insert(argv_.begin() + static_cast<ptrdiff_t>(first_arg_index_), std::move(text));
  ++first_arg_index_;
}

void CommandLine::AppendArg(std::wstring_view argument) { argv_.emplace_back(argument); }

CommandLine::StringVector CommandLine::GetArgs() const {
  return StringVector(argv_.begin() + static_cast<ptrdiff_t>(first_arg_index_), argv_.end());
}

CommandLine::StringType CommandLine::ToCommandLineString() const {
  StringType result = QuoteArgument(argv_[0]);
  StringType params;
  bool parse_switches = true;
  for (size_t i = 1; i < argv_.size(); ++i) {
    const StringType& arg = argv_[i];
    const bool in_switches = i < first_arg_index_;
    parse_switches &= in_switches || arg != kSwitchTerminator;
    if (i > 1) params.push_back(L' ');
    if (in_switches && (SwitchPrefixLength(std::wstring_view(arg)) == arg.size() || IsCommandLineWhitespace(arg.back()))) {
      // A switch with an empty name and no value is its bare prefix, which would come back as
      // the terminator ("--") or a plain argument; one whose name ends in white space would lose
      // it to trimming and come back as another switch. An empty value keeps either whole.
      params += NeedsQuoting(arg) ? QuoteArgument(arg) : arg;
      params.push_back(kSwitchValueSeparator);
      continue;
    }
    std::wstring_view switch_text, value;
    // The single-argument mode's argument is raw text, whatever it looks like.
    const bool raw_argument = single_argument_mode_ && !in_switches;
    if (!raw_argument && parse_switches && IsSwitch(arg, &switch_text, &value)) {
      if (NeedsQuoting(switch_text)) {
        // A name with a space or quote would otherwise split into more tokens than it came
        // from, and a crafted name could smuggle extra switches into a child's command line.
        params += QuoteArgument(arg);
        continue;
      }
      const size_t prefix = SwitchPrefixLength(switch_text);
      if (switch_text.substr(prefix) == kSingleArgument) {
        // A switch of this name came in another case, since the lower-case spelling starts the
        // single-argument mode instead; written lower-case, it would come back as that mode and
        // swallow the rest of the line.
        params.append(switch_text.substr(0, prefix));
        params.append(kSingleArgumentAsSwitch);
      } else {
        params.append(switch_text);
      }
      if (!value.empty()) {
        params.push_back(kSwitchValueSeparator);
        params += QuoteArgument(value);
      }
    } else if (single_argument_mode_) {
      params += L"--";
      params.append(kSingleArgument);
      params.push_back(L' ');
      params += arg;
    } else if (arg.empty()) {
      // An empty argument must survive the trip as a token of its own.
      params += L"\"\"";
    } else {
      params += QuoteArgument(arg);
    }
  }
  if (!params.empty()) {
    result.push_back(L' ');
    result += params;
  }
  return result;
}

CommandLine::StringType CommandLine::QuoteArgument(std::wstring_view text) {
  if (!NeedsQuoting(text)) return StringType(text);
  StringType out = L"\"";
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'\\') {
      size_t end = i;
      while (end < text.size() && text[end] == L'\\') ++end;
      const size_t run = end - i;
      const bool doubled = end == text.size() || text[end] == L'"';
      out.append(doubled ? 2 * run : run, L'\\');
      i = end - 1;
    } else if (text[i] == L'"') {
      out += L"\\\"";
    } else {
      out.push_back(text[i]);
    }
  }
  out.push_back(L'"');
  return out;
}

void AppendQuotedArgument(std::wstring_view argument, std::wstring* command_line) {
  if (!command_line->empty()) command_line->push_back(L' ');
  if (argument.empty()) {
    command_line->append(L"\"\"");
  } else {
    command_line->append(CommandLine::QuoteArgument(argument));
  }
}

CommandLine::StringType CommandLine::PrefetchArgumentFor(int kind) {
  static constexpr const wchar_t* kArguments[] = {
      nullptr,          L"/prefetch:5", L"/prefetch:8", L"/prefetch:4", L"/prefetch:7", L"/prefetch:2",
      L"/prefetch:2", L"/prefetch:8", L"/prefetch:3", L"/prefetch:1", L"/prefetch:8", L"/prefetch:3",
  };
  CHECK(kind > 0 && kind < static_cast<int>(std::size(kArguments)));
  return kArguments[kind];
}

}  // namespace base
