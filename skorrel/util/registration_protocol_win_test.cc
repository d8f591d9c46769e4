/*
 * Exercises the Windows pipe helpers against real named pipes, each test using a fresh random
 * name. The tests read back both security descriptors and check inheritance and the instance limit
 * of CreatePipeInstance. They also drive SendToHandlerServer against OneShotServer, a thread that
 * answers one request with a chosen number of bytes, and against pipes that never answer.
 */
#include "skorrel/util/registration_protocol_win.h"

#include <sddl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>
#include <thread>

#include "base/strings/utf.h"
#include "skorrel/util/random_bytes.h"

namespace skorrel {
namespace {

// A random 64-bit suffix keeps separate tests and runs apart, because a first instance fails on a
// name that already exists.
std::wstring UniquePipeName() {
  uint64_t value;
  RandomBytes(&value, sizeof(value));
  return L"\\\\.\\pipe\\skorrel_protocol_test_" + std::to_wstring(value);
}

// Wine's SDDL printer leaves labels out, so the label entry is read back field by field.
TEST(RegistrationProtocol, FallbackDescriptorIsOnlyTheUntrustedLabel) {
  size_t size = 0;
  void* descriptor = const_cast<void*>(GetFallbackSecurityDescriptorForNamedPipeInstance(&size));
  // 48 bytes, both as reported by the getter and as measured from the descriptor itself.
  EXPECT_EQ(size, 48u);
  ASSERT_TRUE(::IsValidSecurityDescriptor(descriptor));
  EXPECT_EQ(::GetSecurityDescriptorLength(descriptor), 48u);

  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  // No discretionary list and no owner: the fallback carries nothing except the label entry.
  EXPECT_FALSE(present);
  PSID owner = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted));
  EXPECT_EQ(owner, nullptr);

  PACL sacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorSacl(descriptor, &present, &sacl, &defaulted));
  ASSERT_TRUE(present);
  ASSERT_NE(sacl, nullptr);
  EXPECT_EQ(sacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(::GetAce(sacl, 0, &ace));
  const auto* label = static_cast<const SYSTEM_MANDATORY_LABEL_ACE*>(ace);
  EXPECT_EQ(label->Header.AceType, SYSTEM_MANDATORY_LABEL_ACE_TYPE);
  EXPECT_EQ(label->Mask, 0u);
  wchar_t* sid = nullptr;
  ASSERT_TRUE(::ConvertSidToStringSidW(const_cast<DWORD*>(&label->SidStart), &sid));
  EXPECT_STREQ(sid, L"S-1-16-0");
  ::LocalFree(sid);
}

// Only the discretionary part: Wine drops the label when merging descriptors.
TEST(RegistrationProtocol, PipeDescriptorGrantsSystemAppContainersAndCurrentUser) {
  size_t size = 0;
  const void* descriptor = GetSecurityDescriptorForNamedPipeInstance(&size);
  ASSERT_NE(descriptor, nullptr);
  ASSERT_TRUE(::IsValidSecurityDescriptor(const_cast<void*>(descriptor)));
  wchar_t* sddl = nullptr;
  // Only the discretionary part is printed, since that is where the system, app-container and user
  // grants live.
  ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(
      const_cast<void*>(descriptor), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &sddl, nullptr));
  const std::string text = base::WideToUTF8(sddl);
  ::LocalFree(sddl);
  EXPECT_NE(text.find("(A;;GA;;;SY)"), std::string::npos) << text;
  // The SID S-1-15-2-1 from the SDDL string is printed back as its alias AC.
  EXPECT_NE(text.find("(A;;GWGR;;;AC)"), std::string::npos) << text;

  // The current user's entry.
  HANDLE token = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  uint8_t buffer[256];
  DWORD length = 0;
  // The CURRENT_USER entry must appear under the user SID from this process's token.
  ASSERT_TRUE(::GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &length));
  ::CloseHandle(token);
  wchar_t* user = nullptr;
  ASSERT_TRUE(::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &user));
  EXPECT_NE(text.find("(A;;GA;;;" + base::WideToUTF8(user) + ")"), std::string::npos) << text;
  ::LocalFree(user);
  // Built once per process.
  EXPECT_EQ(GetSecurityDescriptorForNamedPipeInstance(nullptr), descriptor);
}

