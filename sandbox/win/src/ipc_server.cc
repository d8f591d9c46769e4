/*
 * Serves one child's channels in the broker. Start lays out the control blocks and buffers in the
 * shared view and gives the child duplicates of each channel's ping and pong events and of the
 * process-wide liveness mutex. It also registers a thread-pool wait on each ping through WaitPool.
 * Each ping runs ServeChannel, which claims the channel, decodes a private copy of the call,
 * routes it by signature to a handler, writes the answer into the buffer and signals pong. The
 * destructor unregisters the waits before freeing any Channel they point to.
 */
#include "sandbox/win/src/ipc_server.h"

#include <atomic>

#include "base/logging.h"
#include "base/win/scoped_generic.h"
#include "sandbox/win/src/call_router.h"
#include "sandbox/win/src/ipc_call.h"

namespace sandbox {

namespace {

// SYNCHRONIZE and EVENT_MODIFY_STATE: all a child needs of an event or the mutex.
constexpr DWORD kChildSyncAccess = 0x100002;

// One mutex per broker process, created owned and never released, so the child's waits on it time
// out while the broker runs.
std::atomic<HANDLE> g_alive_mutex{nullptr};

// The child gets a handle limited to kChildSyncAccess; its value is stored as 64 bits in shared
// memory, where the child reads it back as a HANDLE.
bool ShareWithChild(HANDLE child, HANDLE handle, uint64_t* value) {
  HANDLE target = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, child, &target, kChildSyncAccess, FALSE, 0)) {
    PLOG(ERROR) << "DuplicateHandle";
    return false;
  }
  *value = reinterpret_cast<uint64_t>(target);
  return true;
}

}  // namespace

struct IpcServer::Channel {
  base::win::ScopedHandle ping;
  base::win::ScopedHandle pong;
  size_t channel_size = 0;
  uint8_t* buffer = nullptr;
  uint8_t* section_base = nullptr;
  ChannelControl* control = nullptr;
  CallRouter* router = nullptr;
  HANDLE child_process = nullptr;
  DWORD child_process_id = 0;
  // The state word lives in memory the child writes: it can set a channel back to busy and ping
  // again while its call is still being served. Whether a call is in service is kept here.
  std::atomic<bool> in_service{false};
};

namespace {

void ServeChannel(IpcServer::Channel* channel) {
  // Checked before the shared state: the child can rewrite state at any time, so only this flag
  // keeps a second ping from starting another call on the same Channel.
  if (channel->in_service.exchange(true, std::memory_order_acquire)) {
    VLOG(1) << "a ping on a channel whose call is still in service";
    return;
  }
  std::atomic_ref<uint32_t> state(channel->control->state);
  uint32_t expected = kBusyChannel;
  // A ping on a channel that is not busy is ignored; moving busy to ack marks the call as taken.
  if (!state.compare_exchange_strong(expected, kAckChannel)) {
    channel->in_service.store(false, std::memory_order_release);
    return;
  }

  volatile uint8_t* buffer = channel->buffer;
  CallReturn answer{};
  DecodedCall call;
  // From here on only `call`, the private copy, is read, so bytes the child changes now no longer
  // reach the handler.
  if (!DecodeCall(buffer, channel->channel_size, &call)) {
    VLOG(1) << "undecodable call on a channel";
    answer.call_outcome = SBOX_ERROR_INVALID_IPC;
  } else {
    answer.tag = call.tag;
    // Routing uses tag and parameter types together, so a known tag with other types or another
    // count finds no handler just as an unknown tag does.
    const RouteTarget target = channel->router->Route(call.signature);
    if (!target.function) {
      VLOG(1) << "no handler for a call with tag " << call.tag;
      answer.call_outcome = SBOX_ERROR_INVALID_IPC;
    } else {
      CallContext context{static_cast<IpcTag>(call.tag), channel->child_process, channel->child_process_id, &answer};
      if (!target.function(target.handler, &context, {call.values, call.params_count})) {
        // A refusal starts from a fresh answer, so a handle or extended values the handler had
        // already set never reach the child.
        answer = CallReturn{};
        answer.tag = call.tag;
        answer.call_outcome = SBOX_ERROR_FAILED_IPC;
      } else {
        answer.tag = call.tag;
        answer.call_outcome = SBOX_ALL_OK;
        // Keeps extended_count within the eight slots that CallReturn has.
        if (answer.extended_count > kExtendedReturnCount) answer.extended_count = kExtendedReturnCount;
        if (call.is_in_out) {
          // The whole copy goes back, header included, so WriteCallReturn must come after it or
          // the copy's old call_return would overwrite the answer.
          for (size_t i = 0; i < call.declared_size; ++i) buffer[i] = call.copy[i];
        }
      }
    }
  }
  WriteCallReturn(buffer, answer);
  state.exchange(kAckChannel);
  // Out of service before the answer is signalled: the child's next call may follow at once.
  channel->in_service.store(false, std::memory_order_release);
  ::SetEvent(channel->pong.get());
}

// Thread-pool wait callback; timed_out is ignored, as the waits are INFINITE.
VOID CALLBACK OnPing(PVOID context, BOOLEAN /*timed_out*/) { ServeChannel(static_cast<IpcServer::Channel*>(context)); }

}  // namespace

