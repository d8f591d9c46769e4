/*
 * Writes a user stream's bytes either from an owned buffer or by reading a target memory range at
 * write time. from_memory_ picks which, and only the memory constructor sets it.
 */
#include "skorrel/minidump/minidump_user_stream_writer.h"

#include "absl/strings/str_format.h"
#include "base/logging.h"
#include "skorrel/minidump/minidump_memory_writer.h"

namespace skorrel {

MinidumpUserStreamWriter::MinidumpUserStreamWriter(uint32_t stream_type, const ProcessMemory* memory,
                                                   const AddressRange& range)
    : stream_type_(stream_type), from_memory_(true) {
  memory_.Initialize(memory, range.base, range.size);
}

MinidumpUserStreamWriter::MinidumpUserStreamWriter(uint32_t stream_type, std::vector<uint8_t> data)
    : stream_type_(stream_type), data_(std::move(data)) {}

// This is the range's recorded size, not what could be read, so the layout holds even if the read
// later fails.
size_t MinidumpUserStreamWriter::SizeOfObject() { return from_memory_ ? memory_.Size() : data_.size(); }

bool MinidumpUserStreamWriter::WriteObject(FileWriterInterface* file_writer) {
  if (!from_memory_) return file_writer->Write(data_.data(), data_.size());
  bool read_whole = true;
  if (!internal::WriteMemorySnapshot(file_writer, memory_, &read_whole)) return false;
  // A partial read still counts as success; only a failed write fails the stream.
  if (!read_whole) {
    LOG(ERROR) << absl::StrFormat("user stream 0x%x at 0x%llx could not be read whole, written as filler",
                                  stream_type_, memory_.Address());
  }
  return true;
}

}  // namespace skorrel
