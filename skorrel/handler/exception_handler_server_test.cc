#include "skorrel/handler/exception_handler_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "skorrel/util/random_bytes.h"
#include "testing/log_capture_for_testing.h"
#include "testing/temp_dir.h"
#include "testing/test_process.h"

namespace skorrel {
namespace {

using testing_support::BinPath;
using testing_support::ChildProcess;
using testing_support::ReadFileToString;
using testing_support::ScopedTempDir;

std::wstring UniquePipeName() {
  uint64_t value;
  RandomBytes(&value, sizeof(value));
  return L"\\\\.\\pipe\\skorrel_server_test_" + std::to_wstring(value);
}

// Counts requests; can hold the first one until the test releases it.
class RecordingDelegate : public ServerDelegate {
 public:
  RecordingDelegate()
      : started_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        entered_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        release_(::CreateEventW(nullptr, TRUE, TRUE, nullptr)) {}

  void ExceptionHandlerServerStarted() override { ::SetEvent(started_.get()); }

  uint32_t HandleClientException(HANDLE process, WinVMAddress exception_information,
                                 WinVMAddress critical_section) override {
    const int running = ++running_;
    max_running_ = std::max(max_running_.load(), running);
    ++calls_;
    last_exception_information_ = exception_information;
    last_process_id_ = ::GetProcessId(process);
    ::SetEvent(entered_.get());
    ::WaitForSingleObject(release_.get(), INFINITE);
    --running_;
    return exit_code_;
  }

  void HoldRequests() { ::ResetEvent(release_.get()); }
  void ReleaseRequests() { ::SetEvent(release_.get()); }
  bool WaitForStart() { return ::WaitForSingleObject(started_.get(), 30000) == WAIT_OBJECT_0; }
  bool WaitForEntry() { return ::WaitForSingleObject(entered_.get(), 30000) == WAIT_OBJECT_0; }

  uint32_t exit_code_ = 0xC0DE1234;
  std::atomic<int> calls_{0};
  std::atomic<int> running_{0};
  std::atomic<int> max_running_{0};
  std::atomic<WinVMAddress> last_exception_information_{0};
  std::atomic<DWORD> last_process_id_{0};

 private:
  base::win::ScopedHandle started_;
  base::win::ScopedHandle entered_;
  base::win::ScopedHandle release_;
};

// A persistent server on a fresh pipe, served on its own thread.
class ExceptionHandlerServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pipe_name_ = UniquePipeName();
    server_.UsePipeName(pipe_name_);
    thread_ = std::thread([this] { server_.Serve(&delegate_); });
    ASSERT_TRUE(delegate_.WaitForStart());
  }
  void TearDown() override {
    delegate_.ReleaseRequests();
    server_.Stop();
    thread_.join();
  }

  bool Send(const PipeMessage& message, PipeReply* reply) { return SendToHandlerServer(pipe_name_, message, reply); }
  bool Ping() {
    PipeMessage message = {};
    message.type = static_cast<uint32_t>(MessageType::kPing);
    PipeReply reply = {1, 1, 1};
    return Send(message, &reply) && reply.request_crash_dump_event == 0 && reply.request_non_crash_dump_event == 0 &&
           reply.non_crash_dump_completed_event == 0;
  }
  static PipeMessage RegisterMessage(DWORD pid, uint32_t version = kRegistrationProtocolVersion) {
    PipeMessage message = {};
    message.type = static_cast<uint32_t>(MessageType::kRegister);
    message.registration.version = version;
    message.registration.client_process_id = pid;
    message.registration.crash_exception_information = 0x1000;
    message.registration.non_crash_exception_information = 0x2000;
    return message;
  }

  std::wstring pipe_name_;
  RecordingDelegate delegate_;
  ExceptionHandlerServer server_{true};
  std::thread thread_;
};

