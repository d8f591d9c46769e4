// A call that a sandboxed child wrote into its channel buffer, as the broker decodes it. What is
// let through lies inside the buffer: the declared size, every parameter's bytes and every in/out
// buffer, and the parameters are as many as the call says and of the types its signature names.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/logging.h"
#include "sandbox/win/src/ipc_call.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy the decoder may read as the child's live buffer.
  std::vector<uint8_t> channel(data, data + size);
  sandbox::DecodedCall call;
  if (!sandbox::DecodeCall(channel.data(), channel.size(), &call)) return 0;

  CHECK_LE(call.declared_size, channel.size());
  CHECK(call.params_count >= 1 && call.params_count <= sandbox::kIpcMaxParams);
  CHECK_EQ(call.signature.tag, call.tag);
  const uint8_t* copy_begin = call.copy.get();
  const uint8_t* copy_end = copy_begin + call.declared_size;
  for (uint32_t i = 0; i < call.params_count; ++i) {
    const sandbox::ParamInfo& info = call.params[i];
    CHECK_LE(info.offset, call.declared_size);
    CHECK_LE(info.size, call.declared_size - info.offset);
    CHECK_EQ(call.signature.args[i], info.type);
    const sandbox::CallParam& value = call.values[i];
    CHECK_EQ(static_cast<uint32_t>(value.type), info.type);
    if (value.type == sandbox::ArgType::kInOutPtr) {
      CHECK(value.buffer >= copy_begin && value.buffer <= copy_end);
      CHECK_LE(value.size, static_cast<size_t>(copy_end - value.buffer));
    }
  }
  for (uint32_t i = call.params_count; i < sandbox::kIpcMaxParams; ++i) CHECK_EQ(call.signature.args[i], 0u);
  return 0;
}
