/*
 * Declares the memory info list stream writer, which keeps its own copies of the region records it
 * writes.
 */
#ifndef SKORREL_MINIDUMP_MINIDUMP_MEMORY_INFO_WRITER_H_
#define SKORREL_MINIDUMP_MINIDUMP_MEMORY_INFO_WRITER_H_

#include <vector>

#include "skorrel/minidump/minidump_stream_writer.h"
#include "skorrel/snapshot/process_snapshot.h"

namespace skorrel {

// The target's memory map, each region as the system described it.
class MinidumpMemoryInfoListWriter final : public internal::MinidumpStreamWriter {
 public:
  void InitializeFromSnapshot(const std::vector<const MemoryMapRegionSnapshot*>& regions);

  uint32_t StreamType() const override { return kMinidumpStreamTypeMemoryInfoList; }

 protected:
  size_t SizeOfObject() override;
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  // Values copied from the snapshots in the order given, one list record each.
  std::vector<internal::MemoryBasicInformation64> regions_;
};

}  // namespace skorrel

#endif  // SKORREL_MINIDUMP_MINIDUMP_MEMORY_INFO_WRITER_H_
