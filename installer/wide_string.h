#ifndef INSTALLER_WIDE_STRING_H_
#define INSTALLER_WIDE_STRING_H_

#include <stddef.h>

// String helpers for a program that has no C runtime behind it. Every buffer is a fixed array
// whose capacity counts the terminator; an append that does not fit leaves the buffer as it was.
namespace installer {

// Paths in the installer are bounded by the classic limit (the system's MAX_PATH), terminator
// included.
inline constexpr size_t kPathCapacity = 260;

inline size_t WideLength(const wchar_t* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// Appends `count` units of `src` (which need not be terminated).
inline bool AppendChars(wchar_t* dest, size_t capacity, const wchar_t* src, size_t count) {
  const size_t length = WideLength(dest);
  if (length + count + 1 > capacity) return false;
  for (size_t i = 0; i < count; ++i) dest[length + i] = src[i];
  dest[length + count] = L'\0';
  return true;
}

inline bool AppendString(wchar_t* dest, size_t capacity, const wchar_t* src) {
  return AppendChars(dest, capacity, src, WideLength(src));
}

inline bool CopyString(wchar_t* dest, size_t capacity, const wchar_t* src) {
  if (capacity == 0) return false;
  const wchar_t saved = dest[0];
  dest[0] = L'\0';
  if (AppendString(dest, capacity, src)) return true;
  dest[0] = saved;
  return false;
}

// Only A-Z fold: names and versions compared here are ASCII by construction, and a locale's
// idea of case must not change which resource or registry value matches.
inline wchar_t FoldAsciiCase(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c; }

inline bool StartsWithIgnoringAsciiCase(const wchar_t* s, const wchar_t* prefix) {
  for (size_t i = 0; prefix[i]; ++i) {
    if (FoldAsciiCase(s[i]) != FoldAsciiCase(prefix[i])) return false;  // also stops at s's end
  }
  return true;
}

inline bool ContainsIgnoringAsciiCase(const wchar_t* haystack, const wchar_t* needle) {
  for (size_t i = 0; haystack[i]; ++i) {
    if (StartsWithIgnoringAsciiCase(haystack + i, needle)) return true;
  }
  return needle[0] == L'\0';
}

}  // namespace installer

#endif  // INSTALLER_WIDE_STRING_H_
