/*
 * Exercises the channel with both sides working together. InProcessChannelTest makes this process
 * its own child: SetUp compiles file rules, opens a channel with OpenChannel and maps it with
 * MapSharedMemory. Its tests call through CallBroker or write raw and spoiled bytes into a channel
 * with SendRaw, and after each hostile call check that a plain ping is still answered. The
 * TwoProcessChannelTest cases put broker and child in separate processes to cover a child killed
 * mid-call and a broker killed between calls. HeldCallTest runs an IpcServer whose file system
 * holds the first open, so tests can act while a call is in service.
 */
#include "sandbox/win/src/ipc_server.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/win/scoped_handle.h"
#include "gtest/gtest.h"
#include "sandbox/win/src/call_router.h"
#include "sandbox/win/src/child_preparation.h"
#include "sandbox/win/src/child_process.h"
#include "sandbox/win/src/deferred_release.h"
#include "sandbox/win/src/file_system_calls.h"
#include "sandbox/win/src/sandbox.h"
#include "sandbox/win/src/sandbox_policy_base.h"
#include "sandbox/win/src/ipc_client.h"
#include "sandbox/win/src/nt_entry_table.h"
#include "sandbox/win/src/policy_rules.h"
#include "sandbox/win/src/service_handlers.h"
#include "sandbox/win/tests/held_file_system.h"
#include "sandbox/win/tests/test_broker.h"
#include "testing/temp_dir.h"
#include "testing/test_process.h"

namespace sandbox {
namespace {

constexpr uint32_t kAccessDenied = 0xC0000022;

void* Copy(void* to, const void* from, size_t size) { return std::memcpy(to, from, size); }

// This process as its own child, prepared by the broker's own OpenChannel and mapped by the
// child's own MapSharedMemory: the channel's events and the handles the broker hands out land
// here, and the test writes the child's side of the section itself.
class InProcessChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Filled first: MapSharedMemory refuses until the table is filled, and CallBroker calls the
    // system only through it.
    FillNtEntryTable();
    // The broker may open or create anything in the folder (tags 3, 5 and 7; tag 4 has no rule).
    RuleSet rules;
    for (IpcTag tag : {IpcTag::kNtCreateFile, IpcTag::kNtQueryAttributesFile, IpcTag::kNtSetInfoRename}) {
      RuleBuilder builder(ASK_BROKER);
      ASSERT_TRUE(builder.AddStringMatch(kRuleMustHold, kFileName, NtPath(dir_.path()) + L"\\*"));
      ASSERT_TRUE(AddRule(&rules, tag, &builder));
    }
    table_ = NewPolicyTable();
    ASSERT_TRUE(Compile(rules, table_.get()));
    router_ = std::make_unique<CallRouter>(table_.get(), nullptr);
    HANDLE self = nullptr;
    // A real handle to this process rather than the pseudo handle, so the ChildProcess can own and
    // close it.
    ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentProcess(), ::GetCurrentProcess(), &self, 0,
                                  FALSE, DUPLICATE_SAME_ACCESS));
    child_ = ChildProcess::AdoptForTesting(base::win::ScopedHandle(self), ::GetCurrentProcessId(), &pool_);
    DWORD error = 0;
    // The channel area is kIpcChannelAreaSize bytes; the check below expects the rules to start
    // right after it in the same section.
    ASSERT_EQ(OpenChannel(child_.get(), router_.get(), table_.get(), nullptr, kIpcChannelAreaSize, &error),
              SBOX_ALL_OK)
        << error;
    ASSERT_TRUE(MapSharedMemory());
    view_ = g_mapped_ipc_base;
    ASSERT_EQ(g_mapped_rules_base, static_cast<uint8_t*>(view_) + kIpcChannelAreaSize);
  }
  void TearDown() override {
    // Every global that MapSharedMemory and CallBroker use is reset, so the next SetUp maps afresh
    // instead of taking the early return on a stale g_mapped_ipc_base.
    if (view_) ::UnmapViewOfFile(view_);
    g_mapped_ipc_base = nullptr;
    g_mapped_rules_base = nullptr;
    g_mapped_delegate_base = nullptr;
    g_shared_ipc_bytes = 0;
    g_shared_rules_bytes = 0;
    if (g_shared_channel_section) ::CloseHandle(g_shared_channel_section);
    g_shared_channel_section = nullptr;
    child_.reset();
  }

  // Sends raw bytes as a call on the first free channel and returns the outcome.
  SandboxResult SendRaw(const std::vector<uint8_t>& bytes, CallReturn* answer) {
    // The bytes go in unchecked, up to one channel's size, so Call sends whatever they say; the
    // channel is freed whatever the outcome.
    IpcClient client(view_);
    SandboxResult result = SBOX_ALL_OK;
    uint8_t* buffer = client.Acquire(&result);
    if (!buffer) return result;
    std::memcpy(buffer, bytes.data(), std::min(bytes.size(), kIpcChannelSize));
    result = client.Call(buffer, answer);
    client.Free(buffer);
    return result;
  }

  void ExpectPingWorks() {
    const uint32_t value = 21;
    CallReturn answer{};
    // The kPing1 handler answers with two extended values, the second twice the argument: 21 gives
    // 42.
    ASSERT_EQ(CallBroker(IpcTag::kPing1, {Uint32Arg(value)}, &answer), SBOX_ALL_OK);
    EXPECT_EQ(answer.extended_count, 2u);
    EXPECT_EQ(answer.extended[1], 42u);
  }

  testing_support::ScopedTempDir dir_;
  uint64_t pointer_copy_ = 0;
  const uint64_t zero_ = 0;
  uint8_t buffer40_[40] = {};
  std::unique_ptr<PolicyTable> table_;
  std::unique_ptr<CallRouter> router_;
  WaitPool pool_;
  std::unique_ptr<ChildProcess> child_;
  void* view_ = nullptr;
};

