#ifndef BASE_STRINGS_UTF_H_
#define BASE_STRINGS_UTF_H_

#include <string>
#include <string_view>

namespace base {

// Conversions between the system's UTF-16 strings and the UTF-8 used for switch names, log
// text and annotations. Ill-formed input is replaced, never rejected.
std::string WideToUTF8(std::wstring_view wide);
std::wstring UTF8ToWide(std::string_view utf8);

bool IsStringASCII(std::wstring_view text);

// Lowercases A-Z only; every other unit is left as it is.
std::string ToLowerASCII(std::string_view text);
std::wstring ToLowerASCII(std::wstring_view text);

}  // namespace base

#endif  // BASE_STRINGS_UTF_H_
