#ifndef SANDBOX_WIN_SRC_CALL_ROUTER_H_
#define SANDBOX_WIN_SRC_CALL_ROUTER_H_

// Routing a decoded call to the broker-side handler that serves its exact signature.

#include <windows.h>

#include <memory>
#include <span>
#include <vector>

#include "sandbox/win/src/ipc_call.h"
#include "sandbox/win/src/ipc_layout.h"

namespace sandbox {

struct PolicyTable;
class FileSystemCalls;

// Who made the call, and where the handler puts its answer.
struct CallContext {
  IpcTag tag = IpcTag::kUnused;
  HANDLE child_process = nullptr;
  DWORD child_process_id = 0;
  CallReturn* result = nullptr;
};

// Told when the broker fails to make a thread for a child.
class ThreadFailureReporter {
 public:
  virtual ~ThreadFailureReporter() = default;
  virtual void ReportRemoteThreadFailure(DWORD win32_error) = 0;
  virtual void ReportThreadHandleFailure(DWORD win32_error) = 0;
};

class ServiceHandler;
// Answers one call: false refuses it; true after filling status, handle and extended values.
using HandlerFunction = bool (*)(ServiceHandler* self, CallContext* context, std::span<CallParam> params);

class HookPlan;

class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // Adds to `plan` the interceptions the child needs to send calls of `tag` here.
  virtual bool RegisterHooks(HookPlan* plan, IpcTag tag);
  // The function registered for exactly `signature`, or null.
  HandlerFunction Find(const CallSignature& signature) const;

 protected:
  void Register(IpcTag tag, std::initializer_list<ArgType> args, HandlerFunction function);

 private:
  std::vector<std::pair<CallSignature, HandlerFunction>> functions_;
};

struct RouteTarget {
  ServiceHandler* handler = nullptr;
  HandlerFunction function = nullptr;
};

// Belongs to one policy: holds the handlers the policy's rules call for.
class CallRouter : public ServiceHandler {
 public:
  // `table` (may be null: no rules) must outlive the router, as must `reporter` (may be null).
  // `startup_mitigations` tell whether the child's window system is disabled. `file_system`
  // (null: the system's own) carries the file calls made for the child.
  CallRouter(const PolicyTable* table, ThreadFailureReporter* reporter, uint64_t startup_mitigations = 0,
             FileSystemCalls* file_system = nullptr);
  ~CallRouter() override;

  RouteTarget Route(const CallSignature& signature) const;
  // The interceptions `tag` needs in the child; tags without a handler need none.
  bool RegisterService(HookPlan* plan, IpcTag tag);
  // Tags with a handler, ascending, 1 and 2 first.
  std::vector<IpcTag> ServedTags() const;

 private:
  ServiceHandler* handlers_[kMaxIpcTag] = {};
  std::vector<std::unique_ptr<ServiceHandler>> owned_;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_CALL_ROUTER_H_
