// The conversions use the system's own, so that text is converted exactly as the system
// converts it elsewhere; the native fuzzing build brings its own in their place.
#include <windows.h>

#include <climits>

#include "base/strings/utf.h"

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

}  // namespace base