HANDLE BrokerAliveMutex() { return g_alive_mutex.load(); }

WaitPool::~WaitPool() { CHECK(waits_.empty()); }

bool WaitPool::Register(const void* owner, HANDLE object, WAITORTIMERCALLBACK callback, void* context) {
  if (!owner) return false;
  HANDLE wait = nullptr;
  // Registered without WT_EXECUTEONLYONCE, so the wait stays armed across pings until it is
  // unregistered.
  if (!::RegisterWaitForSingleObject(&wait, object, callback, context, INFINITE, WT_EXECUTEDEFAULT)) {
    PLOG(ERROR) << "RegisterWaitForSingleObject";
    return false;
  }
  base::win::ScopedSRWLockExclusive lock(&lock_);
  waits_.emplace_back(owner, wait);
  return true;
}

bool WaitPool::UnregisterAll(const void* owner) {
  std::vector<HANDLE> removed;
  {
    base::win::ScopedSRWLockExclusive lock(&lock_);
    for (auto it = waits_.begin(); it != waits_.end();) {
      if (it->first == owner) {
        removed.push_back(it->second);
        it = waits_.erase(it);
      } else {
        ++it;
      }
    }
  }
  bool ok = true;
  for (HANDLE wait : removed) {
    if (!::UnregisterWaitEx(wait, INVALID_HANDLE_VALUE)) {
      PLOG(ERROR) << "UnregisterWaitEx";
      ok = false;
    }
  }
  return ok;
}

IpcServer::IpcServer(HANDLE child_process, DWORD child_process_id, WaitPool* wait_pool, CallRouter* router)
    : child_process_(child_process), child_process_id_(child_process_id), wait_pool_(wait_pool), router_(router) {
  // The first server in the process creates the mutex; a thread that loses the exchange closes its
  // own.
  if (!g_alive_mutex.load()) {
    HANDLE mutex = ::CreateMutexW(nullptr, TRUE, nullptr);
    CHECK(mutex);
    HANDLE expected = nullptr;
    if (!g_alive_mutex.compare_exchange_strong(expected, mutex)) ::CloseHandle(mutex);
  }
}

IpcServer::~IpcServer() {
  if (!wait_pool_->UnregisterAll(this)) {
    // A callback may still be running: what it uses must outlive it.
    for (auto& channel : channels_) channel.release();
    return;
  }
  channels_.clear();
  if (view_) ::UnmapViewOfFile(view_);
}

bool IpcServer::Start(void* view, size_t area_size, size_t channel_size) {
  // ChannelCountFor gives 0 for unusable sizes, so a bad size fails before anything is written
  // into the view.
  const size_t count = ChannelCountFor(area_size, channel_size);
  if (!view || count == 0) return false;
  view_ = view;
  auto* base = static_cast<uint8_t*>(view);
  auto* control = reinterpret_cast<IpcControl*>(base);
  control->channels_count = count;
  auto* controls = reinterpret_cast<ChannelControl*>(base + sizeof(IpcControl));
  // The buffers follow the last control block: with 7 channels the first sits at 16 + 7 * 40 =
  // 296, the next at 1320.
  const size_t first_buffer = sizeof(IpcControl) + sizeof(ChannelControl) * count;
  for (size_t i = 0; i < count; ++i) {
    auto channel = std::make_unique<Channel>();
    channel->ping.Set(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    channel->pong.Set(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!channel->ping.is_valid() || !channel->pong.is_valid()) return false;
    ChannelControl* entry = &controls[i];
    if (!ShareWithChild(child_process_, channel->ping.get(), &entry->ping_event) ||
        !ShareWithChild(child_process_, channel->pong.get(), &entry->pong_event))
      return false;
    entry->channel_base = first_buffer + i * channel_size;
    // Set free only after both event values are in the entry.
    std::atomic_ref<uint32_t>(entry->state).store(kFreeChannel);
    channel->channel_size = channel_size;
    channel->buffer = base + entry->channel_base;
    channel->section_base = base;
    channel->control = entry;
    channel->router = router_;
    channel->child_process = child_process_;
    channel->child_process_id = child_process_id_;
    Channel* raw = channel.get();
    // Owned by channels_ before its wait is registered, so the raw pointer the callback gets has
    // an owner from the first ping.
    channels_.push_back(std::move(channel));
    // A failure returns with the earlier waits still registered; the destructor's UnregisterAll
    // removes them.
    if (!wait_pool_->Register(this, raw->ping.get(), &OnPing, raw)) return false;
  }
  // Shared last: Call refuses while server_alive is 0, so the child sends nothing before every
  // channel is set up.
  return ShareWithChild(child_process_, g_alive_mutex.load(), &control->server_alive);
}

}  // namespace sandbox