TEST(RegistrationProtocol, FirstInstanceIsInheritableOthersAreNot) {
  const std::wstring name = UniquePipeName();
  base::win::ScopedHandle first = CreatePipeInstance(name, true);
  ASSERT_TRUE(first.is_valid()) << ::GetLastError();
  base::win::ScopedHandle second = CreatePipeInstance(name, false);
  ASSERT_TRUE(second.is_valid()) << ::GetLastError();
  DWORD flags = 0;
  ASSERT_TRUE(::GetHandleInformation(first.get(), &flags));
  EXPECT_TRUE(flags & HANDLE_FLAG_INHERIT);
  ASSERT_TRUE(::GetHandleInformation(second.get(), &flags));
  EXPECT_FALSE(flags & HANDLE_FLAG_INHERIT);
  // At most two instances.
  EXPECT_FALSE(CreatePipeInstance(name, false).is_valid());
}

// A server that answers one request with `reply_size` bytes and hands back what it read.
class OneShotServer {
 public:
  // Created as a non-first instance, so it has default security and is not inheritable; with no
  // earlier instance of the name, it also creates the pipe.
  OneShotServer(const std::wstring& name, DWORD reply_size) : pipe_(CreatePipeInstance(name, false)) {
    thread_ = std::thread([this, reply_size] {
      // ERROR_PIPE_CONNECTED means the client connected between creation and this call, which
      // still counts as a connection.
      if (!::ConnectNamedPipe(pipe_.get(), nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) return;
      ::ReadFile(pipe_.get(), received_, sizeof(received_), &received_size_, nullptr);
      // Sends the first reply_size of these bytes as one message. Flushing waits until the client
      // has read them, and only then does the server disconnect.
      const uint8_t reply[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
      DWORD written = 0;
      ::WriteFile(pipe_.get(), reply, reply_size, &written, nullptr);
      ::FlushFileBuffers(pipe_.get());
      ::DisconnectNamedPipe(pipe_.get());
    });
  }
  // The join returns only once the thread finishes, and the thread finishes only after a client
  // connects.
  ~OneShotServer() { thread_.join(); }
  bool valid() const { return pipe_.is_valid(); }
  const uint8_t* received() const { return received_; }
  DWORD received_size() const { return received_size_; }

 private:
  base::win::ScopedHandle pipe_;
  std::thread thread_;
  uint8_t received_[64] = {};
  DWORD received_size_ = 0;
};

TEST(RegistrationProtocol, SendToHandlerServerSendsThirtySixBytesAndReadsTwelve) {
  const std::wstring name = UniquePipeName();
  PipeReply reply = {};
  auto server = std::make_unique<OneShotServer>(name, 12);
  ASSERT_TRUE(server->valid());
  PipeMessage message = {};
  message.type = static_cast<uint32_t>(MessageType::kRegister);
  message.registration.version = 1;
  message.registration.client_process_id = 0x01020304;
  message.registration.critical_section_address = 0x1122334455667788;
  ASSERT_TRUE(SendToHandlerServer(name, message, &reply));
  const uint8_t* received = server->received();
  const DWORD received_size = server->received_size();
  EXPECT_EQ(received_size, 36u);
  // Laid out little-endian: type 0 at offset 0, version 1 at offset 4, and client_process_id
  // 0x01020304 at offset 8 as 04 03 02 01.
  const uint8_t kExpectedHead[] = {0, 0, 0, 0, 1, 0, 0, 0, 4, 3, 2, 1};
  EXPECT_EQ(0, memcmp(received, kExpectedHead, sizeof(kExpectedHead)));
  const uint8_t kExpectedTail[] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  // critical_section_address sits at offset 28, lowest byte first.
  EXPECT_EQ(0, memcmp(received + 28, kExpectedTail, sizeof(kExpectedTail)));
  // The server sent bytes 1 to 12, so offsets 0-3 read as 0x04030201 and offsets 8-11 as
  // 0x0c0b0a09.
  EXPECT_EQ(reply.request_crash_dump_event, 0x04030201u);
  EXPECT_EQ(reply.non_crash_dump_completed_event, 0x0c0b0a09u);
}

TEST(RegistrationProtocol, SendToHandlerServerRefusesAShortReply) {
  const std::wstring name = UniquePipeName();
  // Only 8 of the 12 reply bytes are written, so the size check makes the send fail.
  OneShotServer server(name, 8);
  ASSERT_TRUE(server.valid());
  PipeMessage message = {};
  message.type = static_cast<uint32_t>(MessageType::kPing);
  PipeReply reply;
  EXPECT_FALSE(SendToHandlerServer(name, message, &reply));
}

TEST(RegistrationProtocol, SendToHandlerServerFailsWithoutAServer) {
  PipeMessage message = {};
  message.type = static_cast<uint32_t>(MessageType::kPing);
  PipeReply reply;
  // No pipe of this name exists, so the open fails with an error other than busy and the send
  // returns false at once.
  EXPECT_FALSE(SendToHandlerServer(UniquePipeName(), message, &reply));
}

// Runs SendToHandlerServer() with `time_limit_ms` on a thread of its own, so that a send that
// never returns fails the test instead of hanging it.
std::optional<bool> SendOrGiveUp(const std::wstring& name, DWORD time_limit_ms) {
  struct Call {
    std::wstring name;
    DWORD time_limit_ms;
    bool result = false;
  };
  // The record is on the heap, so a thread left running after a give-up never touches this stack
  // frame.
  auto* call = new Call{name, time_limit_ms};
  HANDLE thread = ::CreateThread(
      nullptr, 0,
      [](void* context) -> DWORD {
        auto* call = static_cast<Call*>(context);
        PipeMessage message = {};
        message.type = static_cast<uint32_t>(MessageType::kPing);
        PipeReply reply;
        call->result = SendToHandlerServer(call->name, message, &reply, call->time_limit_ms);
        return 0;
      },
      call, 0, nullptr);
  if (!thread) return std::nullopt;
  // Sixty seconds, far beyond the 500 ms limit the callers pass, is treated as a hang.
  if (::WaitForSingleObject(thread, 60000) != WAIT_OBJECT_0) {
    ::CloseHandle(thread);
    return std::nullopt;  // The call, and its record, are left behind.
  }
  ::CloseHandle(thread);
  const bool result = call->result;
  delete call;
  return result;
}

TEST(RegistrationProtocol, SendToHandlerServerGivesUpOnAServerThatNeverAnswers) {
  struct Case {
    const char* what;
    // Connections the test holds before sending; the server never reads or answers any.
    int held_connections;
  };
  // With no connections held, the send connects to an idle listening instance and then times out
  // waiting for a reply. With both instances held, every open returns busy and the connect loop
  // runs out of time. Both cases must return false, not nullopt.
  const Case cases[] = {
      {"connection accepted, no reply", 0},
      {"every instance taken", 2},
  };
  for (const Case& c : cases) {
    const std::wstring name = UniquePipeName();
    base::win::ScopedHandle first = CreatePipeInstance(name, true);
    base::win::ScopedHandle second = CreatePipeInstance(name, false);
    ASSERT_TRUE(first.is_valid() && second.is_valid()) << c.what;
    std::vector<base::win::ScopedHandle> held;
    for (int i = 0; i < c.held_connections; ++i) {
      held.emplace_back(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                      nullptr));
      ASSERT_TRUE(held.back().is_valid()) << c.what;
    }
    // 500 ms keeps the test short; nullopt would mean the send never returned.
    EXPECT_EQ(SendOrGiveUp(name, 500), std::optional<bool>(false)) << c.what;
  }
}

}  // namespace
}  // namespace skorrel
