// Broker and sandboxed child in one program, the way the sandbox runs them: the broker starts
// this same program suspended, shares the channel section, writes the child's globals at its own
// addresses, patches the child's file system-call stubs and lets it run.
//
//   sandbox_intercept_test_program broker forced|direct FOLDER
//
// "forced" sets the test setting that makes the child's file interceptors treat their first try
// as refused (under Wine a restricted token refuses no file), so allowed calls reach the broker;
// "direct" leaves it off, and the system's own answer stands. The child may open anything under
// FOLDER through the broker. Exits with the child's code: 0 when every check held, otherwise
// the number of the first failing check.

#include <windows.h>
#include <winternl.h>

#include <cstdio>
#include <string>

#include "base/win/get_proc_address.h"
#include "sandbox/win/src/interception.h"
#include "sandbox/win/src/interceptors.h"
#include "sandbox/win/src/ipc_client.h"
#include "sandbox/win/tests/child_checks.h"
#include "sandbox/win/src/ipc_layout.h"
#include "sandbox/win/src/nt_entry_table.h"
#include "sandbox/win/src/policy_rules.h"
#include "sandbox/win/src/sandbox.h"
#include "sandbox/win/tests/test_broker.h"
#include "testing/test_process.h"

namespace {

using namespace sandbox;

template <typename T>
bool WriteValue(HANDLE child, T* global, T value) {
  SIZE_T written = 0;
  return ::WriteProcessMemory(child, global, &value, sizeof(value), &written) && written == sizeof(value);
}

// Replaces the test library's export in the child; the original answers 1.
int InterceptedAnswer() {
  auto original = reinterpret_cast<int (*)()>(g_hook_trampolines[kGdiDllInitializeId]);
  return original() + 41;
}

bool PrepareChild(TestBroker* broker, TestBroker::Session* session, bool forced, HANDLE child, DWORD child_id) {
  if (!broker->Serve(session, child, child_id)) return false;
  HANDLE section = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), session->section.get(), child, &section,
                         SECTION_MAP_READ | SECTION_MAP_WRITE | SECTION_QUERY, FALSE, 0))
    return false;
  if (!WriteValue(child, &g_shared_channel_section, section) ||
      !WriteValue(child, &g_shared_ipc_bytes, kIpcChannelAreaSize) ||
      !WriteValue(child, &g_shared_rules_bytes, kPolicyTableSize) ||
      !WriteValue(child, &g_shared_test_file_first_try_refused, forced ? 1u : 0u) ||
      WriteToChild(child, &g_nt_entry_points, sizeof(g_nt_entry_points)) != SBOX_ALL_OK)
    return false;
  // The interceptions the rules call for, then those every child gets.
  HookPlan plan(child);
  for (size_t tag = 1; tag < kMaxIpcTag; ++tag) {
    if (tag == 8 || tag == 9 || tag == 13) continue;  // served through the basic hooks
    if (!broker->router()->RegisterService(&plan, static_cast<IpcTag>(tag))) return false;
  }
  // A module the child must not load, and an export of another rewritten as it loads.
  return plan.AddBasicHooks(/*csrss_connected=*/true) && plan.AddUnload(L"sandbox_stub_forms.dll") &&
         plan.Add(L"sandbox_export_target.dll", "ExportedAnswer", HookKind::kExport,
                  reinterpret_cast<const void*>(&InterceptedAnswer), kGdiDllInitializeId) &&
         plan.Install() == SBOX_ALL_OK;
}

int Broker(bool forced, const std::wstring& folder) {
  FillNtEntryTable();
  TestBroker broker(NtPath(folder), /*with_open_rules=*/true, L"*\\sandbox_export_target.dll");
  TestBroker::Session* session = broker.NewSession();
  testing_support::ChildProcess child;
  testing_support::LaunchOptions options;
  options.stderr_path = folder + L"\\child-stderr.txt";
  options.before_resume = [&](HANDLE process, DWORD process_id) {
    return PrepareChild(&broker, session, forced, process, process_id);
  };
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (!child.Start(L"\"" + std::wstring(self) + L"\" target " + (forced ? L"forced" : L"direct") + L" \"" + folder +
                       L"\"",
                   options))
    return 90;
  const auto code = child.Wait(120000);
  std::fputs(testing_support::ReadFileToString(options.stderr_path).c_str(), stderr);
  ::DeleteFileW(options.stderr_path.c_str());
  return code ? static_cast<int>(*code) : 91;
}