TEST_F(InProcessChannelTest, PingsAreAnswered) {
  ExpectPingWorks();
  uint32_t value = 7;
  CallReturn answer{};
  // kPing2 writes 21 into a 4-byte in/out buffer, which CallBroker copies back over the 7.
  EXPECT_EQ(CallBroker(IpcTag::kPing2, {InOutArg({&value, 4})}, &answer), SBOX_ALL_OK);
  EXPECT_EQ(value, 21u);
  uint64_t wide = 7;
  // With 8 bytes the handler refuses, so the broker copies nothing back into the channel; it still
  // holds the 7 that was sent, and that is what CallBroker copies back.
  EXPECT_EQ(CallBroker(IpcTag::kPing2, {InOutArg({&wide, 8})}, &answer), SBOX_ERROR_FAILED_IPC);
  EXPECT_EQ(wide, 7u);
}

// Packs a call into a fresh zeroed channel-sized vector, ready to send raw or to spoil first.
std::vector<uint8_t> Packed(IpcTag tag, std::initializer_list<CallArg> args) {
  std::vector<uint8_t> bytes(kIpcChannelSize);
  EXPECT_EQ(PackCall(bytes.data(), bytes.size(), tag, {args.begin(), args.size()}, &Copy), SBOX_ALL_OK);
  return bytes;
}

ParamInfo* InfoOf(std::vector<uint8_t>& bytes, size_t index) {
  return reinterpret_cast<ParamInfo*>(bytes.data() + kCallParamInfoOffset) + index;
}

