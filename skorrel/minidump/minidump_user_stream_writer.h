#ifndef SKORREL_MINIDUMP_MINIDUMP_USER_STREAM_WRITER_H_
#define SKORREL_MINIDUMP_MINIDUMP_USER_STREAM_WRITER_H_

#include <cstdint>
#include <vector>

#include "skorrel/minidump/minidump_stream_writer.h"
#include "skorrel/snapshot/memory_snapshot_generic.h"
#include "skorrel/snapshot/process_memory.h"
#include "skorrel/snapshot/target_decoders.h"

namespace skorrel {

// A stream of a type that a client module or a handler-side source chose: the bytes of a target
// range, read piece by piece when the file is written, or a buffer. A range that cannot be read
// then is written as filler and logged: the client's stream must not cost the dump.
class MinidumpUserStreamWriter final : public internal::MinidumpStreamWriter {
 public:
  MinidumpUserStreamWriter(uint32_t stream_type, const ProcessMemory* memory, const AddressRange& range);
  MinidumpUserStreamWriter(uint32_t stream_type, std::vector<uint8_t> data);

  uint32_t StreamType() const override { return stream_type_; }

 protected:
  size_t SizeOfObject() override;
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  uint32_t stream_type_;
  bool from_memory_ = false;
  MemorySnapshotGeneric memory_;
  std::vector<uint8_t> data_;
};

}  // namespace skorrel

#endif  // SKORREL_MINIDUMP_MINIDUMP_USER_STREAM_WRITER_H_
