/*
 * Declares the writer for opaque bytes behind a 32-bit length. The bytes are given at construction
 * or through set_data, which is allowed only while the object is still mutable. The length limit
 * is checked when the object freezes.
 */
#ifndef SKORREL_MINIDUMP_MINIDUMP_BYTE_ARRAY_WRITER_H_
#define SKORREL_MINIDUMP_MINIDUMP_BYTE_ARRAY_WRITER_H_

#include <cstdint>
#include <vector>

#include "skorrel/minidump/minidump_writable.h"

namespace skorrel {

// Opaque bytes behind a 32-bit length.
class MinidumpByteArrayWriter final : public MinidumpWritable {
 public:
  MinidumpByteArrayWriter() = default;
  explicit MinidumpByteArrayWriter(std::vector<uint8_t> data) : data_(std::move(data)) {}

  void set_data(std::vector<uint8_t> data);
  const std::vector<uint8_t>& data() const { return data_; }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override;
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  std::vector<uint8_t> data_;
};

}  // namespace skorrel

#endif  // SKORREL_MINIDUMP_MINIDUMP_BYTE_ARRAY_WRITER_H_
