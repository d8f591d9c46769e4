// A child for the channel tests: it finds the section its broker shares with it on its command
// line and makes calls through it.
//
//   sandbox_ipc_test_child calls SECTION ALLOWED_NT_NAME DENIED_NT_NAME BROKER_THREAD_ID
//   sandbox_ipc_test_child ping SECTION
//   sandbox_ipc_test_child stall SECTION EVENT
//   sandbox_ipc_test_child serve SECTION CLIENT_PID READY_EVENT
//   sandbox_ipc_test_child bench SECTION PIPE NT_FILE_NAME ROUNDS
//
// In the last form the roles turn: this program is the broker and serves the process
// CLIENT_PID on the section until it is killed.
//
// Exits 0 when every check held, otherwise with the number of the first failing check.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/win/src/call_router.h"
#include "sandbox/win/src/ipc_client.h"
#include "sandbox/win/tests/child_checks.h"
#include "sandbox/win/src/ipc_server.h"
#include "sandbox/win/src/ipc_layout.h"
#include "sandbox/win/src/nt_entry_table.h"
#include "sandbox/win/src/policy_rules.h"
#include "sandbox/win/src/sandbox.h"

namespace {

using namespace sandbox;

constexpr uint32_t kAccessDenied = 0xC0000022;

HANDLE HandleArg(const wchar_t* text) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::wcstoull(text, nullptr, 10)));
}

bool Ping(uint32_t value) {
  CallReturn answer{};
  return CallBroker(IpcTag::kPing1, {Uint32Arg(value)}, &answer) == SBOX_ALL_OK && answer.extended_count == 2 &&
         answer.extended[1] == 2 * uint64_t{value};
}

CallReturn BrokeredCreate(const std::wstring& name, SandboxResult* result) {
  const uint32_t attributes = OBJ_CASE_INSENSITIVE, access = GENERIC_WRITE | SYNCHRONIZE, none = 0,
                 share = FILE_SHARE_READ, create = 2 /* FILE_CREATE */,
                 options = 0x20 /* FILE_SYNCHRONOUS_IO_NONALERT */ | 0x40 /* FILE_NON_DIRECTORY_FILE */;
  CallReturn answer{};
  *result = CallBroker(IpcTag::kNtCreateFile,
                       {StringArg(name), Uint32Arg(attributes), Uint32Arg(access), Uint32Arg(none), Uint32Arg(share),
                        Uint32Arg(create), Uint32Arg(options)},
                       &answer);
  return answer;
}

// A query whose bytes end exactly at the end of the 1024-byte buffer with `name_length`
// characters of name (412), or one past it.
SandboxResult QueryWithName(const std::wstring& folder, size_t name_length, CallReturn* answer) {
  std::wstring name = folder + L"\\";
  name.append(name_length - name.size(), L'n');
  const uint32_t attributes = OBJ_CASE_INSENSITIVE;
  alignas(8) uint8_t basic[40] = {};
  return CallBroker(IpcTag::kNtQueryAttributesFile, {StringArg(name), Uint32Arg(attributes), InOutArg({basic, 40})},
                    answer);
}

bool QueryRules(const std::wstring& name) {
  const wchar_t* text = name.c_str();
  const uint32_t access = GENERIC_WRITE, open_only = 0;
  ParamSet params;
  params.count = 3;
  params.entries[kFileName] = {ArgType::kWString, &text};
  params.entries[kFileAccess] = {ArgType::kUint32, &access};
  params.entries[kFileOpenOnly] = {ArgType::kUint32, &open_only};
  return QueryTable(IpcTag::kNtCreateFile, params);
}