TEST_F(InProcessChannelTest, HostileCallsAreRefusedAndTheBrokerKeepsServing) {
  const uint32_t value = 5;
  const uint64_t pointer = 5;
  const std::wstring name = NtPath(dir_.Append(L"f"));
  struct Hostile {
    const char* what;
    std::vector<uint8_t> bytes;
    SandboxResult outcome;
  };
  // Cases expecting SBOX_ERROR_INVALID_IPC find no handler for their tag and parameter types;
  // those expecting SBOX_ERROR_FAILED_IPC reach a handler that refuses them.
  std::vector<Hostile> cases = {
      {"tag 0", Packed(IpcTag::kUnused, {Uint32Arg(value)}), SBOX_ERROR_INVALID_IPC},
      {"tag 15", Packed(static_cast<IpcTag>(15), {Uint32Arg(value)}), SBOX_ERROR_INVALID_IPC},
      {"huge tag", Packed(static_cast<IpcTag>(0xFFFFFFFF), {Uint32Arg(value)}), SBOX_ERROR_INVALID_IPC},
      {"tag without rules", Packed(IpcTag::kNtOpenFile, {StringArg(name), Uint32Arg(value), Uint32Arg(value),
                                                         Uint32Arg(value), Uint32Arg(value)}),
       SBOX_ERROR_INVALID_IPC},
      {"rules-only tag", Packed(IpcTag::kGdiDllInitialize, {Uint32Arg(value)}), SBOX_ERROR_INVALID_IPC},
      {"wrong signature", Packed(IpcTag::kPing1, {PointerArg(pointer)}), SBOX_ERROR_INVALID_IPC},
      {"extra parameter", Packed(IpcTag::kPing1, {Uint32Arg(value), Uint32Arg(value)}), SBOX_ERROR_INVALID_IPC},
      {"handler refuses", Packed(IpcTag::kNtQueryAttributesFile, {StringArg(name), Uint32Arg(value), InOutArg({&pointer_copy_, 8})}),
       SBOX_ERROR_FAILED_IPC},
      {"null thread start", Packed(IpcTag::kCreateThread, {PointerArg(pointer), PointerArg(zero_), PointerArg(zero_),
                                                            Uint32Arg(value)}),
       SBOX_ERROR_FAILED_IPC},
  };
  // Each spoil starts from a good one-u32 kPing1 call, whose table has two entries: InfoOf(b, 1)
  // is the end entry holding the declared size.
  auto lying = [&](const char* what, auto spoil) {
    auto bytes = Packed(IpcTag::kPing1, {Uint32Arg(value)});
    spoil(bytes);
    cases.push_back({what, bytes, SBOX_ERROR_INVALID_IPC});
  };
  lying("count 0", [](auto& b) { reinterpret_cast<CallBufferHeader*>(b.data())->params_count = 0; });
  lying("count 10", [](auto& b) { reinterpret_cast<CallBufferHeader*>(b.data())->params_count = 10; });
  // Nine parameters over a table packed for one: the entries past the second overlap the parameter
  // bytes, and whatever they hold must be refused.
  lying("count 9 with one parameter", [](auto& b) { reinterpret_cast<CallBufferHeader*>(b.data())->params_count = 9; });
  lying("declared size past the channel", [](auto& b) { InfoOf(b, 1)->offset = 1032; });
  // 100 is below CallParamsStart(1) = 128, so the table and the parameters would overlap.
  lying("declared size below the table", [](auto& b) { InfoOf(b, 1)->offset = 100; });
  lying("offset outside the buffer", [](auto& b) { InfoOf(b, 0)->offset = 0x7FFFFFF0; });
  lying("u32 of size 8", [](auto& b) { InfoOf(b, 0)->size = 8; });
  lying("wrong type", [](auto& b) { InfoOf(b, 0)->type = 9; });
  auto unterminated = Packed(IpcTag::kNtQueryAttributesFile, {StringArg(name), Uint32Arg(value), InOutArg({buffer40_, 40})});
  InfoOf(unterminated, 0)->size = 2000;  // the string runs past everything that was sent
  cases.push_back({"string past the end", unterminated, SBOX_ERROR_INVALID_IPC});

  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.what);
    CallReturn answer{};
    EXPECT_EQ(SendRaw(c.bytes, &answer), c.outcome);
    // A refused call must not carry a handle back.
    EXPECT_EQ(answer.handle, 0u);
    // The broker keeps answering after each refusal.
    ExpectPingWorks();
  }
}

