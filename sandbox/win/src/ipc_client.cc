/*
 * Sends a call from the child to the broker over a shared section. MapSharedMemory maps the
 * section once and derives the rules and delegate views from the sizes the broker wrote.
 * CallBroker takes a free channel with Acquire, packs the arguments into its buffer, signals the
 * broker through Call, copies in/out buffers back and returns the channel with Free. The channel
 * state words and the liveness mutex handle sit in memory the broker also writes, so they are only
 * touched through atomic references. Every system call goes through g_nt_entry_points.
 */
#include "sandbox/win/src/ipc_client.h"

#include <atomic>

#include "sandbox/win/src/nt_entry_table.h"
#include "sandbox/win/src/policy_rules.h"
#include "sandbox/win/src/sandbox.h"

namespace sandbox {

namespace {
// The pseudo handle of the own process. Child-side code may run before kernel32 is loaded and
// its imports bound, so it calls nothing of kernel32, GetCurrentProcess included.
HANDLE const kCurrentProcess = reinterpret_cast<HANDLE>(-1);
}  // namespace

// One view holds these in this order: the channel area, then the rules bytes, then the delegate
// bytes.
size_t g_shared_ipc_bytes = 0;
size_t g_shared_rules_bytes = 0;
size_t g_shared_delegate_bytes = 0;
void* g_mapped_ipc_base = nullptr;
void* g_mapped_rules_base = nullptr;
void* g_mapped_delegate_base = nullptr;

namespace {

constexpr NTSTATUS kStatusTimeout = 0x102;
constexpr ULONG kViewUnmap = 2;
// Relative waits in 100 ns units.
constexpr LONGLONG kNoChannelWait = -500000;   // 50 ms
constexpr LONGLONG kAnswerWait = -10000000;    // 1 s

std::atomic_ref<uint32_t> StateOf(ChannelControl* channel) { return std::atomic_ref<uint32_t>(channel->state); }

}  // namespace

bool MapSharedMemory() {
  // Once a view is published every later call returns here; the acquire load pairs with the
  // exchange below.
  if (std::atomic_ref<void*>(g_mapped_ipc_base).load(std::memory_order_acquire)) return true;
  const NtEntryTable& nt = g_nt_entry_points;
  if (!nt.filled || !g_shared_channel_section) return false;
  void* base = nullptr;
  SIZE_T view_size = 0;
  // A view size of 0 maps the whole section, at an address the system picks.
  const NTSTATUS status = nt.NtMapViewOfSection(g_shared_channel_section, kCurrentProcess, &base, 0, 0,
                                                nullptr, &view_size, kViewUnmap, 0, PAGE_READWRITE);
  if (status < 0 || !base) return false;
  void* expected = nullptr;
  // Two threads may map at once; the one that loses the exchange drops its own view and uses the
  // published one.
  if (!std::atomic_ref<void*>(g_mapped_ipc_base).compare_exchange_strong(expected, base)) {
    nt.NtUnmapViewOfSection(kCurrentProcess, base);
    return true;
  }
  auto* bytes = static_cast<uint8_t*>(base);
  if (g_shared_rules_bytes) g_mapped_rules_base = bytes + g_shared_ipc_bytes;
  if (g_shared_delegate_bytes) g_mapped_delegate_base = bytes + g_shared_ipc_bytes + g_shared_rules_bytes;
  return true;
}

bool QueryTable(IpcTag tag, const ParamSet& params) {
  return QueryTableAt(static_cast<const uint8_t*>(g_mapped_rules_base), g_shared_rules_bytes, tag, params);
}

ChannelControl* IpcClient::ControlOf(const uint8_t* buffer) const {
  auto* channels = reinterpret_cast<ChannelControl*>(base_ + sizeof(IpcControl));
  // Channels are found by the buffer's offset from the base, because the control blocks store
  // offsets and not addresses.
  const uint64_t offset = buffer - base_;
  for (uint64_t i = 0; i < control()->channels_count; ++i) {
    if (channels[i].channel_base == offset) return &channels[i];
  }
  return nullptr;
}

uint8_t* IpcClient::Acquire(SandboxResult* error) {
  auto* channels = reinterpret_cast<ChannelControl*>(base_ + sizeof(IpcControl));
  for (;;) {
    for (uint64_t i = 0; i < control()->channels_count; ++i) {
      uint32_t expected = kFreeChannel;
      // Free to busy in one step, so two threads never take the same channel; busy is also what
      // ServeChannel must find before it serves a ping.
      if (StateOf(&channels[i]).compare_exchange_strong(expected, kBusyChannel)) {
        return base_ + channels[i].channel_base;
      }
    }
    LARGE_INTEGER wait;
    wait.QuadPart = kNoChannelWait;
    // With every channel taken it waits up to 50 ms on the liveness mutex: a timeout means the
    // broker still holds it, so the scan repeats, and anything else means the broker is gone.
    const auto alive = reinterpret_cast<HANDLE>(std::atomic_ref<uint64_t>(control()->server_alive).load());
    if (!alive || g_nt_entry_points.NtWaitForSingleObject(alive, FALSE, &wait) != kStatusTimeout) {
      *error = SBOX_ERROR_NO_SPACE;
      return nullptr;
    }
  }
}

SandboxResult IpcClient::Call(uint8_t* buffer, CallReturn* answer) {
  const NtEntryTable& nt = g_nt_entry_points;
  ChannelControl* channel = ControlOf(buffer);
  if (!channel) return SBOX_ERROR_CHANNEL_ERROR;
  std::atomic_ref<uint64_t> server_alive(control()->server_alive);
  if (!server_alive.load()) return SBOX_ERROR_CHANNEL_ERROR;
  channel->ipc_tag = reinterpret_cast<CallBufferHeader*>(buffer)->tag;

  LARGE_INTEGER wait;
  wait.QuadPart = kAnswerWait;
  const auto ping = reinterpret_cast<HANDLE>(channel->ping_event);
  const auto pong = reinterpret_cast<HANDLE>(channel->pong_event);
  NTSTATUS status = nt.NtSignalAndWaitForSingleObject(ping, pong, FALSE, &wait);
  // The pong wait is retried in 1 s steps for as long as the broker lives, so a slow call is never
  // cut short.
  while (status != 0) {
    if (status != kStatusTimeout) return SBOX_ERROR_CHANNEL_ERROR;
    // The broker owns the liveness mutex for as long as it lives: only its death makes it
    // signalled (abandoned).
    LARGE_INTEGER now = {};
    // A zero wait only probes the mutex.
    const auto alive = reinterpret_cast<HANDLE>(server_alive.load());
    if (!alive || nt.NtWaitForSingleObject(alive, FALSE, &now) != kStatusTimeout) {
      // Abandoned keeps Acquire from ever taking this channel again, and clearing server_alive
      // makes later calls fail at the check above without signalling.
      StateOf(channel).store(kAbandonedChannel);
      server_alive.store(0);
      return SBOX_ERROR_CHANNEL_ERROR;
    }
    status = nt.NtWaitForSingleObject(pong, FALSE, &wait);
  }
  nt.memcpy(answer, &reinterpret_cast<CallBufferHeader*>(buffer)->call_return, sizeof(*answer));
  // The outcome the broker wrote decides the result, not the wait; SBOX_ALL_OK comes only from a
  // handler that succeeded.
  return static_cast<SandboxResult>(answer->call_outcome);
}

void IpcClient::Free(uint8_t* buffer) {
  if (ChannelControl* channel = ControlOf(buffer)) StateOf(channel).store(kFreeChannel);
}

SandboxResult CallBroker(IpcTag tag, std::initializer_list<CallArg> args, CallReturn* answer) {
  if (!MapSharedMemory()) return SBOX_ERROR_CHANNEL_ERROR;
  const NtEntryTable& nt = g_nt_entry_points;
  IpcClient client(g_mapped_ipc_base);
  for (const CallArg& arg : args) {
    // Checked before a channel is taken, so an oversized in/out buffer costs no channel.
    if (arg.type == ArgType::kInOutPtr && arg.size > kIpcChannelSize) return SBOX_ERROR_NO_SPACE;
  }
  SandboxResult result = SBOX_ALL_OK;
  uint8_t* buffer = client.Acquire(&result);
  if (!buffer) return result;
  result = PackCall(buffer, kIpcChannelSize, tag, {args.begin(), args.size()}, nt.memcpy);
  if (result != SBOX_ALL_OK) {
    client.Free(buffer);
    return result;
  }
  result = client.Call(buffer, answer);
  if (result == SBOX_ERROR_CHANNEL_ERROR) return result;  // the channel stays as the broker left it
  size_t index = 0;
  for (const CallArg& arg : args) {
    if (arg.type == ArgType::kInOutPtr) {
      ParamInfo info;
      // The table is read again from the shared buffer, which the broker may have rewritten; a
      // size that no longer equals the caller's, or an end past the channel, gives
      // SBOX_ERROR_BAD_PARAMS instead of a copy.
      nt.memcpy(&info, buffer + kCallParamInfoOffset + sizeof(ParamInfo) * index, sizeof(info));
      if (info.size != arg.size || info.offset + info.size > kIpcChannelSize) {
        result = SBOX_ERROR_BAD_PARAMS;
      } else {
        // CallArg holds a const pointer for every type; for kInOutPtr it is the caller's writable
        // buffer, so the cast is needed to copy into it.
        nt.memcpy(const_cast<void*>(arg.data), buffer + info.offset, arg.size);
      }
    }
    ++index;
  }
  client.Free(buffer);
  return result;
}

}  // namespace sandbox
