// UTF-16 <-> UTF-8 for the native fuzzing build, replacing ill-formed input with U+FFFD as the
// system's conversions do. Wide strings hold one UTF-16 unit per element here as on Windows.
#include <cstdint>

#include "base/strings/utf.h"

namespace base {

// Each element is masked to one UTF-16 unit. A high surrogate followed by a low one becomes one
// code point, and any other surrogate, lone or misordered, becomes U+FFFD. For example, D83D DE00
// gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is four bytes.
std::string WideToUTF8(std::wstring_view wide) {
  std::string out;
  // Picks the 1-, 2-, 3- or 4-byte form by range; callers pass at most 0x10FFFF.
  auto put = [&out](uint32_t c) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  };
  for (size_t i = 0; i < wide.size(); ++i) {
    const uint32_t unit = static_cast<uint32_t>(wide[i]) & 0xFFFF;
    // A high surrogate in the last position has no partner and falls through to U+FFFD below.
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < wide.size()) {
      const uint32_t low = static_cast<uint32_t>(wide[i + 1]) & 0xFFFF;
      if (low >= 0xDC00 && low < 0xE000) {
        put(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    put(unit >= 0xD800 && unit < 0xE000 ? 0xFFFD : unit);
  }
  return out;
}

// Each ill-formed position gives one U+FFFD and advances a single byte, so decoding picks up again
// at the very next byte.
std::wstring UTF8ToWide(std::string_view utf8) {
  std::wstring out;
  size_t i = 0;
  while (i < utf8.size()) {
    const uint8_t lead = static_cast<uint8_t>(utf8[i]);
    uint32_t c = 0xFFFD;
    size_t length = 1;
    // SIZE_MAX marks a byte that cannot lead: continuation bytes, C0 and C1 (which could only
    // start overlong forms), and F5 upward.
    size_t need = SIZE_MAX;
    if (lead < 0x80) {
      need = 0;
    } else if (lead >= 0xC2 && lead < 0xE0) {
      need = 1;
    } else if (lead >= 0xE0 && lead < 0xF0) {
      need = 2;
    } else if (lead >= 0xF0 && lead < 0xF5) {
      need = 3;
    }
    if (need == 0) {
      c = lead;
    } else if (need != SIZE_MAX) {
      // 0x3F >> need keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
      // four.
      uint32_t value = lead & (0x3F >> need);
      size_t k = 1;
      // Stops at a non-continuation byte or at the end; k then falls short of need + 1 and the
      // sequence is refused.
      for (; k <= need && i + k < utf8.size(); ++k) {
        const uint8_t next = static_cast<uint8_t>(utf8[i + k]);
        if ((next & 0xC0) != 0x80) break;
        value = (value << 6) | (next & 0x3F);
      }
      // Refuses overlong forms (E0 80 80 decodes to 0, below 0x800), values past 0x10FFFF (F4 90
      // 80 80) and encoded surrogates.
      const uint32_t minimum = need == 1 ? 0x80 : need == 2 ? 0x800 : 0x10000;
      if (k == need + 1 && value >= minimum && value < 0x110000 && !(value >= 0xD800 && value < 0xE000)) {
        c = value;
        length = need + 1;
      }
    }
    // A code point above the BMP goes out as a pair: 0x1F600 gives D83D DE00.
    if (c >= 0x10000) {
      out.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(c));
    }
    i += length;
  }
  return out;
}

}  // namespace base
