/*
 * Launches one sandboxed child and keeps its handles. Create optionally filters the environment,
 * starts the program suspended under the lockdown token and sets the initial token on the main
 * thread. It then gives the caller duplicated handles and requires the child's image to sit at the
 * broker's own base. Every failure after the process exists goes through one lambda that ends the
 * child, so a failed Create leaves HasProcess false. The destructor ends a child that is still
 * running, unless the record was adopted for tests.
 */
#include "sandbox/win/src/child_process.h"

#include <ntsecapi.h>
#include <winternl.h>

#include <vector>

#include "base/logging.h"
#include "base/win/get_proc_address.h"

namespace sandbox {

namespace {

using base::win::ScopedHandle;

// The only names a child keeps; FilterEnvironmentBlock matches them whole and case-sensitively.
constexpr std::wstring_view kAllowedVariables[] = {
    L"Path", L"SystemDrive", L"SystemRoot", L"TEMP", L"TMP", L"LOCALAPPDATA", L"OSTREL_SKORREL_PIPE_NAME",
};

bool Duplicate(HANDLE handle, HANDLE* copy) {
  // The copy has the same access and is not inheritable, so the caller can close it without
  // touching the record's own handle.
  return ::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), copy, 0, FALSE, DUPLICATE_SAME_ACCESS);
}

// Whether the main thread runs with a token it can act under; an identification or anonymous
// token would let the child start with no rights it can use, or none that were meant.
bool ThreadTokenUsable(HANDLE thread) {
  HANDLE token = nullptr;
  // A thread with no token fails here as well, so a missing token counts as unusable.
  if (!::OpenThreadToken(thread, TOKEN_QUERY, TRUE, &token)) {
    LOG(ERROR) << "OpenThreadToken: " << ::GetLastError();
    return false;
  }
  ScopedHandle owned(token);
  TOKEN_STATISTICS statistics = {};
  DWORD size = 0;
  if (!::GetTokenInformation(token, TokenStatistics, &statistics, sizeof(statistics), &size)) {
    LOG(ERROR) << "GetTokenInformation(TokenStatistics): " << ::GetLastError();
    return false;
  }
  // A primary token passes. An impersonation token passes only at SecurityImpersonation or above,
  // so a duplicate made at SecurityIdentification is refused.
  return statistics.TokenType != TokenImpersonation || statistics.ImpersonationLevel >= SecurityImpersonation;
}

using NtQueryInformationProcessFunction = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, void*, ULONG, ULONG*);

// The child's image base from its process environment block, checked for the image's "MZ".
DWORD ReadImageBase(HANDLE process, uintptr_t* base) {
  // The function-local static resolves the export once per process; CHECK stops the broker if
  // ntdll lacks it.
  static const auto query = base::win::GetProcAddressAs<NtQueryInformationProcessFunction>(
      ::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess");
  CHECK(query);
  PROCESS_BASIC_INFORMATION basic = {};
  const NTSTATUS status = query(process, ProcessBasicInformation, &basic, sizeof(basic), nullptr);
  if (status < 0) {
    LOG(ERROR) << "NtQueryInformationProcess: 0x" << std::hex << static_cast<uint32_t>(status);
    // The NTSTATUS is converted, so every failure of this helper reports a Win32 code.
    return ::LsaNtStatusToWinError(status);
  }
  constexpr size_t kImageBaseOffset = 0x10;
  uintptr_t image_base = 0;
  uint8_t magic[2] = {};
  // Two reads: the base pointer at kImageBaseOffset in the child's PEB, then two bytes at that
  // base. If either fails, the result is GetLastError.
  if (!::ReadProcessMemory(process, reinterpret_cast<uint8_t*>(basic.PebBaseAddress) + kImageBaseOffset, &image_base,
                           sizeof(image_base), nullptr) ||
      !::ReadProcessMemory(process, reinterpret_cast<void*>(image_base), magic, sizeof(magic), nullptr)) {
    const DWORD error = ::GetLastError();
    LOG(ERROR) << "ReadProcessMemory: " << error;
    return error;
  }
  if (magic[0] != 'M' || magic[1] != 'Z') {
    LOG(ERROR) << "no image at the child's base";
    return ERROR_BAD_EXE_FORMAT;
  }
  *base = image_base;
  return ERROR_SUCCESS;
}

}  // namespace

