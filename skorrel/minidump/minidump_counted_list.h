#ifndef SKORREL_MINIDUMP_MINIDUMP_COUNTED_LIST_H_
#define SKORREL_MINIDUMP_MINIDUMP_COUNTED_LIST_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "skorrel/minidump/minidump_writable.h"

namespace skorrel::internal {

// Most lists of a minidump share one shape: a 32-bit count, then the records side by side. The caller has checked at freeze time that the count fits.
template <typename Record>
bool WriteCountedRecords(FileWriterInterface* file_writer, const std::vector<Record>& records) {
  const uint32_t count = static_cast<uint32_t>(records.size());
  return file_writer->Write(&count, sizeof(count)) &&
         (records.empty() || file_writer->Write(records.data(), records.size() * sizeof(Record)));
}

template <typename Record>
size_t SizeOfCountedRecords(size_t count) {
  return sizeof(uint32_t) + count * sizeof(Record);
}

// The owned pieces, in order, as the children a writable hands out.
template <typename Writable>
std::vector<MinidumpWritable*> ChildrenOf(const std::vector<std::unique_ptr<Writable>>& owned) {
  std::vector<MinidumpWritable*> children;
  children.reserve(owned.size());
  for (const auto& child : owned) children.push_back(child.get());
  return children;
}

}  // namespace skorrel::internal

#endif  // SKORREL_MINIDUMP_MINIDUMP_COUNTED_LIST_H_
