#ifndef SKORREL_MINIDUMP_USER_STREAM_DATA_SOURCE_H_
#define SKORREL_MINIDUMP_USER_STREAM_DATA_SOURCE_H_

#include <cstdint>
#include <vector>

#include "skorrel/snapshot/process_snapshot.h"

namespace skorrel {

// A source of one extra stream that the handler itself adds to every dump it writes.
class UserStreamDataSource {
 public:
  virtual ~UserStreamDataSource() = default;

  // The stream's type and contents for a dump of `snapshot`; false when it has nothing to add.
  virtual bool ProduceStreamData(const ProcessSnapshot* snapshot, uint32_t* stream_type,
                                 std::vector<uint8_t>* data) = 0;
};

}  // namespace skorrel

#endif  // SKORREL_MINIDUMP_USER_STREAM_DATA_SOURCE_H_