TEST_F(InProcessChannelTest, ChildFlippingBytesDuringTheCallNeverHurtsTheBroker) {
  IpcClient client(view_);
  SandboxResult error = SBOX_ALL_OK;
  uint8_t* buffer = client.Acquire(&error);
  ASSERT_TRUE(buffer);
  const uint32_t value = 21;
  const std::wstring name = NtPath(dir_.Append(L"f"));
  const CallArg args[] = {StringArg(name), Uint32Arg(value), InOutArg({buffer40_, 40})};
  std::vector<uint8_t> good(kIpcChannelSize);
  ASSERT_EQ(PackCall(good.data(), good.size(), IpcTag::kNtQueryAttributesFile, args, &Copy), SBOX_ALL_OK);

  std::atomic<bool> stop{false};
  // Flips the count, the declared size and the first parameter's size and offset between
  // sane and wild values, with no regard for what the broker is doing.
  std::thread flipper([&] {
    // Volatile, so each write and spin read really touches the shared bytes while the broker may
    // be reading them.
    auto* volatile_buffer = static_cast<volatile uint8_t*>(buffer);
    uint32_t round = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      ++round;
      // 96 is params_count, 108 and 112 the first entry's offset and size, and 144 the offset
      // field of the fourth entry, the end entry of this three-parameter call; (round / 4) % 4
      // picks which byte of the field changes.
      const size_t spots[] = {96, kCallParamInfoOffset + 4, kCallParamInfoOffset + 8, kCallParamInfoOffset + 40};
      const size_t spot = spots[round % 4] + (round / 4) % 4;
      // Wild for a while, then sane again for as long.
      volatile_buffer[spot] = static_cast<uint8_t>(round * 37 + 1);
      for (int spin = 0; spin < 200; ++spin) (void)volatile_buffer[spot];
      volatile_buffer[spot] = good[spot];
      for (int spin = 0; spin < 200; ++spin) (void)volatile_buffer[spot];
    }
  });
  int counts[16] = {};
  for (int i = 0; i < 3000; ++i) {
    // The good bytes are restored before each call, so only flips in flight spoil it.
    std::memcpy(buffer, good.data(), good.size());
    CallReturn answer{};
    const SandboxResult result = client.Call(buffer, &answer);
    // A flip can make the decode fail or the handler refuse, but every call must still get one of
    // these three answers.
    ASSERT_TRUE(result == SBOX_ALL_OK || result == SBOX_ERROR_INVALID_IPC || result == SBOX_ERROR_FAILED_IPC) << result;
    ++counts[result];
    // ServeChannel leaves the state at ack and Call does not change it, so it is set back to busy
    // for the broker's next busy-to-ack exchange; the control at view + 16 is channel 0, the one
    // Acquire took.
    std::atomic_ref<uint32_t>(reinterpret_cast<ChannelControl*>(static_cast<uint8_t*>(view_) + 16)->state)
        .store(kBusyChannel);
  }
  stop = true;
  flipper.join();
  client.Free(buffer);
  // Both kinds of answer came: the flips did reach the broker's reading.
  EXPECT_GT(counts[SBOX_ALL_OK], 0);
  EXPECT_GT(counts[SBOX_ERROR_INVALID_IPC], 0);
  RecordProperty("answered", counts[SBOX_ALL_OK]);
  RecordProperty("undecodable", counts[SBOX_ERROR_INVALID_IPC]);
  RecordProperty("refused", counts[SBOX_ERROR_FAILED_IPC]);
  ExpectPingWorks();
}

