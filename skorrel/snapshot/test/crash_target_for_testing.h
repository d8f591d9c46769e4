#ifndef SKORREL_SNAPSHOT_TEST_CRASH_TARGET_FOR_TESTING_H_
#define SKORREL_SNAPSHOT_TEST_CRASH_TARGET_FOR_TESTING_H_

#include <windows.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "base/win/scoped_handle.h"
#include "skorrel/handler/exception_handler_server.h"
#include "skorrel/util/random_bytes.h"
#include "testing/temp_dir.h"
#include "testing/test_process.h"

namespace skorrel::test {

// A pipe server of this process, serving `delegate` on its own thread, for crash_target to
// register with and crash against.
class CrashTargetServer {
 public:
  explicit CrashTargetServer(ServerDelegate* delegate) : forwarder_(delegate) {
    uint64_t value;
    RandomBytes(&value, sizeof(value));
    pipe_name_ = L"\\\\.\\pipe\\skorrel_crash_target_" + std::to_wstring(value);
    server_.UsePipeName(pipe_name_);
    thread_ = std::thread([this] { server_.Serve(&forwarder_); });
    started_ = ::WaitForSingleObject(forwarder_.started(), 30000) == WAIT_OBJECT_0;
  }
  ~CrashTargetServer() {
    server_.Stop();
    thread_.join();
  }
  CrashTargetServer(const CrashTargetServer&) = delete;
  CrashTargetServer& operator=(const CrashTargetServer&) = delete;

  // Runs crash_target (or another client `program` taking the same arguments) in `mode` to its
  // end and returns its exit code, the one the delegate chose for a crash.
  std::optional<DWORD> RunClient(const std::wstring& mode, const std::wstring& program = L"crash_target.exe") {
    if (!started_) return std::nullopt;
    const std::wstring info_path = dir_.Append(L"info.txt");
    testing_support::ChildProcess client;
    if (!client.Start(L"\"" + testing_support::BinPath(program) + L"\" \"" + info_path + L"\" " + pipe_name_ +
                      L" " + mode)) {
      return std::nullopt;
    }
    const std::optional<DWORD> exit_code = client.Wait();
    const std::string text = testing_support::ReadFileToString(info_path);
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = text.substr(start, end - start);
      const size_t equals = line.find('=');
      if (equals != std::string::npos) info_[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return exit_code;
  }

  // What the client wrote about itself before crashing; empty for a key it did not write.
  std::string Text(const std::string& key) const {
    const auto it = info_.find(key);
    return it == info_.end() ? std::string() : it->second;
  }
  uint64_t Hex(const std::string& key) const { return std::strtoull(Text(key).c_str(), nullptr, 16); }
  uint64_t Dec(const std::string& key) const { return std::strtoull(Text(key).c_str(), nullptr, 10); }

 private:
  // Tells when the pipe is up, whatever the test's delegate does.
  class Forwarder final : public ServerDelegate {
   public:
    explicit Forwarder(ServerDelegate* delegate)
        : delegate_(delegate), started_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    void ExceptionHandlerServerStarted() override {
      delegate_->ExceptionHandlerServerStarted();
      ::SetEvent(started_.get());
    }
    uint32_t HandleClientException(HANDLE process, WinVMAddress exception_information,
                                   WinVMAddress critical_section) override {
      return delegate_->HandleClientException(process, exception_information, critical_section);
    }
    HANDLE started() const { return started_.get(); }

   private:
    ServerDelegate* delegate_;
    base::win::ScopedHandle started_;
  };

  Forwarder forwarder_;
  bool started_ = false;
  ExceptionHandlerServer server_{true};
  std::thread thread_;
  std::wstring pipe_name_;
  testing_support::ScopedTempDir dir_;
  std::map<std::string, std::string> info_;
};

}  // namespace skorrel::test

#endif  // SKORREL_SNAPSHOT_TEST_CRASH_TARGET_FOR_TESTING_H_
