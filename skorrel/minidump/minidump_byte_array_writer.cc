/*
 * Writes a byte vector as its 32-bit length followed by the bytes, and refuses at freeze time any
 * vector whose length would not fit that field.
 */
#include "skorrel/minidump/minidump_byte_array_writer.h"

#include <limits>

#include "base/logging.h"

namespace skorrel {

void MinidumpByteArrayWriter::set_data(std::vector<uint8_t> data) {
  CHECK_EQ(state(), kStateMutable);
  data_ = std::move(data);
}

bool MinidumpByteArrayWriter::Freeze() {
  if (!MinidumpWritable::Freeze()) return false;
  // The length field is 32 bits, so a longer array could not be described and the freeze fails
  // instead of truncating it.
  if (data_.size() > std::numeric_limits<uint32_t>::max()) {
    LOG(ERROR) << "data size " << data_.size() << " is out of range";
    return false;
  }
  return true;
}

size_t MinidumpByteArrayWriter::SizeOfObject() { return sizeof(uint32_t) + data_.size(); }

bool MinidumpByteArrayWriter::WriteObject(FileWriterInterface* file_writer) {
  const uint32_t length = static_cast<uint32_t>(data_.size());
  // An empty array is written as its 4-byte length alone, with no second write.
  return file_writer->Write(&length, sizeof(length)) &&
         (data_.empty() || file_writer->Write(data_.data(), data_.size()));
}

}  // namespace skorrel
