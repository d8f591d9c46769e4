/*
 * Helpers that fit strings and integers into the fixed-size fields of a minidump, logging at
 * verbose level whenever the value has to change; none of them reports a failure to the caller.
 */
#include "skorrel/minidump/minidump_writer_util.h"

#include <algorithm>
#include <limits>

#include "base/logging.h"
#include "base/strings/utf.h"

namespace skorrel::internal {

std::u16string UTF8ToUTF16Logged(std::string_view utf8) {
  const std::wstring wide = base::UTF8ToWide(utf8);
  // Ill-formed input is detected by round-tripping back to UTF-8: replaced sequences make the
  // result differ from the input.
  if (base::WideToUTF8(wide) != utf8) {
    VLOG(1) << "string " << utf8 << " cannot be converted to UTF-16 losslessly";
  }
  return std::u16string(wide.begin(), wide.end());
}

void AssignUTF8ToFixedUTF16(char16_t* destination, size_t capacity, std::string_view utf8) {
  const std::u16string utf16 = UTF8ToUTF16Logged(utf8);
  size_t length = utf16.size();
  // One unit is always kept for the terminating NUL, so with capacity 8 a 10-unit string keeps its
  // first 7 units and unit 7 becomes NUL.
  if (length > capacity - 1) {
    VLOG(1) << "string " << utf8 << " UTF-16 length " << length << " will be truncated to UTF-16 length "
            << capacity - 1;
    length = capacity - 1;
  }
  std::copy(utf16.begin(), utf16.begin() + length, destination);
  std::fill(destination + length, destination + capacity, u'\0');
}

uint32_t CheckedNarrow(uint64_t value) {
  if (value > std::numeric_limits<uint32_t>::max()) {
    VLOG(1) << "value " << value << " out of range";
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(value);
}

uint32_t TimestampToUint32(int64_t seconds) {
  if (seconds < 0 || static_cast<uint64_t>(seconds) > std::numeric_limits<uint32_t>::max()) {
    VLOG(1) << "timestamp " << seconds << " out of range";
  }
  // Out-of-range values are logged but still cast, so the field gets the low 32 bits; for example,
  // -1 becomes 0xFFFFFFFF.
  return static_cast<uint32_t>(seconds);
}

}  // namespace skorrel::internal
