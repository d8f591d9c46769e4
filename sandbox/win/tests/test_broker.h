#ifndef SANDBOX_WIN_TESTS_TEST_BROKER_H_
#define SANDBOX_WIN_TESTS_TEST_BROKER_H_

// A broker for tests and benchmarks: rules, a router and a wait pool, and per child a section
// holding the channels and a copy of the rules, with a server answering on it.

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "base/win/scoped_handle.h"
#include "sandbox/win/src/call_router.h"
#include "sandbox/win/src/ipc_layout.h"
#include "sandbox/win/src/ipc_server.h"
#include "sandbox/win/src/policy_rules.h"
#include "testing/test_process.h"

namespace sandbox {

class TestBroker {
 public:
  static constexpr size_t kSectionSize = kIpcChannelAreaSize + kPolicyTableSize;

  struct Session {
    base::win::ScopedHandle section;
    std::unique_ptr<IpcServer> server;
    uint8_t* server_view = nullptr;
  };

  // File rules let the broker open or create anything under `allowed_folder` (an NT path) for
  // tags 3, 4, 5 and 7 (tag 4 only when `with_open_rules`).
  // `image_pattern`, when given, lets the broker make image sections of the files it matches.
  explicit TestBroker(const std::wstring& allowed_folder, bool with_open_rules = false,
                      const std::wstring& image_pattern = {});
  ~TestBroker();
  TestBroker(const TestBroker&) = delete;
  TestBroker& operator=(const TestBroker&) = delete;

  // A section for the next child; inheritable so a test child finds it at the same value.
  Session* NewSession();
  // Lays out the session's channels for the child and starts serving them.
  bool Serve(Session* session, HANDLE child_process, DWORD child_process_id);

  CallRouter* router() const { return router_.get(); }

  // Starts the test child with `arguments` on `session`, its channels served before it runs.
  bool StartServedChild(Session* session, const std::wstring& arguments, testing_support::ChildProcess* child,
                        testing_support::LaunchOptions options = {});

 private:
  std::unique_ptr<PolicyTable> table_;
  std::unique_ptr<CallRouter> router_;
  WaitPool pool_;
  std::vector<std::unique_ptr<Session>> sessions_;
};

// \??\ plus `path`.
std::wstring NtPath(const std::wstring& path);
// A handle's value as the test child reads it from its command line.
std::wstring HandleText(HANDLE handle);
// The command line of the test child with `arguments`.
std::wstring ChildCommand(const std::wstring& arguments);

}  // namespace sandbox

#endif  // SANDBOX_WIN_TESTS_TEST_BROKER_H_