int Calls(const std::wstring& allowed, const std::wstring& denied, DWORD broker_thread) {
  REQUIRE(MapSharedMemory());
  REQUIRE(g_mapped_rules_base != nullptr);
  REQUIRE(Ping(21));
  uint32_t value = 7;
  CallReturn answer{};
  REQUIRE(CallBroker(IpcTag::kPing2, {InOutArg({&value, 4})}, &answer) == SBOX_ALL_OK && value == 21);

  // The child's copy of the rules agrees with the broker's answer below.
  REQUIRE(QueryRules(allowed));
  REQUIRE(!QueryRules(denied));

  SandboxResult result;
  answer = BrokeredCreate(allowed, &result);
  REQUIRE(result == SBOX_ALL_OK && answer.status == 0 && answer.handle != 0);
  HANDLE file = reinterpret_cast<HANDLE>(answer.handle);
  DWORD written = 0;
  REQUIRE(WriteFile(file, "from the child", 14, &written, nullptr) && written == 14);
  REQUIRE(CloseHandle(file));
  answer = BrokeredCreate(denied, &result);
  REQUIRE(result == SBOX_ALL_OK && answer.status == kAccessDenied && answer.handle == 0);

  const std::wstring folder = allowed.substr(0, allowed.rfind(L'\\'));
  answer = {};
  REQUIRE(QueryWithName(folder, 412, &answer) == SBOX_ALL_OK && answer.status != kAccessDenied);
  REQUIRE(QueryWithName(folder, 413, &answer) == SBOX_ERROR_NO_SPACE);

  // The broker opens threads of this process only.
  const uint32_t access = THREAD_QUERY_LIMITED_INFORMATION, own = GetCurrentThreadId(),
                 foreign = static_cast<uint32_t>(broker_thread);
  answer = {};
  REQUIRE(CallBroker(IpcTag::kNtOpenThread, {Uint32Arg(access), Uint32Arg(own)}, &answer) == SBOX_ALL_OK &&
          answer.status == 0 && answer.handle != 0);
  REQUIRE(GetThreadId(reinterpret_cast<HANDLE>(answer.handle)) == own);
  CloseHandle(reinterpret_cast<HANDLE>(answer.handle));
  answer = {};
  REQUIRE(CallBroker(IpcTag::kNtOpenThread, {Uint32Arg(access), Uint32Arg(foreign)}, &answer) == SBOX_ALL_OK &&
          answer.status != 0 && answer.handle == 0);

  // More threads than channels, all calling at once.
  std::atomic<int> wrong{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < 12) std::this_thread::yield();
      for (uint32_t i = 0; i < 100; ++i) {
        if (!Ping(t * 1000 + i)) wrong.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  REQUIRE(wrong.load() == 0);
  return 0;
}

int Stall(HANDLE event) {
  REQUIRE(MapSharedMemory());
  IpcClient client(g_mapped_ipc_base);
  SandboxResult error = SBOX_ALL_OK;
  uint8_t* buffer = client.Acquire(&error);
  REQUIRE(buffer != nullptr);
  const uint32_t value = 1;
  const CallArg args[] = {Uint32Arg(value)};
  REQUIRE(PackCall(buffer, kIpcChannelSize, IpcTag::kPing1, args, g_nt_entry_points.memcpy) == SBOX_ALL_OK);
  REQUIRE(SetEvent(event));
  Sleep(INFINITE);
  return 0;
}

int Serve(HANDLE section, DWORD client_pid, HANDLE ready) {
  HANDLE client = OpenProcess(PROCESS_DUP_HANDLE | SYNCHRONIZE, FALSE, client_pid);
  REQUIRE(client != nullptr);
  void* view = MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, kIpcChannelAreaSize);
  REQUIRE(view != nullptr);
  CallRouter router(nullptr, nullptr);
  WaitPool pool;
  IpcServer server(client, client_pid, &pool, &router);
  REQUIRE(server.Start(view, kIpcChannelAreaSize, kIpcChannelSize));
  REQUIRE(SetEvent(ready));
  Sleep(INFINITE);
  return 0;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void Report(const char* what, const std::vector<double>& microseconds) {
  double sum = 0;
  for (double value : microseconds) sum += value;
  std::printf("%-28s n=%zu median=%.1f us mean=%.1f us\n", what, microseconds.size(), Median(microseconds),
              sum / static_cast<double>(microseconds.size()));
}

// Interleaved rounds of: a file opened through the broker, a request and reply over a named pipe
// to the same process, and a bare channel ping.
int Bench(const std::wstring& pipe_name, const std::wstring& file_name, int rounds) {
  REQUIRE(MapSharedMemory());
  HANDLE pipe = CreateFileW(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  REQUIRE(pipe != INVALID_HANDLE_VALUE);
  DWORD mode = PIPE_READMODE_MESSAGE;
  REQUIRE(SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr));

  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  auto elapsed = [&](const LARGE_INTEGER& start) {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart - start.QuadPart) * 1e6 / static_cast<double>(frequency.QuadPart);
  };
  const uint32_t attributes = OBJ_CASE_INSENSITIVE, access = FILE_READ_DATA | SYNCHRONIZE, share = FILE_SHARE_READ,
                 options = 0x20 /* FILE_SYNCHRONOUS_IO_NONALERT */;
  // A request of the size of the open call's bytes, and a reply of the size of its answer.
  std::vector<uint8_t> request(200 + file_name.size() * 2, 0x5A);
  uint8_t reply[1024];
  std::vector<double> brokered, direct, piped, pinged;
  UNICODE_STRING counted = {static_cast<USHORT>(file_name.size() * 2), static_cast<USHORT>(file_name.size() * 2),
                            const_cast<wchar_t*>(file_name.c_str())};
  OBJECT_ATTRIBUTES object;
  InitializeObjectAttributes(&object, &counted, attributes, nullptr, nullptr);
  for (int round = 0; round < rounds; ++round) {
    LARGE_INTEGER start;
    QueryPerformanceCounter(&start);
    CallReturn answer{};
    const SandboxResult result = CallBroker(
        IpcTag::kNtOpenFile,
        {StringArg(file_name), Uint32Arg(attributes), Uint32Arg(access), Uint32Arg(share), Uint32Arg(options)}, &answer);
    brokered.push_back(elapsed(start));
    REQUIRE(result == SBOX_ALL_OK && answer.status == 0 && answer.handle != 0);
    CloseHandle(reinterpret_cast<HANDLE>(answer.handle));

    // The same open made by this process itself: what brokering adds is the difference.
    QueryPerformanceCounter(&start);
    HANDLE own = nullptr;
    IO_STATUS_BLOCK io = {};
    const NTSTATUS opened =
        g_nt_entry_points.NtCreateFile(&own, access, &object, &io, nullptr, 0, share, FILE_OPEN, options, nullptr, 0);
    direct.push_back(elapsed(start));
    REQUIRE(opened >= 0 && own);
    CloseHandle(own);

    QueryPerformanceCounter(&start);
    DWORD read = 0;
    const BOOL transacted = TransactNamedPipe(pipe, request.data(), static_cast<DWORD>(request.size()), reply,
                                              sizeof(reply), &read, nullptr);
    piped.push_back(elapsed(start));
    REQUIRE(transacted && read == sizeof(CallReturn));

    QueryPerformanceCounter(&start);
    const bool pinged_ok = Ping(static_cast<uint32_t>(round));
    pinged.push_back(elapsed(start));
    REQUIRE(pinged_ok);
  }
  Report("brokered file open", brokered);
  Report("direct file open", direct);
  Report("named pipe request/reply", piped);
  Report("channel ping", pinged);
  std::printf("brokered open / pipe round trip (medians): %.2f\n", Median(brokered) / Median(piped));
  std::printf("brokering's own cost, brokered - direct open (medians): %.1f us\n", Median(brokered) - Median(direct));
  CloseHandle(pipe);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 100;
  const std::wstring mode = argv[1];
  FillNtEntryTable();
  g_shared_channel_section = HandleArg(argv[2]);
  g_shared_ipc_bytes = kIpcChannelAreaSize;
  g_shared_rules_bytes = kPolicyTableSize;
  if (mode == L"calls" && argc == 6) return Calls(argv[3], argv[4], std::wcstoul(argv[5], nullptr, 10));
  if (mode == L"ping") {
    REQUIRE(Ping(5));
    return 0;
  }
  if (mode == L"stall" && argc == 4) return Stall(HandleArg(argv[3]));
  if (mode == L"bench" && argc == 6) return Bench(argv[3], argv[4], std::max(1, _wtoi(argv[5])));
  if (mode == L"serve" && argc == 5) {
    g_shared_channel_section = nullptr;  // the broker's side
    return Serve(HandleArg(argv[2]), std::wcstoul(argv[3], nullptr, 10), HandleArg(argv[4]));
  }
  return 101;
}
