#include "base/strings/utf.h"

#include <windows.h>

#include <climits>

namespace base {

std::string WideToUTF8(std::wstring_view wide) {
  if (wide.empty() || wide.size() > INT_MAX) return {};
  const int in_len = static_cast<int>(wide.size());
  const int out_len = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), in_len, nullptr, 0, nullptr, nullptr);
  if (out_len <= 0) return {};
  std::string out(static_cast<size_t>(out_len), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), in_len, out.data(), out_len, nullptr, nullptr);
  return out;
}

std::wstring UTF8ToWide(std::string_view utf8) {
  if (utf8.empty() || utf8.size() > INT_MAX) return {};
  const int in_len = static_cast<int>(utf8.size());
  const int out_len = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in_len, nullptr, 0);
  if (out_len <= 0) return {};
  std::wstring out(static_cast<size_t>(out_len), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in_len, out.data(), out_len);
  return out;
}

bool IsStringASCII(std::wstring_view text) {
  for (wchar_t c : text) {
    if (static_cast<unsigned>(c) > 0x7F) return false;
  }
  return true;
}

namespace {
template <typename Char>
std::basic_string<Char> LowerASCII(std::basic_string_view<Char> text) {
  std::basic_string<Char> out(text);
  for (Char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<Char>(c - 'A' + 'a');
  }
  return out;
}
}  // namespace

std::string ToLowerASCII(std::string_view text) { return LowerASCII(text); }
std::wstring ToLowerASCII(std::wstring_view text) { return LowerASCII(text); }

}  // namespace base