TEST_F(InProcessChannelTest, ManyThreadsShareTheSevenChannels) {
  // Twelve threads on seven channels, so Acquire finds every channel taken and has to retry.
  constexpr int kThreads = 12;
  constexpr int kCalls = 150;
  std::atomic<int> wrong{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kCalls; ++i) {
        const uint32_t value = t * 1000 + i;
        CallReturn answer{};
        // Each answer must carry twice this thread's own value, so an answer to another thread's
        // call counts as wrong.
        if (CallBroker(IpcTag::kPing1, {Uint32Arg(value)}, &answer) != SBOX_ALL_OK || answer.extended[1] != 2 * value)
          wrong.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  const auto* channels = reinterpret_cast<const ChannelControl*>(static_cast<uint8_t*>(view_) + 16);
  // Every channel is free again, as each CallBroker returned its channel.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(channels[i].state, kFreeChannel) << i;
}

TEST_F(InProcessChannelTest, FileCallsFollowThePolicy) {
  const std::wstring inside = NtPath(dir_.Append(L"made.txt"));
  const uint32_t attributes = OBJ_CASE_INSENSITIVE, access = GENERIC_WRITE | SYNCHRONIZE, none = 0,
                 share = FILE_SHARE_READ, create = 2 /* FILE_CREATE */,
                 options = 0x20 /* FILE_SYNCHRONOUS_IO_NONALERT */ | 0x40 /* FILE_NON_DIRECTORY_FILE */;
  CallReturn answer{};
  // The returned handle is valid in this process, which plays the child here.
  ASSERT_EQ(CallBroker(IpcTag::kNtCreateFile, {StringArg(inside), Uint32Arg(attributes), Uint32Arg(access),
                                               Uint32Arg(none), Uint32Arg(share), Uint32Arg(create), Uint32Arg(options)},
                       &answer),
            SBOX_ALL_OK);
  ASSERT_EQ(answer.status, 0u);
  ASSERT_NE(answer.handle, 0u);
  {
    base::win::ScopedHandle file(reinterpret_cast<HANDLE>(answer.handle));
    DWORD written = 0;
    EXPECT_TRUE(::WriteFile(file.get(), "brokered", 8, &written, nullptr));
  }
  EXPECT_EQ(testing_support::ReadFileToString(dir_.Append(L"made.txt")), "brokered");

  struct Refused {
    const char* what;
    std::wstring name;
    uint32_t options;
  };
  const std::wstring outside_dir = dir_.path() + L"x";
  // Each of these still gets SBOX_ALL_OK: the handler answers, with the status access denied and
  // no handle, rather than failing the call.
  const std::vector<Refused> refused = {
      {"outside the folder", NtPath(outside_dir + L"\\f.txt"), options},
      {"open by file id", NtPath(dir_.Append(L"g.txt")), options | 0x2000},
      {"options in the top byte", NtPath(dir_.Append(L"g.txt")), options | 0x01000000},
      {"embedded null", NtPath(dir_.Append(L"g.txt")) + std::wstring(1, L'\0') + L"x", options},
      {"parent folder through dots", NtPath(dir_.path() + L"\\..\\escape.txt"), options},
      {"a dot component", NtPath(dir_.path() + L"\\.\\g.txt"), options},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    answer = {};
    ASSERT_EQ(CallBroker(IpcTag::kNtCreateFile, {StringArg(r.name), Uint32Arg(attributes), Uint32Arg(access),
                                                 Uint32Arg(none), Uint32Arg(share), Uint32Arg(create),
                                                 Uint32Arg(r.options)},
                         &answer),
              SBOX_ALL_OK);
    EXPECT_EQ(answer.status, kAccessDenied) << std::hex << answer.status;
    EXPECT_EQ(answer.handle, 0u);
  }

  alignas(8) uint8_t basic[40] = {};
  answer = {};
  // The 40-byte in/out buffer comes back filled, and the test takes its four bytes at 32 as the
  // file's attributes.
  ASSERT_EQ(CallBroker(IpcTag::kNtQueryAttributesFile, {StringArg(inside), Uint32Arg(attributes), InOutArg({basic, 40})},
                       &answer),
            SBOX_ALL_OK);
  EXPECT_EQ(answer.status, 0u);
  uint32_t file_attributes;
  std::memcpy(&file_attributes, basic + 32, 4);
  EXPECT_NE(file_attributes, 0u);
  EXPECT_EQ(file_attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
}

TEST_F(InProcessChannelTest, RenamesGoThroughTheChildsHandle) {
  const std::wstring from = dir_.Append(L"from.txt");
  ASSERT_TRUE(testing_support::WriteStringToFile(from, "r"));
  // The test opens the file itself; its handle goes as a pointer argument, and the rename is done
  // through it.
  base::win::ScopedHandle file(::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                             nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(file.is_valid());
  const std::wstring to = NtPath(dir_.Append(L"to.txt"));
  // 20 bytes ahead of the name: its byte length is written at 16 and the name itself at 20.
  std::vector<uint8_t> rename(20 + to.size() * 2);
  const uint32_t name_bytes = static_cast<uint32_t>(to.size() * 2);
  std::memcpy(rename.data() + 16, &name_bytes, 4);
  std::memcpy(rename.data() + 20, to.data(), name_bytes);
  uint8_t io[16] = {};
  const uint64_t handle = reinterpret_cast<uint64_t>(file.get());
  // The stated length must equal the buffer's size: one byte more is refused with
  // SBOX_ERROR_FAILED_IPC, and the exact length is served.
  const uint32_t length = static_cast<uint32_t>(rename.size()), rename_class = 10, bad_length = length + 1;
  CallReturn answer{};
  EXPECT_EQ(CallBroker(IpcTag::kNtSetInfoRename, {PointerArg(handle), InOutArg({io, 16}),
                                                  InOutArg({rename.data(), length}), Uint32Arg(bad_length),
                                                  Uint32Arg(rename_class)},
                       &answer),
            SBOX_ERROR_FAILED_IPC);
  ASSERT_EQ(CallBroker(IpcTag::kNtSetInfoRename, {PointerArg(handle), InOutArg({io, 16}),
                                                  InOutArg({rename.data(), length}), Uint32Arg(length),
                                                  Uint32Arg(rename_class)},
                       &answer),
            SBOX_ALL_OK);
  EXPECT_EQ(answer.status, 0u);
  // Closed before the check; afterwards the content is under the new name and the old one no
  // longer exists.
  file.Close();
  EXPECT_EQ(testing_support::ReadFileToString(dir_.Append(L"to.txt")), "r");
  EXPECT_EQ(::GetFileAttributesW(from.c_str()), INVALID_FILE_ATTRIBUTES);
}

// The start routine for the thread the broker creates in this process; it sets the event it is
// given.
DWORD WINAPI SetEventThread(void* event) { return ::SetEvent(event) ? 0 : 1; }

TEST_F(InProcessChannelTest, ThreadAndTokenCalls) {
  CallReturn answer{};
  const uint32_t access = THREAD_QUERY_LIMITED_INFORMATION, own_thread = ::GetCurrentThreadId();
  // This thread's own id, so the returned handle can be checked with GetThreadId.
  ASSERT_EQ(CallBroker(IpcTag::kNtOpenThread, {Uint32Arg(access), Uint32Arg(own_thread)}, &answer), SBOX_ALL_OK);
  ASSERT_EQ(answer.status, 0u);
  {
    base::win::ScopedHandle thread(reinterpret_cast<HANDLE>(answer.handle));
    EXPECT_EQ(::GetThreadId(thread.get()), own_thread);
  }

  // -1 is the pseudo handle of the calling process, which the broker serves; the other value is
  // denied with no handle.
  const uint64_t current_process = static_cast<uint64_t>(-1), other = 0x44;
  const uint32_t token_access = TOKEN_QUERY, no_attributes = 0;
  answer = {};
  ASSERT_EQ(CallBroker(IpcTag::kNtOpenProcessTokenEx,
                       {PointerArg(current_process), Uint32Arg(token_access), Uint32Arg(no_attributes)}, &answer),
            SBOX_ALL_OK);
  ASSERT_EQ(answer.status, 0u);
  base::win::ScopedHandle token(reinterpret_cast<HANDLE>(answer.handle));
  DWORD size = 0;
  TOKEN_TYPE type;
  EXPECT_TRUE(::GetTokenInformation(token.get(), TokenType, &type, sizeof(type), &size));
  answer = {};
  ASSERT_EQ(CallBroker(IpcTag::kNtOpenProcessTokenEx, {PointerArg(other), Uint32Arg(token_access), Uint32Arg(no_attributes)},
                       &answer),
            SBOX_ALL_OK);
  EXPECT_EQ(answer.status, kAccessDenied);
  EXPECT_EQ(answer.handle, 0u);

  base::win::ScopedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // The start address and parameter are this process's own, and the thread is created in this
  // process.
  const uint64_t stack = 0, start = reinterpret_cast<uint64_t>(&SetEventThread),
                 parameter = reinterpret_cast<uint64_t>(event.get());
  const uint32_t flags = 0;
  answer = {};
  ASSERT_EQ(CallBroker(IpcTag::kCreateThread, {PointerArg(stack), PointerArg(start), PointerArg(parameter), Uint32Arg(flags)},
                       &answer),
            SBOX_ALL_OK);
  ASSERT_EQ(answer.status, 0u);
  base::win::ScopedHandle thread(reinterpret_cast<HANDLE>(answer.handle));
  // The new thread's id comes beside its handle: the child's interceptor reaches nothing of
  // kernel32 to ask it.
  ASSERT_EQ(answer.extended_count, 1u);
  EXPECT_EQ(answer.extended[0], ::GetThreadId(thread.get()));
  // The thread runs SetEventThread, so once it ends the event must be set.
  EXPECT_EQ(::WaitForSingleObject(thread.get(), 30000), WAIT_OBJECT_0);
  EXPECT_EQ(::WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
}


TEST(TwoProcessChannelTest, ChildCallsTheBrokerThroughTheSection) {
  testing_support::ScopedTempDir dir;
  testing_support::ChildProcess child;
  TestBroker broker(NtPath(dir.path()));
  TestBroker::Session* session = broker.NewSession();
  const std::wstring allowed = NtPath(dir.Append(L"child.txt"));
  const std::wstring denied = NtPath(dir.path() + L"-other\\child.txt");
  // The child gets its section handle, an allowed and a denied path and this thread's id; the test
  // checks only its exit code and the file it wrote into the allowed path.
  ASSERT_TRUE(broker.StartServedChild(session,
                               L"calls " + HandleText(session->section.get()) + L" \"" + allowed + L"\" \"" + denied +
                                   L"\" " + std::to_wstring(::GetCurrentThreadId()),
                               &child));
  EXPECT_EQ(child.Wait(), 0u);
  EXPECT_EQ(testing_support::ReadFileToString(dir.Append(L"child.txt")), "from the child");
}

TEST(TwoProcessChannelTest, ChildKilledMidCallLeavesTheBrokerServing) {
  testing_support::ScopedTempDir dir;
  testing_support::ChildProcess stalled, during, after;
  TestBroker broker(NtPath(dir.path()));

  TestBroker::Session* first = broker.NewSession();
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  // Inheritable, so the child started in stall mode can use it; the test waits on it before
  // starting the next child.
  base::win::ScopedHandle mid_call(::CreateEventW(&inherit, TRUE, FALSE, nullptr));
  ASSERT_TRUE(broker.StartServedChild(first,
                               L"stall " + HandleText(first->section.get()) + L" " + HandleText(mid_call.get()),
                               &stalled));
  ASSERT_EQ(::WaitForSingleObject(mid_call.get(), 60000), WAIT_OBJECT_0);

  TestBroker::Session* second = broker.NewSession();
  // A second child is served while the first is stalled.
  ASSERT_TRUE(broker.StartServedChild(second, L"ping " + HandleText(second->section.get()), &during));
  EXPECT_EQ(during.Wait(), 0u);

  stalled.Terminate();
  const auto* channels = reinterpret_cast<const ChannelControl*>(first->server_view + sizeof(IpcControl));
  // ServeChannel never writes free, so the killed child's channel stays busy.
  EXPECT_EQ(channels[0].state, kBusyChannel);  // taken and never given back

  TestBroker::Session* third = broker.NewSession();
  ASSERT_TRUE(broker.StartServedChild(third, L"ping " + HandleText(third->section.get()), &after));
  EXPECT_EQ(after.Wait(), 0u);
  first->server.reset();  // returns: no callback of the dead child's channels is left running
}

// This process is the child here; the test program is its broker, killed between two calls.
TEST(TwoProcessChannelTest, BrokerDeathEndsTheChildsCalls) {
  // This process plays the child; g_mapped_ipc_base is set by hand below, so MapSharedMemory
  // returns at its first check.
  FillNtEntryTable();
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  base::win::ScopedHandle section(
      ::CreateFileMappingW(INVALID_HANDLE_VALUE, &inherit, PAGE_READWRITE, 0, kIpcChannelAreaSize, nullptr));
  base::win::ScopedHandle ready(::CreateEventW(&inherit, TRUE, FALSE, nullptr));
  ASSERT_TRUE(section.is_valid() && ready.is_valid());
  testing_support::ChildProcess broker;
  testing_support::LaunchOptions options;
  options.inherit_handles = true;
  ASSERT_TRUE(broker.Start(ChildCommand(L"serve " + HandleText(section.get()) + L" " +
                                        std::to_wstring(::GetCurrentProcessId()) + L" " + HandleText(ready.get())),
                           options));
  // The view is mapped only after the broker process signals ready.
  ASSERT_EQ(::WaitForSingleObject(ready.get(), 60000), WAIT_OBJECT_0);
  void* view = ::MapViewOfFile(section.get(), FILE_MAP_ALL_ACCESS, 0, 0, kIpcChannelAreaSize);
  ASSERT_TRUE(view);
  g_mapped_ipc_base = view;
  const uint32_t value = 4;
  CallReturn answer{};
  EXPECT_EQ(CallBroker(IpcTag::kPing1, {Uint32Arg(value)}, &answer), SBOX_ALL_OK);
  EXPECT_EQ(answer.extended[1], 8u);

  broker.Terminate();
  // The call waits 1 s for pong, then finds the liveness mutex no longer held and fails, leaving
  // channel 0 abandoned and server_alive 0.
  EXPECT_EQ(CallBroker(IpcTag::kPing1, {Uint32Arg(value)}, &answer), SBOX_ERROR_CHANNEL_ERROR);
  const auto* control = static_cast<const IpcControl*>(view);
  const auto* channels = reinterpret_cast<const ChannelControl*>(control + 1);
  EXPECT_EQ(channels[0].state, kAbandonedChannel);
  EXPECT_EQ(control->server_alive, 0u);
  // Once the death is known, a call fails before anything is sent.
  EXPECT_EQ(CallBroker(IpcTag::kPing1, {Uint32Arg(value)}, &answer), SBOX_ERROR_CHANNEL_ERROR);
  // The second call took another free channel, which Call refused before signalling, so channel 0
  // is still the abandoned one.
  EXPECT_EQ(channels[0].state, kAbandonedChannel);
  g_mapped_ipc_base = nullptr;
  ::UnmapViewOfFile(view);
}

}  // namespace
}  // namespace sandbox

namespace sandbox {
namespace {

// A server for this process as its child, whose file opens are held; the child's first call, an
// open, is in service on channel 0 once SetUp is done.
class HeldCallTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(config_.PermitFileAccess(FileSemantics::kAllowAny, (dir_.path() + L"\\*").c_str()), SBOX_ALL_OK);
    ASSERT_TRUE(config_.Freeze());
    // The router is given the held file system, whose open blocks until Release and which
    // WaitEntered reports as reached.
    router_ = std::make_unique<CallRouter>(config_.policy_table(), nullptr, 0, &file_system_);
    section_.Set(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kIpcChannelAreaSize, nullptr));
    ASSERT_TRUE(section_.is_valid());
    // Two views of one section: the server works through one and the test, as child, through the
    // other, at different addresses as between processes.
    void* server_view = ::MapViewOfFile(section_.get(), FILE_MAP_ALL_ACCESS, 0, 0, kIpcChannelAreaSize);
    child_view_ = ::MapViewOfFile(section_.get(), FILE_MAP_ALL_ACCESS, 0, 0, kIpcChannelAreaSize);
    ASSERT_TRUE(server_view && child_view_);
    FillNtEntryTable();
    // The pseudo handle of this process as the child, so the events are duplicated into this same
    // process.
    server_ = std::make_unique<IpcServer>(::GetCurrentProcess(), ::GetCurrentProcessId(), &pool_, router_.get());
    ASSERT_TRUE(server_->Start(server_view, kIpcChannelAreaSize, kIpcChannelSize));

    client_ = std::make_unique<IpcClient>(child_view_);
    SandboxResult error = SBOX_ALL_OK;
    // The first free channel, channel 0, which the test re-pings.
    buffer_ = client_->Acquire(&error);
    ASSERT_TRUE(buffer_);
    name_ = L"\\??\\" + dir_.Append(L"f");
    const uint32_t attributes = OBJ_CASE_INSENSITIVE, access = GENERIC_READ, zero = 0;
    const CallArg args[] = {StringArg(name_), Uint32Arg(attributes), Uint32Arg(access), Uint32Arg(zero),
                            Uint32Arg(zero)};
    ASSERT_EQ(PackCall(buffer_, kIpcChannelSize, IpcTag::kNtOpenFile, args, &Copy), SBOX_ALL_OK);
    // Call blocks on its own thread until the held open is let go.
    caller_ = std::thread([this] { result_ = client_->Call(buffer_, &answer_); });
    ASSERT_TRUE(file_system_.WaitEntered(30000));
  }
  void TearDown() override {
    // The held open is released and the caller joined before the server goes, since the server's
    // destructor waits for the callback still serving it.
    file_system_.Release();
    if (caller_.joinable()) caller_.join();
    server_.reset();
    if (child_view_) ::UnmapViewOfFile(child_view_);
  }

  testing_support::ScopedTempDir dir_;
  PolicyConfig config_;
  HeldFileSystem file_system_;
  std::unique_ptr<CallRouter> router_;
  WaitPool pool_;
  base::win::ScopedHandle section_;
  void* child_view_ = nullptr;
  std::unique_ptr<IpcServer> server_;
  std::unique_ptr<IpcClient> client_;
  uint8_t* buffer_ = nullptr;
  std::wstring name_;
  std::thread caller_;
  CallReturn answer_{};
  SandboxResult result_ = SBOX_ERROR_GENERIC;
};

// The child sets its channel back to busy and pings again while its call is still being served:
// the broker keeps at most one call in service per channel, whatever the shared state says.
TEST_F(HeldCallTest, AChannelServesOneCallAtATimeWhateverTheChildWrites) {
  auto* control = reinterpret_cast<ChannelControl*>(static_cast<uint8_t*>(child_view_) + sizeof(IpcControl));
  for (int round = 0; round < 3; ++round) {
    // Writes busy and pings as a child could; ServeChannel returns at once on the in_service flag.
    std::atomic_ref<uint32_t>(control->state).store(kBusyChannel);
    ASSERT_TRUE(::SetEvent(reinterpret_cast<HANDLE>(control->ping_event)));
    // Nothing can signal that a ping was ignored: a second call would have reached the file
    // system well within this.
    EXPECT_FALSE(file_system_.WaitEntered(1000)) << "round " << round;
  }
  file_system_.Release();
  caller_.join();
  EXPECT_EQ(result_, SBOX_ALL_OK);
  EXPECT_EQ(answer_.status, 0xC0000034u);
  client_->Free(buffer_);
  server_.reset();  // waits for every callback
  // Only the first call reached the file system, across three extra pings.
  EXPECT_EQ(file_system_.entered.load(), 1);
}

// A server whose call is held in service goes on the thread pool: the thread that lets it go
// never waits, and the release finishes once the call does.
TEST_F(HeldCallTest, AServerWithACallInServiceIsReleasedWithoutWaiting) {
  DeferredRelease releases;
  // The release must not block this thread, although the server's destructor waits for the held
  // call.
  releases.Release(std::move(server_));
  // Not idle within 200 ms while the call is held; once the call is released, the deferred
  // destructor can finish.
  EXPECT_FALSE(releases.WaitIdle(200));
  file_system_.Release();
  EXPECT_TRUE(releases.WaitIdle(30000));
}

}  // namespace
}  // namespace sandbox
