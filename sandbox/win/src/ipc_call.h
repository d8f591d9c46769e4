#ifndef SANDBOX_WIN_SRC_IPC_CALL_H_
#define SANDBOX_WIN_SRC_IPC_CALL_H_

// Encoding a call into a channel buffer (child) and decoding one (broker). Plain functions over
// bytes: the decoder reads what an untrusted child wrote and bounds every count, size and offset
// before use.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "sandbox/win/src/ipc_layout.h"
#include "sandbox/win/src/sandbox_types.h"

namespace sandbox {

// One parameter to encode. For kWString `data` points to `size` bytes of UTF-16 without a
// terminator; for kInOutPtr to the caller's buffer, which the answer is copied back into.
struct CallArg {
  ArgType type = ArgType::kInvalid;
  const void* data = nullptr;
  uint32_t size = 0;
};

using CopyFunction = void* (*)(void*, const void*, size_t);

// Writes the call into `buffer` (a channel buffer of `buffer_size` bytes). SBOX_ERROR_NO_SPACE
// when a parameter does not fit or there are not 1 to 9 of them; nothing is sent then.
SandboxResult PackCall(uint8_t* buffer, size_t buffer_size, IpcTag tag, std::span<const CallArg> args,
                       CopyFunction copy);

// A decoded parameter. Strings are owned copies; in/out buffers point into the decoded copy.
struct CallParam {
  ArgType type = ArgType::kInvalid;
  std::wstring text;
  uint64_t value = 0;
  uint8_t* buffer = nullptr;
  uint32_t size = 0;
};

// A call copied out of a channel buffer and checked.
struct DecodedCall {
  std::unique_ptr<uint8_t[]> copy;  // the private copy, `declared_size` bytes
  uint32_t declared_size = 0;
  uint32_t tag = 0;
  bool is_in_out = false;
  uint32_t params_count = 0;
  ParamInfo params[kIpcMaxParams] = {};
  CallParam values[kIpcMaxParams];
  CallSignature signature;
};

// Copies the call in `channel` (`channel_size` bytes that the child may change at any time)
// into a private copy and decodes it. False for anything malformed.
bool DecodeCall(const volatile uint8_t* channel, size_t channel_size, DecodedCall* call);

// Writes `result` into the CallReturn of a channel buffer.
void WriteCallReturn(volatile uint8_t* channel, const CallReturn& result);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_IPC_CALL_H_
