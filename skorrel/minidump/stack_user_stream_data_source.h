#ifndef SKORREL_MINIDUMP_STACK_USER_STREAM_DATA_SOURCE_H_
#define SKORREL_MINIDUMP_STACK_USER_STREAM_DATA_SOURCE_H_

#include <cstdint>
#include <vector>

#include "skorrel/minidump/user_stream_data_source.h"
#include "skorrel/snapshot/minidump/minidump_stack_stream.h"

namespace skorrel {

// Every thread's stack unwound from its context in the captured process, the exception's
// thread first with the exception's context, and the crash signature of that thread's frames.
// Module indexes are those of the dump's module list, which lists the snapshot's modules in
// order; thread ids are the dump's own.
StackStream StackStreamFromSnapshot(const ProcessSnapshot& snapshot);

// The stack stream in every dump the handler writes; nothing for a snapshot whose memory cannot
// be read.
class StackUserStreamDataSource final : public UserStreamDataSource {
 public:
  bool ProduceStreamData(const ProcessSnapshot* snapshot, uint32_t* stream_type,
                         std::vector<uint8_t>* data) override;
};

}  // namespace skorrel

#endif  // SKORREL_MINIDUMP_STACK_USER_STREAM_DATA_SOURCE_H_
