#ifndef SANDBOX_WIN_SRC_IPC_LAYOUT_H_
#define SANDBOX_WIN_SRC_IPC_LAYOUT_H_

// The bytes broker and child share: the section's control blocks and one call in a channel
// buffer. Both sides see the same bytes at different addresses, so offsets, never pointers.

#include <cstddef>
#include <cstdint>

#include "sandbox/win/src/ipc_tags.h"
#include "sandbox/win/src/policy_engine.h"

namespace sandbox {

constexpr size_t kIpcChannelAreaSize = 8192;
constexpr size_t kIpcChannelSize = 1024;
constexpr size_t kIpcMaxParams = 9;
constexpr size_t kExtendedReturnCount = 8;

enum ChannelState : uint32_t {
  kFreeChannel = 1,
  kBusyChannel = 2,
  kAckChannel = 3,
  kAbandonedChannel = 5,
};

struct IpcControl {
  uint64_t channels_count;
  // The child's handle of the broker's liveness mutex; 0 once the child saw the broker die.
  uint64_t server_alive;
};
static_assert(sizeof(IpcControl) == 16);
static_assert(offsetof(IpcControl, server_alive) == 8);

struct ChannelControl {
  uint64_t channel_base;
  uint32_t state;
  uint32_t padding0;
  uint64_t ping_event;
  uint64_t pong_event;
  uint32_t ipc_tag;
  uint32_t padding1;
};
static_assert(sizeof(ChannelControl) == 40);
static_assert(offsetof(ChannelControl, state) == 8);
static_assert(offsetof(ChannelControl, ping_event) == 16);
static_assert(offsetof(ChannelControl, pong_event) == 24);
static_assert(offsetof(ChannelControl, ipc_tag) == 32);

struct CallReturn {
  uint32_t tag;
  uint32_t call_outcome;  // SandboxResult
  uint32_t status;
  uint32_t extended_count;
  uint64_t handle;
  uint64_t extended[kExtendedReturnCount];
};
static_assert(sizeof(CallReturn) == 88);
static_assert(offsetof(CallReturn, handle) == 16);
static_assert(offsetof(CallReturn, extended) == 24);

struct ParamInfo {
  uint32_t type;  // ArgType
  uint32_t offset;
  uint32_t size;
};
static_assert(sizeof(ParamInfo) == 12);

// The fixed start of a call in a channel buffer; `params_count` + 1 ParamInfo entries follow at
// kCallParamInfoOffset, the last one's offset being the size in use.
struct CallBufferHeader {
  uint32_t tag;
  uint32_t is_in_out;
  CallReturn call_return;
  uint32_t params_count;
  uint32_t padding;
};
static_assert(sizeof(CallBufferHeader) == 104);
static_assert(offsetof(CallBufferHeader, call_return) == 8);
static_assert(offsetof(CallBufferHeader, params_count) == 96);
constexpr size_t kCallParamInfoOffset = 104;

// Where the parameter bytes of a call with `count` parameters start.
constexpr size_t CallParamsStart(size_t count) { return kCallParamInfoOffset + sizeof(ParamInfo) * (count + 1); }

// The tag and parameter types of a call; a handler serves exactly one signature.
struct CallSignature {
  uint32_t tag = 0;
  uint32_t args[kIpcMaxParams] = {};

  bool operator==(const CallSignature&) const = default;
};
static_assert(sizeof(CallSignature) == 40);

// Number of channels an area of `area_size` holds with buffers of `channel_size`; 0 when the
// sizes are unusable.
size_t ChannelCountFor(size_t area_size, size_t channel_size);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_IPC_LAYOUT_H_
