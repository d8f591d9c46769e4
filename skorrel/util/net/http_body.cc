/*
 * Three pull-style bodies: a string read from an advancing offset, a file read through a reader it
 * does not own, and a composite that reads its parts in order into one buffer. Each Read returns
 * the bytes filled, 0 at the end, or -1 on error.
 */
#include "skorrel/util/net/http_body.h"

#include <algorithm>
#include <cstring>

namespace skorrel {

int64_t StringBodyPart::Read(uint8_t* buffer, size_t max_size) {
  // position_ grows only by count, so it never passes size() and the subtraction cannot wrap; at
  // the end count is 0.
  const size_t count = std::min(max_size, string_.size() - position_);
  if (count) std::memcpy(buffer, string_.data() + position_, count);
  position_ += count;
  return static_cast<int64_t>(count);
}

int64_t FileBodyPart::Read(uint8_t* buffer, size_t max_size) {
  // A file that grows after its end was seen must not change a body already partly sent.
  if (reached_end_) return 0;
  const int64_t count = reader_->Read(buffer, max_size);
  // Once the reader reports 0, the flag stops any further call from reading more.
  if (count == 0) reached_end_ = true;
  // Every negative reader result is reported as -1.
  return count < 0 ? -1 : count;
}

int64_t CompositeBody::Read(uint8_t* buffer, size_t max_size) {
  size_t gathered = 0;
  while (gathered < max_size && current_part_ < parts_.size()) {
    const int64_t count = parts_[current_part_]->Read(buffer + gathered, max_size - gathered);
    if (count < 0) return -1;
    // A part that returns 0 is finished and is never read again; the loop moves straight on to the
    // next part.
    if (count == 0) {
      ++current_part_;
      continue;
    }
    gathered += static_cast<size_t>(count);
  }
  return static_cast<int64_t>(gathered);
}

}  // namespace skorrel