TEST_F(ExceptionHandlerServerTest, PingIsAnsweredWithTwelveZeroBytes) {
  // Raw, so that a reply of the wrong length shows.
  HANDLE pipe = ::CreateFileW(pipe_name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  DWORD mode = PIPE_READMODE_MESSAGE;
  ASSERT_TRUE(::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr));
  PipeMessage message = {};
  message.type = static_cast<uint32_t>(MessageType::kPing);
  uint8_t reply[64];
  memset(reply, 0xAA, sizeof(reply));
  DWORD read = 0;
  EXPECT_TRUE(::TransactNamedPipe(pipe, &message, sizeof(message), reply, sizeof(reply), &read, nullptr));
  ::CloseHandle(pipe);
  ASSERT_EQ(read, 12u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(reply[i], 0) << i;
}

TEST_F(ExceptionHandlerServerTest, RegisterReturnsThreeUsableEvents) {
  PipeReply reply = {};
  ASSERT_TRUE(Send(RegisterMessage(::GetCurrentProcessId()), &reply));
  ASSERT_NE(reply.request_crash_dump_event, 0u);
  ASSERT_NE(reply.request_non_crash_dump_event, 0u);
  ASSERT_NE(reply.non_crash_dump_completed_event, 0u);
  const HANDLE crash = Uint32ToHandle(reply.request_crash_dump_event);
  const HANDLE non_crash = Uint32ToHandle(reply.request_non_crash_dump_event);
  const HANDLE completed = Uint32ToHandle(reply.non_crash_dump_completed_event);
  EXPECT_NE(crash, non_crash);

  // A dump without a crash goes to the delegate with the non-crash record and completes.
  ASSERT_TRUE(::SetEvent(non_crash));
  ASSERT_EQ(::WaitForSingleObject(completed, 30000), WAIT_OBJECT_0);
  EXPECT_EQ(delegate_.calls_, 1);
  EXPECT_EQ(delegate_.last_exception_information_, 0x2000u);
  EXPECT_EQ(delegate_.last_process_id_, ::GetCurrentProcessId());

  // The crash event is not signalled here (the server would end this process), but it must
  // be a real event this process may set.
  DWORD flags = 0;
  EXPECT_TRUE(::GetHandleInformation(crash, &flags));
  EXPECT_FALSE(flags & HANDLE_FLAG_INHERIT);
  for (HANDLE handle : {crash, non_crash, completed}) ::CloseHandle(handle);
}

TEST_F(ExceptionHandlerServerTest, MalformedRequestsGetNoReplyAndServingGoesOn) {
  struct Case {
    const char* what;
    PipeMessage message;
  };
  PipeMessage forged_shutdown = {};
  forged_shutdown.type = static_cast<uint32_t>(MessageType::kShutdown);
  forged_shutdown.shutdown.token = 0x1234;
  PipeMessage unknown_type = {};
  unknown_type.type = 7;
  const Case cases[] = {
      {"forged pid", RegisterMessage(::GetCurrentProcessId() + 4)},
      {"version 2", RegisterMessage(::GetCurrentProcessId(), 2)},
      {"unknown type", unknown_type},
      {"forged shutdown", forged_shutdown},
  };
  for (const Case& c : cases) {
    PipeReply reply = {};
    EXPECT_FALSE(Send(c.message, &reply)) << c.what;
    EXPECT_TRUE(Ping()) << "after " << c.what;
  }
}

TEST_F(ExceptionHandlerServerTest, ShortRequestIsDropped) {
  HANDLE pipe = ::CreateFileW(pipe_name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  DWORD mode = PIPE_READMODE_MESSAGE;
  ASSERT_TRUE(::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr));
  const uint32_t ping = static_cast<uint32_t>(MessageType::kPing);
  uint8_t reply[12];
  DWORD read = 0;
  EXPECT_FALSE(::TransactNamedPipe(pipe, const_cast<uint32_t*>(&ping), sizeof(ping), reply, sizeof(reply), &read,
                                   nullptr));
  ::CloseHandle(pipe);
  EXPECT_TRUE(Ping());
}

TEST_F(ExceptionHandlerServerTest, CrashRequestReachesDelegateOnceAndEndsClientWithItsCode) {
  ChildProcess child;
  ASSERT_TRUE(child.Start(L"\"" + BinPath(L"skorrel_test_client.exe") + L"\" register " + pipe_name_ + L" crash"));
  EXPECT_EQ(child.Wait(), std::optional<DWORD>(0xC0DE1234));
  EXPECT_EQ(delegate_.calls_, 1);
  EXPECT_EQ(delegate_.last_process_id_, child.pid());
  EXPECT_TRUE(Ping());
}

TEST_F(ExceptionHandlerServerTest, DumpKindsOfOneClientNeverOverlap) {
  delegate_.HoldRequests();
  ChildProcess child;
  ASSERT_TRUE(child.Start(L"\"" + BinPath(L"skorrel_test_client.exe") + L"\" register " + pipe_name_ +
                          L" non-crash-then-crash"));
  ASSERT_TRUE(delegate_.WaitForEntry());
  // The second request has had its chance to start; the client lock must have held it back.
  ::Sleep(300);
  EXPECT_EQ(delegate_.running_, 1);
  delegate_.ReleaseRequests();
  EXPECT_EQ(child.Wait(), std::optional<DWORD>(0xC0DE1234));
  // Whichever request ran first, the other waited; if the crash went first the other may
  // still be running, or may never run once the ended client is unregistered.
  EXPECT_EQ(delegate_.max_running_, 1);
}

// A server started with inherited client data and no pipe name of its own.
TEST(ExceptionHandlerServerInitialClient, NonPersistentServerStopsWhenItsClientEnds) {
  const std::wstring name = UniquePipeName();
  base::win::ScopedHandle pipe = CreatePipeInstance(name, true);
  ASSERT_TRUE(pipe.is_valid());
  ChildProcess child;
  ASSERT_TRUE(child.Start(L"\"" + BinPath(L"skorrel_test_client.exe") + L"\" sleep"));
  HANDLE process = nullptr;
  ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), child.process(), ::GetCurrentProcess(), &process, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
  const InitialClientData data(::CreateEventW(nullptr, FALSE, FALSE, nullptr),
                               ::CreateEventW(nullptr, FALSE, FALSE, nullptr),
                               ::CreateEventW(nullptr, FALSE, FALSE, nullptr), pipe.Take(), process, 0x1000, 0x2000,
                               0);
  RecordingDelegate delegate;
  ExceptionHandlerServer server(false);
  server.RegisterInitialClient(data, &delegate);
  // The name comes back from the pipe handle itself.
  EXPECT_EQ(_wcsicmp(server.pipe_name().c_str(), name.c_str()), 0);

  base::win::ScopedHandle served(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::thread thread([&] {
    server.Serve(&delegate);
    ::SetEvent(served.get());
  });
  ASSERT_TRUE(delegate.WaitForStart());
  PipeMessage ping = {};
  ping.type = static_cast<uint32_t>(MessageType::kPing);
  PipeReply reply;
  EXPECT_TRUE(SendToHandlerServer(name, ping, &reply));
  EXPECT_EQ(::WaitForSingleObject(served.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));

  child.Terminate();
  const bool stopped = ::WaitForSingleObject(served.get(), 30000) == WAIT_OBJECT_0;
  EXPECT_TRUE(stopped);
  if (!stopped) server.Stop();
  thread.join();
  // The pipe thread is gone with its instances.
  EXPECT_FALSE(SendToHandlerServer(name, ping, &reply));
}

// Log lines of this process go to a file for the life of this object.
using ScopedLogFile = testing_support::LogCaptureForTesting;

base::win::ScopedHandle OpenClientEnd(const std::wstring& name, DWORD flags = 0) {
  base::win::ScopedHandle pipe(
      ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr));
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (pipe.is_valid() && !::SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr)) pipe.Close();
  return pipe;
}

