/*
 * Fills the whole buffer by calling Read repeatedly. It fails if Read reports an error or the end
 * of data before every byte has arrived.
 */
#include "skorrel/util/file_interface.h"

namespace skorrel {

bool FileReaderInterface::ReadExactly(void* buffer, size_t size) {
  auto* out = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    const int64_t got = Read(out, size);
    if (got <= 0) return false;
    out += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace skorrel