// Splits at each null or at the view's end, stops at the first empty entry, and skips entries with
// no '=' or a leading '='. For example, "Path=a\0=C:=b\0FOO=1\0TMP=t\0\0" becomes
// "Path=a\0TMP=t\0\0". "TMP==x" has the name "TMP" and is kept whole. A final null is always
// appended, so a block with nothing allowed yields one null character.
std::wstring FilterEnvironmentBlock(std::wstring_view block) {
  std::wstring result;
  size_t position = 0;
  while (position < block.size()) {
    size_t end = block.find(L'\0', position);
    // For a block cut short without terminators, the last entry ends at the view's end and
    // position then passes size, which ends the loop.
    if (end == std::wstring_view::npos) end = block.size();
    const std::wstring_view entry = block.substr(position, end - position);
    if (entry.empty()) break;
    position = end + 1;
    const size_t equals = entry.find(L'=');
    // Only the first '=' divides the name from the value.
    if (equals == 0 || equals == std::wstring_view::npos) continue;
    const std::wstring_view name = entry.substr(0, equals);
    for (std::wstring_view allowed : kAllowedVariables) {
      if (name == allowed) {
        result.append(entry);
        result.push_back(L'\0');
        break;
      }
    }
  }
  result.push_back(L'\0');
  return result;
}

ChildProcess::ChildProcess(ScopedHandle lockdown_token, ScopedHandle initial_token, WaitPool* wait_pool)
    : lockdown_token_(std::move(lockdown_token)), initial_token_(std::move(initial_token)), wait_pool_(wait_pool) {}

std::unique_ptr<ChildProcess> ChildProcess::AdoptForTesting(ScopedHandle process, DWORD process_id,
                                                           WaitPool* wait_pool) {
  auto child = std::make_unique<ChildProcess>(ScopedHandle(), ScopedHandle(), wait_pool);
  child->process_ = std::move(process);
  child->process_id_ = process_id;
  // Tests adopt their own process, so the destructor must not terminate it.
  child->ends_process_ = false;
  return child;
}

ChildProcess::~ChildProcess() {
  // HasProcess also counts a bare ID, so the handle is checked again before waiting or
  // terminating.
  if (HasProcess() && ends_process_) {
    if (process_.is_valid()) {
      ::WaitForSingleObject(process_.get(), 50);
      ::TerminateProcess(process_.get(), 1);
    }
  }
  // Runs before member destruction closes the process handle.
  ipc_server_.reset();
}

void ChildProcess::TerminateAndForget() {
  // Exit code 0 here, against the destructor's 1. Clearing all four fields makes HasProcess false,
  // so the record can Create again.
  if (process_.is_valid()) ::TerminateProcess(process_.get(), 0);
  thread_.Close();
  process_.Close();
  process_id_ = 0;
  thread_id_ = 0;
}