// Takes every instance that is free, up to `at_most`, with connections that never send.
std::vector<base::win::ScopedHandle> HoldIdleConnections(const std::wstring& name, size_t at_most = 16) {
  std::vector<base::win::ScopedHandle> held;
  while (held.size() < at_most) {
    base::win::ScopedHandle pipe = OpenClientEnd(name, FILE_FLAG_OVERLAPPED);
    if (!pipe.is_valid()) break;
    held.push_back(std::move(pipe));
  }
  return held;
}

// Connects once an instance is free, waiting for one at most `timeout_ms`.
base::win::ScopedHandle ConnectWhenFree(const std::wstring& name, DWORD timeout_ms) {
  const ULONGLONG deadline = ::GetTickCount64() + timeout_ms;
  for (;;) {
    base::win::ScopedHandle pipe = OpenClientEnd(name);
    if (pipe.is_valid() || ::GetLastError() != ERROR_PIPE_BUSY) return pipe;
    const ULONGLONG now = ::GetTickCount64();
    if (now >= deadline || !::WaitNamedPipeW(name.c_str(), static_cast<DWORD>(deadline - now))) return {};
  }
}

// A server with the given time limits, served on its own thread.
class RunningServer {
 public:
  RunningServer(bool persistent, PipeTimeLimits limits)
      : server_(persistent, limits), served_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~RunningServer() {
    if (!thread_.joinable()) return;
    delegate_.ReleaseRequests();
    if (!Stopped(0)) server_.Stop();
    thread_.join();
  }

