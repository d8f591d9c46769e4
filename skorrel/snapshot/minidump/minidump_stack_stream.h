#ifndef SKORREL_SNAPSHOT_MINIDUMP_MINIDUMP_STACK_STREAM_H_
#define SKORREL_SNAPSHOT_MINIDUMP_MINIDUMP_STACK_STREAM_H_

// The stack stream's bytes, both ways, and the crash signature. Plain code over bytes: the
// writer's data source encodes with it, the minidump reader and skorrel_db decode with it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "skorrel/minidump/minidump_format.h"

namespace skorrel {

struct StackStreamThread {
  uint32_t thread_id = 0;
  uint32_t flags = 0;  // kMinidumpStackThreadCrashed, kMinidumpStackThreadTruncated
  std::vector<MinidumpStackFrame> frames;
};

struct StackStream {
  uint32_t signature_frame_count = 0;
  uint64_t crash_signature = 0;
  std::vector<StackStreamThread> threads;
};

// The frames the signature covers, at most.
constexpr size_t kCrashSignatureFrames = 5;

std::vector<uint8_t> EncodeStackStream(const StackStream& stream);

// Decodes a stream found in a dump whose module list has `module_count` entries. Every count,
// index and size is checked against the bytes and the module list, and threads may not share
// frames; false with `error` set when
// any is out of bounds, and `stream` is then left empty.
bool DecodeStackStream(const uint8_t* data, size_t size, size_t module_count, StackStream* stream,
                       std::string* error);

// The last component of a module path, after either separator.
std::string ModuleBaseName(const std::string& path);

// The signature of a crashed thread's frames: FNV-1a 64 over one line per frame, for the first
// kCrashSignatureFrames, "<lowercase module base name>+0x<lowercase hex offset>\n", or
// "?+0x<lowercase hex pc>\n" for a frame outside every module. `module_names` are the dump's
// module paths by index.
uint64_t CrashSignature(const std::vector<MinidumpStackFrame>& frames, const std::vector<std::string>& module_names,
                        uint32_t* frame_count);

// Exactly 16 lowercase hexadecimal digits.
std::string CrashSignatureText(uint64_t signature);

// "context", "unwind", "frame_pointer", "scan"; "unknown" for any other value.
const char* FrameTrustName(uint32_t trust);

}  // namespace skorrel

#endif  // SKORREL_SNAPSHOT_MINIDUMP_MINIDUMP_STACK_STREAM_H_
