/*
 * Copies each region's memory_info value at initialization, then writes a list header followed by
 * those records, so the region snapshots are not read after InitializeFromSnapshot.
 */
#include "skorrel/minidump/minidump_memory_info_writer.h"

#include "base/logging.h"

namespace skorrel {

void MinidumpMemoryInfoListWriter::InitializeFromSnapshot(const std::vector<const MemoryMapRegionSnapshot*>& regions) {
  CHECK_EQ(state(), kStateMutable);
  for (const MemoryMapRegionSnapshot* region : regions) regions_.push_back(region->memory_info);
}

size_t MinidumpMemoryInfoListWriter::SizeOfObject() {
  return sizeof(MinidumpMemoryInfoList) + regions_.size() * sizeof(internal::MemoryBasicInformation64);
}

bool MinidumpMemoryInfoListWriter::WriteObject(FileWriterInterface* file_writer) {
  // Built at write time, so the count matches regions_ as it stands then.
  const MinidumpMemoryInfoList header{sizeof(MinidumpMemoryInfoList), sizeof(internal::MemoryBasicInformation64),
                                      regions_.size()};
  return file_writer->Write(&header, sizeof(header)) &&
         file_writer->Write(regions_.data(), regions_.size() * sizeof(internal::MemoryBasicInformation64));
}

}  // namespace skorrel