SandboxResult ChildProcess::Create(const std::wstring& exe_path, const std::wstring& command_line,
                                   std::unique_ptr<LaunchAttributes> attributes, PROCESS_INFORMATION* target_info,
                                   DWORD* win32_error) {
  CHECK(attributes);
  // One child per record: calling Create while a process is still held stops the broker.
  CHECK(!HasProcess());
  *target_info = {};
  *win32_error = ERROR_SUCCESS;
  exe_name_ = exe_path;
  // CreateProcessAsUserW needs a writable command line, hence the copy.
  std::wstring command = command_line;

  std::wstring environment;
  if (attributes->filter_environment) {
    wchar_t* block = ::GetEnvironmentStringsW();
    if (!block) {
      *win32_error = ::GetLastError();
      LOG(ERROR) << "GetEnvironmentStringsW: " << *win32_error;
      return SBOX_ERROR_CANNOT_READ_ENVIRONMENT;
    }
    // Finds the double null that ends the block. For "A=1\0\0" the loop stops at index 3, and the
    // view covers 5 characters, both terminators included.
    size_t length = 0;
    while (block[length] || block[length + 1]) ++length;
    environment = FilterEnvironmentBlock(std::wstring_view(block, length + 2));
    ::FreeEnvironmentStringsW(block);
  }

  STARTUPINFOEXW& startup = attributes->startup_info;
  if (!attributes->desktop_name.empty()) startup.StartupInfo.lpDesktop = attributes->desktop_name.data();
  // Suspended, so the child runs no code before its thread token is set and its base is checked.
  DWORD flags = CREATE_SUSPENDED | DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT;
  if (attributes->has_attribute_list()) flags |= EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION created = {};
  // An empty string means filtering was off, and the child inherits the broker's environment. A
  // filtered block always has at least its final null.
  if (!::CreateProcessAsUserW(lockdown_token_.get(), exe_path.c_str(), command.data(), nullptr, nullptr,
                              attributes->inherit_handles, flags, environment.empty() ? nullptr : environment.data(),
                              nullptr, &startup.StartupInfo, &created)) {
    *win32_error = ::GetLastError();
    LOG(ERROR) << "CreateProcessAsUserW: " << *win32_error;
    return SBOX_ERROR_CREATE_PROCESS;
  }
  // The attribute list is needed only for the creation call; `startup` must not be used after
  // this.
  attributes.reset();
  process_.Set(created.hProcess);
  thread_.Set(created.hThread);
  process_id_ = created.dwProcessId;
  thread_id_ = created.dwThreadId;

  // Closes any duplicates already handed out, zeroes target_info and terminates the child, so
  // every failure from here on leaves HasProcess false.
  auto fail = [&](SandboxResult result, DWORD error) {
    *win32_error = error;
    if (target_info->hProcess) base::win::CloseHandleChecked(target_info->hProcess);
    if (target_info->hThread) base::win::CloseHandleChecked(target_info->hThread);
    *target_info = {};
    TerminateAndForget();
    return result;
  };

  HANDLE thread = thread_.get();
  // SetThreadToken takes a pointer to a handle, so a local copy is passed.
  if (!::SetThreadToken(&thread, initial_token_.get())) {
    const DWORD error = ::GetLastError();
    LOG(ERROR) << "SetThreadToken: " << error;
    return fail(SBOX_ERROR_SET_THREAD_TOKEN, error);
  }
  // SetThreadToken can succeed with a token too weak to act under; this check turns that case into
  // ERROR_BAD_IMPERSONATION_LEVEL.
  if (!ThreadTokenUsable(thread_.get())) return fail(SBOX_ERROR_SET_THREAD_TOKEN, ERROR_BAD_IMPERSONATION_LEVEL);

  if (!Duplicate(process_.get(), &target_info->hProcess) || !Duplicate(thread_.get(), &target_info->hThread)) {
    const DWORD error = ::GetLastError();
    LOG(ERROR) << "DuplicateHandle: " << error;
    return fail(SBOX_ERROR_DUPLICATE_TARGET_INFO, error);
  }
  target_info->dwProcessId = process_id_;
  target_info->dwThreadId = thread_id_;

  uintptr_t image_base = 0;
  const DWORD error = ReadImageBase(process_.get(), &image_base);
  if (error != ERROR_SUCCESS) return fail(SBOX_ERROR_CANNOT_FIND_BASE_ADDRESS, error);
  // The broker writes into the child at its own addresses; that only holds at the same base.
  if (image_base != reinterpret_cast<uintptr_t>(::GetModuleHandleW(nullptr))) {
    LOG(ERROR) << "child image at 0x" << std::hex << image_base << ", broker's at 0x"
               << reinterpret_cast<uintptr_t>(::GetModuleHandleW(nullptr));
    // A base mismatch is not a Win32 failure, so win32_error stays ERROR_SUCCESS and only the
    // result gives the cause.
    return fail(SBOX_ERROR_INVALID_TARGET_BASE_ADDRESS, ERROR_SUCCESS);
  }
  image_base_ = image_base;
  return SBOX_ALL_OK;
}

}  // namespace sandbox
