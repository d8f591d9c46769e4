#ifndef SKORREL_SNAPSHOT_MINIDUMP_MINIDUMP_STRING_LIST_READER_H_
#define SKORREL_SNAPSHOT_MINIDUMP_MINIDUMP_STRING_LIST_READER_H_

#include <string>
#include <vector>

#include "skorrel/snapshot/minidump/minidump_file_reader.h"

namespace skorrel::internal {

// A location at RVA 0 is an empty list. On failure the output holds what was read before it.
// UTF-8 strings in order.
bool ReadMinidumpStringList(MinidumpFileReader* reader, const MinidumpLocationDescriptor& location,
                            std::vector<std::string>* list);

}  // namespace skorrel::internal

#endif  // SKORREL_SNAPSHOT_MINIDUMP_MINIDUMP_STRING_LIST_READER_H_
