#ifndef SANDBOX_WIN_SRC_IPC_CLIENT_H_
#define SANDBOX_WIN_SRC_IPC_CLIENT_H_

// The child's side of the channel. Runs inside interceptors, possibly before the runtime is
// ready: it calls the system only through g_nt_entry_points and allocates nothing.

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "sandbox/win/src/ipc_call.h"
#include "sandbox/win/src/ipc_layout.h"
#include "sandbox/win/src/policy_engine.h"
#include "sandbox/win/src/sandbox_types.h"

namespace sandbox {

// Written by the broker into the child before it runs (with g_shared_channel_section).
extern size_t g_shared_ipc_bytes;
extern size_t g_shared_rules_bytes;
extern size_t g_shared_delegate_bytes;
// Filled by MapSharedMemory.
extern void* g_mapped_ipc_base;
extern void* g_mapped_rules_base;
extern void* g_mapped_delegate_base;

// Maps g_shared_channel_section once into the own process.
bool MapSharedMemory();

// The child's shortcut over its copy of the rules (see QueryTableAt).
bool QueryTable(IpcTag tag, const ParamSet& params);

class IpcClient {
 public:
  explicit IpcClient(void* shared_base) : base_(static_cast<uint8_t*>(shared_base)) {}

  // Takes a free channel and returns its buffer; null with SBOX_ERROR_NO_SPACE or
  // SBOX_ERROR_CHANNEL_ERROR in `error` when none can be had.
  uint8_t* Acquire(SandboxResult* error);
  // Sends the call in `buffer` and waits for the answer, copied to `answer`.
  SandboxResult Call(uint8_t* buffer, CallReturn* answer);
  // Gives the channel back.
  void Free(uint8_t* buffer);

 private:
  ChannelControl* ControlOf(const uint8_t* buffer) const;
  IpcControl* control() const { return reinterpret_cast<IpcControl*>(base_); }

  uint8_t* base_;
};

// An in/out buffer parameter: sent, and copied back after the call.
struct InOutBuffer {
  void* data;
  uint32_t size;
};

// Packs `args`, makes the call through g_mapped_ipc_base and copies in/out buffers back.
SandboxResult CallBroker(IpcTag tag, std::initializer_list<CallArg> args, CallReturn* answer);

// Parameter helpers for CallBroker.
inline CallArg StringArg(std::wstring_view text) {
  return {ArgType::kWString, text.data(), static_cast<uint32_t>(text.size() * 2)};
}
inline CallArg Uint32Arg(const uint32_t& value) { return {ArgType::kUint32, &value, 4}; }
inline CallArg PointerArg(const uint64_t& value) { return {ArgType::kVoidPtr, &value, 8}; }
inline CallArg InOutArg(const InOutBuffer& buffer) { return {ArgType::kInOutPtr, buffer.data, buffer.size}; }

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_IPC_CLIENT_H_
