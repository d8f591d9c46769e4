/*
 * Checks whether a wide string holds only units up to 0x7F, and lowercases narrow or wide strings
 * through one template that changes A to Z and nothing else.
 */
#include "base/strings/utf.h"

namespace base {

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
