#ifndef SKORREL_MINIDUMP_MINIDUMP_WRITER_UTIL_H_
#define SKORREL_MINIDUMP_MINIDUMP_WRITER_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace skorrel::internal {

// UTF-16 of `utf8`; ill-formed input is replaced and logged at verbose level.
std::u16string UTF8ToUTF16Logged(std::string_view utf8);

// Fills a fixed UTF-16 array of `capacity` units with at most capacity - 1 of them and NULs
// after; a cut is logged at verbose level.
void AssignUTF8ToFixedUTF16(char16_t* destination, size_t capacity, std::string_view utf8);

// A 64-bit value in a 32-bit field: 0xFFFFFFFF (logged at verbose level) when it does not fit.
uint32_t CheckedNarrow(uint64_t value);

// Seconds in a 32-bit field: the low 32 bits, logged at verbose level when that cuts.
uint32_t TimestampToUint32(int64_t seconds);

}  // namespace skorrel::internal

#endif  // SKORREL_MINIDUMP_MINIDUMP_WRITER_UTIL_H_
