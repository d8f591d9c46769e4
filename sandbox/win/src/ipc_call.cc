/*
 * Packs a call's arguments into a shared channel buffer and decodes such a buffer on the receiving
 * side. PackCall writes a header, a parameter table with one extra entry recording the size in
 * use, and then each argument at an 8-byte-aligned offset, all through the caller's copy function.
 * DecodeCall reads the count and declared size from the shared bytes, copies that many bytes into
 * a private buffer and checks every parameter against that copy alone. WriteCallReturn writes the
 * result back into the header's call_return field.
 */
#include "sandbox/win/src/ipc_call.h"

#include <atomic>
#include <cstring>

namespace sandbox {

namespace {

constexpr size_t kMinCallChannelSize = sizeof(CallBufferHeader);

// Rounds up to a multiple of 8, e.g. 13 becomes 16 and 16 stays 16.
size_t AlignUp8(size_t value) { return (value + 7) & ~size_t{7}; }

// Builds a little-endian value one byte at a time, so each shared byte is fetched by its own
// volatile load.
uint32_t ReadVolatile32(const volatile uint8_t* bytes, size_t offset) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value |= static_cast<uint32_t>(bytes[offset + i]) << (8 * i);
  return value;
}

uint32_t Read32(const uint8_t* bytes, size_t offset) {
  uint32_t value;
  std::memcpy(&value, bytes + offset, sizeof(value));
  return value;
}

// Sizes must match the type: a wide string needs an even byte count (10 bytes give 5 characters),
// a 32-bit value exactly 4 and a pointer exactly 8. An in-out buffer points into the private copy,
// so it is valid only while call->copy lives.
bool DecodeParam(uint8_t* copy, const ParamInfo& info, CallParam* param) {
  param->type = static_cast<ArgType>(info.type);
  param->size = info.size;
  const uint8_t* bytes = copy + info.offset;
  switch (param->type) {
    case ArgType::kWString:
      if (info.size % 2 != 0) return false;
      param->text.resize(info.size / 2);
      if (info.size) std::memcpy(param->text.data(), bytes, info.size);
      return true;
    case ArgType::kUint32: {
      if (info.size != 4) return false;
      uint32_t value;
      std::memcpy(&value, bytes, sizeof(value));
      param->value = value;
      return true;
    }
    case ArgType::kVoidPtr:
      if (info.size != 8) return false;
      std::memcpy(&param->value, bytes, sizeof(param->value));
      return true;
    case ArgType::kInOutPtr:
      param->buffer = copy + info.offset;
      return true;
    case ArgType::kInvalid:
      break;
  }
  return false;
}

}  // namespace

// Counts the channels that fit after the IpcControl block, each taking its data plus a
// ChannelControl. It returns 0 when the channel size is not a nonzero multiple of 32 or not even
// one channel fits.
size_t ChannelCountFor(size_t area_size, size_t channel_size) {
  if (channel_size == 0 || channel_size % 32 != 0 || channel_size > area_size) return 0;
  if (area_size < sizeof(IpcControl) || area_size - sizeof(IpcControl) < channel_size + sizeof(ChannelControl))
    return 0;
  return (area_size - sizeof(IpcControl)) / (channel_size + sizeof(ChannelControl));
}

