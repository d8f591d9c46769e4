#ifndef SKORREL_MINIDUMP_MINIDUMP_STREAM_WRITER_H_
#define SKORREL_MINIDUMP_MINIDUMP_STREAM_WRITER_H_

#include <cstdint>

#include "skorrel/minidump/minidump_writable.h"

namespace skorrel::internal {

// A writable piece that is a stream of the file: the directory entry names its type and
// receives its location.
class MinidumpStreamWriter : public MinidumpWritable {
 public:
  virtual uint32_t StreamType() const = 0;

  void RegisterDirectoryEntry(MinidumpDirectory* entry) {
    entry->StreamType = StreamType();
    RegisterLocationDescriptor(&entry->Location);
  }
};

}  // namespace skorrel::internal

#endif  // SKORREL_MINIDUMP_MINIDUMP_STREAM_WRITER_H_
