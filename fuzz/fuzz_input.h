// Ways the fuzz targets turn the fuzzer's bytes into a decoder's input.
#ifndef HARROWIND_FUZZ_FUZZ_INPUT_H_
#define HARROWIND_FUZZ_FUZZ_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// Little-endian UTF-16 units, one per wide character as on Windows; an odd last byte is dropped.
inline std::wstring WideFromBytes(const uint8_t* data, size_t size) {
  std::wstring out;
  out.reserve(size / 2);
  for (size_t i = 0; i + 1 < size; i += 2) out.push_back(static_cast<wchar_t>(data[i] | (data[i + 1] << 8)));
  return out;
}

// Pieces between `separator` bytes (so "a\0\0b" is three pieces, one empty).
inline std::vector<std::string> SplitBytes(std::string_view bytes, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const size_t end = bytes.find(separator, start);
    pieces.emplace_back(bytes.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

}  // namespace fuzz

#endif  // HARROWIND_FUZZ_FUZZ_INPUT_H_