SandboxResult PackCall(uint8_t* buffer, size_t buffer_size, IpcTag tag, std::span<const CallArg> args,
                       CopyFunction copy) {
  if (args.empty() || args.size() > kIpcMaxParams) return SBOX_ERROR_NO_SPACE;
  const size_t count = args.size();
  if (buffer_size < CallParamsStart(count)) return SBOX_ERROR_NO_SPACE;
  ParamInfo infos[kIpcMaxParams + 1] = {};
  bool in_out = false;
  size_t offset = AlignUp8(CallParamsStart(count));
  for (size_t i = 0; i < count; ++i) {
    const CallArg& arg = args[i];
    // Compares by subtraction so offset plus size cannot overflow.
    if (arg.size > buffer_size || offset > buffer_size || buffer_size - offset < arg.size) return SBOX_ERROR_NO_SPACE;
    infos[i] = {static_cast<uint32_t>(arg.type), static_cast<uint32_t>(offset), arg.size};
    if (arg.type == ArgType::kInOutPtr) in_out = true;
    offset = AlignUp8(offset + arg.size);
  }
  // Aligning past the last argument can step beyond the buffer, so the recorded size is capped at
  // buffer_size.
  const size_t used = std::min(offset, buffer_size);
  // The closing entry's offset field carries the size in use; DecodeCall reads it at byte 4 of
  // that entry.
  infos[count] = {0, static_cast<uint32_t>(used), 0};

  CallBufferHeader header{};
  header.tag = static_cast<uint32_t>(tag);
  header.is_in_out = in_out ? 1 : 0;
  header.params_count = static_cast<uint32_t>(count);
  copy(buffer, &header, sizeof(header));
  // Writes count + 1 entries so the closing size entry goes out too.
  copy(buffer + kCallParamInfoOffset, infos, sizeof(ParamInfo) * (count + 1));
  for (size_t i = 0; i < count; ++i) {
    if (args[i].size) copy(buffer + infos[i].offset, args[i].data, args[i].size);
  }
  return SBOX_ALL_OK;
}

bool DecodeCall(const volatile uint8_t* channel, size_t channel_size, DecodedCall* call) {
  if (channel_size < kMinCallChannelSize || channel_size > kIpcChannelSize) return false;
  // First reading, straight from the shared bytes.
  const uint32_t count = ReadVolatile32(channel, offsetof(CallBufferHeader, params_count));
  if (count < 1 || count > kIpcMaxParams) return false;
  const size_t minimum = CallParamsStart(count);
  // The parameter table, whose last entry holds the size in use, must itself lie in the buffer.
  if (channel_size < minimum) return false;
  const uint32_t declared = ReadVolatile32(channel, kCallParamInfoOffset + sizeof(ParamInfo) * count + 4);
  if (declared < minimum || declared > channel_size) return false;

  // Only the declared size is copied, not the whole channel.
  call->copy = std::make_unique<uint8_t[]>(declared);
  for (size_t i = 0; i < declared; ++i) call->copy[i] = channel[i];
  // The fence keeps the checks below from being ordered ahead of the copy.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // From here on only the private copy counts; it must agree with what was checked above.
  uint8_t* copy = call->copy.get();
  // The sender can change the shared bytes during the copy, so any disagreement with the first
  // reading rejects the call.
  if (Read32(copy, offsetof(CallBufferHeader, params_count)) != count ||
      Read32(copy, kCallParamInfoOffset + sizeof(ParamInfo) * count + 4) != declared)
    return false;

  call->declared_size = declared;
  call->tag = Read32(copy, offsetof(CallBufferHeader, tag));
  call->is_in_out = Read32(copy, offsetof(CallBufferHeader, is_in_out)) == 1;
  call->params_count = count;
  call->signature = CallSignature{};
  call->signature.tag = call->tag;
  for (size_t i = 0; i < count; ++i) {
    ParamInfo info;
    std::memcpy(&info, copy + kCallParamInfoOffset + sizeof(ParamInfo) * i, sizeof(info));
    if (info.type < static_cast<uint32_t>(ArgType::kWString) || info.type > static_cast<uint32_t>(ArgType::kInOutPtr))
      return false;
    // Each parameter must start past the table and end within the declared size; offset 0 is
    // refused.
    if (info.offset == 0 || info.offset < minimum || info.offset > declared || declared - info.offset < info.size)
      return false;
    call->params[i] = info;
    call->signature.args[i] = info.type;
    if (!DecodeParam(copy, info, &call->values[i])) return false;
  }
  return true;
}

void WriteCallReturn(volatile uint8_t* channel, const CallReturn& result) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&result);
  for (size_t i = 0; i < sizeof(result); ++i) channel[offsetof(CallBufferHeader, call_return) + i] = bytes[i];
}

}  // namespace sandbox
