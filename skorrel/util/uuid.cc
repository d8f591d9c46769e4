/*
 * Converts UUIDs to and from the 36-character text form. ToString formats the four fields with
 * snprintf, and ToWideString widens that text one character at a time. Both InitializeFromString
 * overloads run one Parse template, which decodes into a local buffer and writes the fields only
 * after every character has been accepted.
 */
#include "skorrel/util/uuid.h"

#include <cstdio>

#include "base/logging.h"

namespace skorrel {

namespace {

int HexValue(wchar_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <typename Char>
bool Parse(std::basic_string_view<Char> text, UUID* out) {
  if (text.size() != 36) return false;
  uint8_t bytes[16];
  size_t byte = 0;
  // Dashes at 8, 13, 18 and 23 split the text into groups of 8, 4, 4, 4 and 12 digits, so a pair
  // never straddles a dash, i + 1 stays inside the text, and exactly 16 bytes get filled.
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    // Widening to wchar_t lets narrow and wide text share HexValue.
    const int high = HexValue(static_cast<wchar_t>(text[i]));
    const int low = HexValue(static_cast<wchar_t>(text[i + 1]));
    if (high < 0 || low < 0) return false;
    bytes[byte++] = static_cast<uint8_t>(high << 4 | low);
    i += 2;
  }
  // The text lists the fields most significant byte first.
  out->data_1 = static_cast<uint32_t>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
  out->data_2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  out->data_3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i) out->data_4[i] = bytes[8 + i];
  return true;
}

}  // namespace

std::string UUID::ToString() const {
  char text[37];
  std::snprintf(text, sizeof(text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", data_1, data_2, data_3,
                data_4[0], data_4[1], data_4[2], data_4[3], data_4[4], data_4[5], data_4[6], data_4[7]);
  return text;
}

std::wstring UUID::ToWideString() const {
  const std::string narrow = ToString();
  return std::wstring(narrow.begin(), narrow.end());
}

bool UUID::InitializeFromString(std::string_view text) { return Parse(text, this); }
bool UUID::InitializeFromString(std::wstring_view text) { return Parse(text, this); }

}  // namespace skorrel
