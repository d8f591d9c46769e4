#ifndef SANDBOX_WIN_SRC_CHILD_PROCESS_H_
#define SANDBOX_WIN_SRC_CHILD_PROCESS_H_

// The broker's record of one sandboxed child: it creates the process suspended with its tokens
// and owns its handles, tokens, section and channel server.

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/win/scoped_handle.h"
#include "sandbox/win/src/ipc_server.h"
#include "sandbox/win/src/launch_attributes.h"
#include "sandbox/win/src/sandbox_types.h"

namespace sandbox {

// The entries of an environment block (NAME=VALUE strings, each ending in a null character, the
// block ending in an empty string) that a child may see, in their order, as a new block. Names
// are compared in full and case-sensitively; entries beginning with '=' are dropped. Reads no
// further than `block`.
std::wstring FilterEnvironmentBlock(std::wstring_view block);

class ChildProcess {
 public:
  ChildProcess(base::win::ScopedHandle lockdown_token, base::win::ScopedHandle initial_token, WaitPool* wait_pool);
  // A child still running is given 50 ms and then ended with exit code 1.
  ~ChildProcess();

  // A record of an existing process (tests use their own process), which the record never ends.
  static std::unique_ptr<ChildProcess> AdoptForTesting(base::win::ScopedHandle process, DWORD process_id,
                                                       WaitPool* wait_pool);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Creates the child suspended. On success `target_info` holds duplicates of the process and
  // thread handles, for the caller to close; the child keeps the originals. On failure no child
  // is left running and `win32_error` holds the failing call's error.
  SandboxResult Create(const std::wstring& exe_path, const std::wstring& command_line,
                       std::unique_ptr<LaunchAttributes> attributes, PROCESS_INFORMATION* target_info,
                       DWORD* win32_error);

  bool HasProcess() const { return process_.is_valid() || thread_.is_valid() || process_id_ || thread_id_; }
  // Closes the main thread's handle once the child is prepared.
  void CloseThread() {
    thread_.Close();
    thread_id_ = 0;
  }

  HANDLE process() const { return process_.get(); }
  HANDLE thread() const { return thread_.get(); }
  DWORD process_id() const { return process_id_; }
  DWORD thread_id() const { return thread_id_; }
  HANDLE lockdown_token() const { return lockdown_token_.get(); }
  HANDLE initial_token() const { return initial_token_.get(); }
  uintptr_t image_base() const { return image_base_; }
  const std::wstring& exe_name() const { return exe_name_; }
  WaitPool* wait_pool() const { return wait_pool_; }
  void set_section(base::win::ScopedHandle section) { section_ = std::move(section); }
  HANDLE section() const { return section_.get(); }
  void set_ipc_server(std::unique_ptr<IpcServer> server) { ipc_server_ = std::move(server); }
  IpcServer* ipc_server() const { return ipc_server_.get(); }

 private:
  void TerminateAndForget();

  base::win::ScopedHandle process_;
  base::win::ScopedHandle thread_;
  DWORD process_id_ = 0;
  DWORD thread_id_ = 0;
  base::win::ScopedHandle lockdown_token_;
  base::win::ScopedHandle initial_token_;
  base::win::ScopedHandle section_;
  // Declared after the process handle: it must go before the handle is closed.
  std::unique_ptr<IpcServer> ipc_server_;
  WaitPool* wait_pool_;
  uintptr_t image_base_ = 0;
  std::wstring exe_name_;
  bool ends_process_ = true;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_CHILD_PROCESS_H_
