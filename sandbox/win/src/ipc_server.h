#ifndef SANDBOX_WIN_SRC_IPC_SERVER_H_
#define SANDBOX_WIN_SRC_IPC_SERVER_H_

// The broker's side of one child's channels: events, thread-pool waits, and the answer to each
// call.

#include <windows.h>

#include <memory>
#include <utility>
#include <vector>

#include "base/win/scoped_handle.h"
#include "sandbox/win/src/ipc_layout.h"

namespace sandbox {

class CallRouter;

// The broker's thread-pool waits, grouped by owner so one owner's waits can go at once.
class WaitPool {
 public:
  WaitPool() = default;
  WaitPool(const WaitPool&) = delete;
  WaitPool& operator=(const WaitPool&) = delete;
  ~WaitPool();

  bool Register(const void* owner, HANDLE object, WAITORTIMERCALLBACK callback, void* context);
  // Removes every wait of `owner`, returning only after running callbacks have finished.
  bool UnregisterAll(const void* owner);

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
  std::vector<std::pair<const void*, HANDLE>> waits_;
};

class IpcServer {
 public:
  // `child_process` must stay open, and `wait_pool` and `router` alive, as long as the server.
  IpcServer(HANDLE child_process, DWORD child_process_id, WaitPool* wait_pool, CallRouter* router);
  IpcServer(const IpcServer&) = delete;
  IpcServer& operator=(const IpcServer&) = delete;
  ~IpcServer();

  // Lays the channels out in `view` (the broker's mapping of the child's section, which the
  // server unmaps when destroyed) and starts serving them.
  bool Start(void* view, size_t area_size, size_t channel_size);

  struct Channel;

 private:
  HANDLE child_process_;
  DWORD child_process_id_;
  WaitPool* wait_pool_;
  CallRouter* router_;
  void* view_ = nullptr;
  std::vector<std::unique_ptr<Channel>> channels_;
};

// The broker's liveness mutex: owned by the thread that first created it and never released.
HANDLE BrokerAliveMutex();

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_IPC_SERVER_H_