  ExceptionHandlerServer& server() { return server_; }
  RecordingDelegate& delegate() { return delegate_; }

  bool Start() {
    thread_ = std::thread([this] {
      server_.Serve(&delegate_);
      ::SetEvent(served_.get());
    });
    return delegate_.WaitForStart();
  }
  // Whether Serve() has returned within `timeout_ms`.
  bool Stopped(DWORD timeout_ms) { return ::WaitForSingleObject(served_.get(), timeout_ms) == WAIT_OBJECT_0; }

 private:
  RecordingDelegate delegate_;
  ExceptionHandlerServer server_;
  base::win::ScopedHandle served_;
  std::thread thread_;
};

// The inherited data of a client that started its handler: a sleeping child with `pipe` as
// the pipe it made.
InitialClientData InitialClientFor(ChildProcess* child, HANDLE pipe) {
  if (!child->Start(L"\"" + BinPath(L"skorrel_test_client.exe") + L"\" sleep")) return {};
  HANDLE process = nullptr;
  ::DuplicateHandle(::GetCurrentProcess(), child->process(), ::GetCurrentProcess(), &process, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
  return InitialClientData(::CreateEventW(nullptr, FALSE, FALSE, nullptr),
                           ::CreateEventW(nullptr, FALSE, FALSE, nullptr),
                           ::CreateEventW(nullptr, FALSE, FALSE, nullptr), pipe, process, 0x1000, 0x2000, 0);
}

TEST(ExceptionHandlerServerInitialClient, StopsWhenItsClientEndsWhileIdleConnectionsAreHeld) {
  const std::wstring name = UniquePipeName();
  base::win::ScopedHandle pipe = CreatePipeInstance(name, true);
  ASSERT_TRUE(pipe.is_valid());
  ChildProcess child;
  const InitialClientData data = InitialClientFor(&child, pipe.Take());
  RunningServer running(false, PipeTimeLimits{60000, 60000});
  running.server().RegisterInitialClient(data, &running.delegate());
  ASSERT_TRUE(running.Start());

  std::vector<base::win::ScopedHandle> idle = HoldIdleConnections(name);
  ASSERT_FALSE(idle.empty());
  child.Terminate();
  EXPECT_TRUE(running.Stopped(30000));
  // Had the server not stopped, these would hold it for good.
  idle.clear();
}

// A client that writes its request and reads the reply in two calls must get the reply even
// when another client is waiting for the instance.
TEST(ExceptionHandlerServerReplies, ReplyIsKeptUntilTheClientHasReadIt) {
  const std::wstring name = UniquePipeName();
  // Idle connections go quickly; a client that has its reply may take its time.
  RunningServer running(true, PipeTimeLimits{300, 60000});
  running.server().UsePipeName(name);
  ASSERT_TRUE(running.Start());

  base::win::ScopedHandle client = OpenClientEnd(name);
  ASSERT_TRUE(client.is_valid());
  // Every other instance is taken, so the next connection can only come when an instance is
  // let go: a server that disconnects after writing frees the client's own first.
  std::vector<base::win::ScopedHandle> idle = HoldIdleConnections(name);
  ASSERT_FALSE(idle.empty());
  PipeMessage ping = {};
  ping.type = static_cast<uint32_t>(MessageType::kPing);
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(client.get(), &ping, sizeof(ping), &written, nullptr));
  base::win::ScopedHandle next = ConnectWhenFree(name, 30000);
  ASSERT_TRUE(next.is_valid());

  uint8_t reply[64];
  memset(reply, 0xAA, sizeof(reply));
  DWORD read = 0;
  EXPECT_TRUE(::ReadFile(client.get(), reply, sizeof(reply), &read, nullptr)) << ::GetLastError();
  ASSERT_EQ(read, 12u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(reply[i], 0) << i;
}

TEST_F(ExceptionHandlerServerTest, OneProcessCannotHoldMoreThanItsShareOfRegistrations) {
  ScopedLogFile log;
  ASSERT_TRUE(log.configured());
  std::vector<base::win::ScopedHandle> events;
  const auto keep = [&events](const PipeReply& reply) {
    for (uint32_t value : {reply.request_crash_dump_event, reply.request_non_crash_dump_event,
                           reply.non_crash_dump_completed_event}) {
      events.emplace_back(Uint32ToHandle(value));
    }
  };
  for (size_t i = 0; i < ExceptionHandlerServer::kMaxRegistrationsPerProcess; ++i) {
    PipeReply reply = {};
    ASSERT_TRUE(Send(RegisterMessage(::GetCurrentProcessId()), &reply)) << i;
    keep(reply);
  }
  for (int i = 0; i < 3; ++i) {
    PipeReply reply = {};
    EXPECT_FALSE(Send(RegisterMessage(::GetCurrentProcessId()), &reply)) << i;
  }
  EXPECT_EQ(log.Count("registration refused: process " + std::to_string(::GetCurrentProcessId()) +
                      " already holds " + std::to_string(ExceptionHandlerServer::kMaxRegistrationsPerProcess) +
                      " registrations"),
            3u)
      << log.Text();

  // Other processes are not affected.
  ChildProcess other;
  ASSERT_TRUE(other.Start(L"\"" + BinPath(L"skorrel_test_client.exe") + L"\" register " + pipe_name_ + L" exit"));
  EXPECT_EQ(other.Wait(), std::optional<DWORD>(0));
}

// An inherited pipe handle the server cannot listen on (here the client's end of the pipe) is
// given up after one attempt, and the server serves and stops with instances of its own.
TEST(ExceptionHandlerServerInitialClient, UnusableInheritedPipeIsGivenUpNotRetried) {
  ScopedLogFile log;
  ASSERT_TRUE(log.configured());
  const std::wstring name = UniquePipeName();
  base::win::ScopedHandle server_end = CreatePipeInstance(name, true);
  ASSERT_TRUE(server_end.is_valid());
  base::win::ScopedHandle client_end = OpenClientEnd(name);
  ASSERT_TRUE(client_end.is_valid());
  ChildProcess child;
  const InitialClientData data = InitialClientFor(&child, client_end.Take());
  RunningServer running(false, PipeTimeLimits{});
  running.server().RegisterInitialClient(data, &running.delegate());
  ASSERT_TRUE(running.Start());

  PipeMessage ping = {};
  ping.type = static_cast<uint32_t>(MessageType::kPing);
  PipeReply reply;
  EXPECT_TRUE(SendToHandlerServer(name, ping, &reply));
  EXPECT_TRUE(SendToHandlerServer(name, ping, &reply));
  EXPECT_EQ(log.Count("ConnectNamedPipe"), 1u) << log.Text();

  child.Terminate();
  EXPECT_TRUE(running.Stopped(30000));
}

// A client that made its pipe with room for one instance only: the inherited instance is all
// there is, so it must keep serving rather than give way after its first connection.
TEST(ExceptionHandlerServerInitialClient, SingleInstancePipeKeepsServing) {
  const std::wstring name = UniquePipeName();
  base::win::ScopedHandle pipe = CreatePipeInstance(name, true, 1);
  ASSERT_TRUE(pipe.is_valid());
  ChildProcess child;
  const InitialClientData data = InitialClientFor(&child, pipe.Take());
  RunningServer running(false, PipeTimeLimits{});
  running.server().RegisterInitialClient(data, &running.delegate());
  ASSERT_TRUE(running.Start());

  PipeMessage ping = {};
  ping.type = static_cast<uint32_t>(MessageType::kPing);
  for (int i = 0; i < 3; ++i) {
    PipeReply reply;
    EXPECT_TRUE(SendToHandlerServer(name, ping, &reply)) << i;
  }
  child.Terminate();
  EXPECT_TRUE(running.Stopped(30000));
}

}  // namespace
}  // namespace skorrel
