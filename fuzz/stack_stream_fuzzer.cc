// Stack streams of stored minidumps, decoded for upload and for skorrel_db: the first byte is the
// size of the dump's module list. An accepted stream keeps every bound of the format and encodes
// back to a stream that decodes to the same threads and frames.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/logging.h"
#include "skorrel/snapshot/minidump/minidump_stack_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t module_count = data[0];
  skorrel::StackStream stream;
  std::string error;
  if (!skorrel::DecodeStackStream(data + 1, size - 1, module_count, &stream, &error)) {
    CHECK(stream.threads.empty());
    CHECK(!error.empty());
    return 0;
  }
  size_t frames = 0;
  for (const skorrel::StackStreamThread& thread : stream.threads) {
    CHECK_LE(thread.frames.size(), skorrel::kMinidumpStackMaxFrames);
    for (const skorrel::MinidumpStackFrame& frame : thread.frames) {
      CHECK(frame.module_index == skorrel::kMinidumpStackNoModule || frame.module_index < module_count);
      CHECK_LE(frame.trust, 3u);
    }
    frames += thread.frames.size();
  }
  // The frames a stream holds cannot outnumber what its bytes can hold.
  CHECK_LE(stream.threads.size() * 16 + frames * 32, size);
  const std::vector<uint8_t> again = skorrel::EncodeStackStream(stream);
  skorrel::StackStream decoded;
  CHECK(skorrel::DecodeStackStream(again.data(), again.size(), module_count, &decoded, &error));
  CHECK_EQ(decoded.threads.size(), stream.threads.size());
  for (size_t t = 0; t < stream.threads.size(); ++t) {
    CHECK_EQ(decoded.threads[t].frames.size(), stream.threads[t].frames.size());
    for (size_t f = 0; f < stream.threads[t].frames.size(); ++f) {
      CHECK_EQ(std::memcmp(&decoded.threads[t].frames[f], &stream.threads[t].frames[f],
                           sizeof(skorrel::MinidumpStackFrame)),
               0);
    }
  }
  return 0;
}