// The tag of the last call sent (0: none yet). Calls made one at a time all take the first
// channel, and nothing else uses the others.
uint32_t LastSentTag() {
  const auto* base = static_cast<const uint8_t*>(g_mapped_ipc_base);
  const auto* channels = reinterpret_cast<const ChannelControl*>(base + sizeof(IpcControl));
  for (int i = 1; i < 7; ++i) {
    if (channels[i].ipc_tag) return 0xFFFFFFFF;
  }
  return channels[0].ipc_tag;
}

int Target(bool forced, const std::wstring& folder) {
  // Prepared before it ran: patched stubs, the trampolines, the channel.
  const auto* stub = reinterpret_cast<const uint8_t*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtCreateFile"));
  REQUIRE(stub[0] == 0x48 && stub[1] == 0xB8 && stub[10] == 0xFF && stub[11] == 0xE0);
  REQUIRE(g_hook_trampolines[kCreateFileId] != nullptr && g_hook_trampolines[kOpenFileId] != nullptr);
  REQUIRE(g_hook_trampolines[kQueryFullAttributesFileId] == nullptr);  // no rules for it
  REQUIRE(g_hook_trampolines[kOpenThreadId] != nullptr && g_hook_trampolines[kOpenProcessTokenExId] != nullptr);
  REQUIRE(IsSandboxedProcess());
  // Modules mapped after the process started: one refused, one with its export rewritten.
  // (Before the target's start, so that the forced setting leaves the loader's file calls alone.)
  REQUIRE(LoadLibraryW(testing_support::BinPath(L"sandbox_stub_forms.dll").c_str()) == nullptr);
  HMODULE answering = LoadLibraryW(testing_support::BinPath(L"sandbox_export_target.dll").c_str());
  REQUIRE(answering != nullptr);
  auto answer = base::win::GetProcAddressAs<int (*)()>(answering, "ExportedAnswer");
  REQUIRE(answer != nullptr && answer() == 42);
  REQUIRE(FreeLibrary(answering));

  HANDLE directory = CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  REQUIRE(directory != INVALID_HANDLE_VALUE);
  // Opened now: once started, the forced setting would send it to the broker, which refuses it.
  HANDLE image = CreateFileW(testing_support::BinPath(L"sandbox_export_target.dll").c_str(),
                             GENERIC_READ | GENERIC_EXECUTE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  REQUIRE(image != INVALID_HANDLE_VALUE);
  SandboxTarget::GetInstance()->set_state(1);
  REQUIRE(MapSharedMemory());
  REQUIRE(LastSentTag() == 0);  // the loader's own file calls before start stayed local

  if (forced) {
    // Refused, and the rules copy denies it: not sent (a name without \??\ or '~').
    const std::wstring outside_name = L"\\GLOBAL??\\" + folder + L"-outside.txt";
    UNICODE_STRING counted = {static_cast<USHORT>(outside_name.size() * 2),
                              static_cast<USHORT>(outside_name.size() * 2), const_cast<wchar_t*>(outside_name.c_str())};
    OBJECT_ATTRIBUTES object;
    InitializeObjectAttributes(&object, &counted, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK io = {};
    HANDLE file = nullptr;
    auto nt_create_file =
        base::win::GetProcAddressAs<NtCreateFileFunction>(::GetModuleHandleW(L"ntdll.dll"), "NtCreateFile");
    const NTSTATUS status = nt_create_file(&file, GENERIC_WRITE | SYNCHRONIZE, &object, &io, nullptr, 0, 0,
                                           2 /* FILE_CREATE */, 0x20 | 0x40, nullptr, 0);
    REQUIRE(status == static_cast<NTSTATUS>(0xC0000022) && file == nullptr);
  }
  REQUIRE(LastSentTag() == 0);

  // Allowed: through the broker when forced, by the system otherwise.
  const std::wstring allowed = folder + L"\\allowed.txt";
  HANDLE created = CreateFileW(allowed.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  REQUIRE(created != INVALID_HANDLE_VALUE);
  DWORD written = 0;
  REQUIRE(WriteFile(created, "intercepted", 11, &written, nullptr) && written == 11);
  REQUIRE(CloseHandle(created));
  REQUIRE(LastSentTag() == (forced ? 3u : 0u));
  REQUIRE(GetFileAttributesW(allowed.c_str()) != INVALID_FILE_ATTRIBUTES);
  REQUIRE(LastSentTag() == (forced ? 5u : 0u));

  // The basic hooks pass what the system allows straight through.
  HANDLE own_thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentThreadId());
  REQUIRE(own_thread != nullptr && GetThreadId(own_thread) == GetCurrentThreadId());
  CloseHandle(own_thread);
  HANDLE token = nullptr;
  REQUIRE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  CloseHandle(token);
  REQUIRE(LastSentTag() == (forced ? 5u : 0u));

  // A name relative to a directory handle reaches the broker as one full name.
  {
    static constexpr wchar_t kRelative[] = L"rooted.txt";
    UNICODE_STRING relative = {sizeof(kRelative) - 2, sizeof(kRelative) - 2, const_cast<wchar_t*>(kRelative)};
    OBJECT_ATTRIBUTES object;
    InitializeObjectAttributes(&object, &relative, OBJ_CASE_INSENSITIVE, directory, nullptr);
    IO_STATUS_BLOCK io = {};
    HANDLE file = nullptr;
    auto nt_create_file =
        base::win::GetProcAddressAs<NtCreateFileFunction>(::GetModuleHandleW(L"ntdll.dll"), "NtCreateFile");
    REQUIRE(nt_create_file(&file, GENERIC_WRITE | SYNCHRONIZE, &object, &io, nullptr, 0, 0, 2 /* FILE_CREATE */,
                           0x20 | 0x40, nullptr, 0) >= 0 &&
            file != nullptr);
    REQUIRE(CloseHandle(file));
    REQUIRE(LastSentTag() == (forced ? 3u : 0u));
    REQUIRE(GetFileAttributesW((folder + L"\\rooted.txt").c_str()) != INVALID_FILE_ATTRIBUTES);
  }
  CloseHandle(directory);

  // A rename goes through the broker with the child's own handle of the file.
  const std::wstring before = folder + L"\\before.txt", after = folder + L"\\after.txt";
  HANDLE renamed = CreateFileW(before.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  REQUIRE(renamed != INVALID_HANDLE_VALUE && CloseHandle(renamed));
  REQUIRE(MoveFileW(before.c_str(), after.c_str()));
  REQUIRE(LastSentTag() == (forced ? 7u : 0u));
  REQUIRE(GetFileAttributesW(before.c_str()) == INVALID_FILE_ATTRIBUTES);
  REQUIRE(GetFileAttributesW(after.c_str()) != INVALID_FILE_ATTRIBUTES);

  if (forced) {
    // A \??\ name is always sent; the broker refuses what its rules do not allow.
    const std::wstring denied = folder + L"-elsewhere.txt";
    HANDLE refused = CreateFileW(denied.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    REQUIRE(refused == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED);
    REQUIRE(GetFileAttributesW(denied.c_str()) == INVALID_FILE_ATTRIBUTES);
  }

  // An image section of a file the rules name is made by the broker, before the system is asked.
  HANDLE section = nullptr;
  auto nt_create_section =
      base::win::GetProcAddressAs<NtCreateSectionFunction>(::GetModuleHandleW(L"ntdll.dll"), "NtCreateSection");
  REQUIRE(nt_create_section(&section, SECTION_QUERY | SECTION_MAP_READ | SECTION_MAP_EXECUTE, nullptr, nullptr,
                            PAGE_EXECUTE, SEC_IMAGE, image) >= 0 &&
          section != nullptr);
  REQUIRE(LastSentTag() == 14u);
  // The broker's section carries its access (query and all three map rights), not the 0xD asked.
  PUBLIC_OBJECT_BASIC_INFORMATION basic = {};
  REQUIRE(g_nt_entry_points.NtQueryObject(section, ObjectBasicInformation, &basic, sizeof(basic), nullptr) >= 0 &&
          basic.GrantedAccess == 0xF);
  struct {
    void* base;
    ULONG attributes;
    LARGE_INTEGER size;
  } info = {};
  REQUIRE(g_nt_entry_points.NtQuerySection(section, 0, &info, sizeof(info), nullptr) >= 0 && (info.attributes & SEC_IMAGE));
  CloseHandle(section);
  CloseHandle(image);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) return 100;
  const std::wstring role = argv[1], mode = argv[2];
  if (mode != L"forced" && mode != L"direct") return 100;
  if (role == L"broker") return Broker(mode == L"forced", argv[3]);
  if (role == L"target") return Target(mode == L"forced", argv[3]);
  return 100;
}
