/*
 * StringFile keeps one cursor, position_, shared by Write, Read and Seek over the wrapped string.
 * A write grows the string to cover the cursor, a read stops at the string's end, and a seek may
 * put the cursor anywhere from zero up, even past the end.
 */
#include "skorrel/util/string_file.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace skorrel {

bool StringFile::Write(const void* data, size_t size) {
  // Refuses a write whose end would overflow size_t, before the string or cursor changes.
  if (size > std::numeric_limits<size_t>::max() - position_) return false;
  // With the cursor past the end, resize fills the gap with zeros: cursor 10 on a 4-byte string
  // plus a 2-byte write gives 12 bytes, with bytes 4 to 9 zero.
  if (position_ + size > string_.size()) string_.resize(position_ + size);
  if (size) std::memcpy(&string_[position_], data, size);
  position_ += size;
  return true;
}

int64_t StringFile::Read(void* buffer, size_t size) {
  if (position_ >= string_.size()) return 0;
  const size_t count = std::min(size, string_.size() - position_);
  std::memcpy(buffer, &string_[position_], count);
  position_ += count;
  return static_cast<int64_t>(count);
}

int64_t StringFile::Seek(int64_t offset, FileSeekWhence whence) {
  int64_t base = 0;
  switch (whence) {
    case FileSeekWhence::kBegin:
      break;
    case FileSeekWhence::kCurrent:
      base = static_cast<int64_t>(position_);
      break;
    case FileSeekWhence::kEnd:
      base = static_cast<int64_t>(string_.size());
      break;
  }
  if ((offset > 0 && base > std::numeric_limits<int64_t>::max() - offset) || base + offset < 0) return -1;
  position_ = static_cast<size_t>(base + offset);
  return static_cast<int64_t>(position_);
}

}  // namespace skorrel
