#include "skorrel/minidump/minidump_user_stream_writer.h"

#include "base/logging.h"

namespace skorrel {

MinidumpUserStreamWriter::MinidumpUserStreamWriter(uint32_t stream_type, const ProcessMemory* memory,
                                                   const AddressRange& range)
    : stream_type_(stream_type), memory_(memory), range_(range) {}

MinidumpUserStreamWriter::MinidumpUserStreamWriter(uint32_t stream_type, std::vector<uint8_t> data)
    : stream_type_(stream_type), data_(std::move(data)) {}

size_t MinidumpUserStreamWriter::SizeOfObject() {
  return memory_ ? static_cast<size_t>(range_.size) : data_.size();
}

bool MinidumpUserStreamWriter::WriteObject(FileWriterInterface* file_writer) {
  if (!memory_) return file_writer->Write(data_.data(), data_.size());
  std::vector<uint8_t> bytes(static_cast<size_t>(range_.size));
  if (!memory_->Read(range_.base, bytes.size(), bytes.data())) {
    LOG(ERROR) << "user stream " << stream_type_ << " could not be read";
    return false;
  }
  return file_writer->Write(bytes.data(), bytes.size());
}

}  // namespace skorrel
