/*
 * Helpers for tests that start programs from the build directory. ChildProcess starts a command
 * suspended and places it in a kill-on-close job. It can redirect output to files and lets
 * before_resume prepare the child before resuming it. RunToExit wraps Start and Wait for one-shot
 * runs, and CreateTestProcess retries CreateProcessW under Wine.
 */
#include "testing/test_process.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "base/strings/utf.h"

namespace testing_support {

std::wstring BinDirectory() {
  wchar_t path[MAX_PATH * 2];
  const DWORD n = ::GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
  std::wstring dir(path, n);
  // Drops everything from the last backslash of the executable's path, so C:\out\tests.exe gives
  // C:\out.
  return dir.substr(0, dir.rfind(L'\\'));
}

std::wstring BinPath(const std::wstring& name) { return BinDirectory() + L"\\" + name; }

namespace {

// The inherited environment with `overrides` applied, as a double-NUL-terminated block.
std::wstring BuildEnvironment(const std::vector<std::wstring>& overrides) {
  // Keys are upper-cased names so overrides match whatever the case, while each value keeps the
  // original NAME=value text; the map also emits entries sorted by upper-cased name.
  std::map<std::wstring, std::wstring> vars;
  auto upper = [](std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(towupper(c));
    return s;
  };
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
    std::wstring entry(p);
    // Searching for '=' from index 1 skips a leading '=', so an entry like =C:=C:\dir keeps =C: as
    // its name.
    const size_t eq = entry.find(L'=', 1);
    if (eq == std::wstring::npos) continue;
    vars[upper(entry.substr(0, eq))] = entry;
  }
  ::FreeEnvironmentStringsW(block);
  // Overrides apply in order, so a later one for the same name wins.
  for (const std::wstring& entry : overrides) {
    const size_t eq = entry.find(L'=', 1);
    if (eq == std::wstring::npos) continue;
    if (eq + 1 == entry.size()) {
      vars.erase(upper(entry.substr(0, eq)));  // "NAME=" removes the variable.
    } else {
      vars[upper(entry.substr(0, eq))] = entry;
    }
  }
  std::wstring result;
  for (const auto& [key, entry] : vars) {
    result += entry;
    result.push_back(L'\0');
  }
  result.push_back(L'\0');
  return result;
}

}  // namespace

BOOL CreateTestProcess(const std::wstring& command_line, BOOL inherit_handles, DWORD creation_flags,
                       void* environment, const wchar_t* current_directory, STARTUPINFOW* startup,
                       PROCESS_INFORMATION* info) {
  // Retries only ERROR_INTERNAL_ERROR, only under Wine and for at most three attempts; the command
  // line is copied each time because CreateProcessW takes a writable buffer.
  for (int attempt = 0;; ++attempt) {
    std::wstring mutable_command_line = command_line;
    if (::CreateProcessW(nullptr, mutable_command_line.data(), nullptr, nullptr, inherit_handles, creation_flags,
                         environment, current_directory, startup, info)) {
      return TRUE;
    }
    const DWORD error = ::GetLastError();
    // The saved error is set again so that the calls made by RunningUnderWine cannot replace it
    // for the caller.
    if (error != ERROR_INTERNAL_ERROR || attempt == 2 || !RunningUnderWine()) {
      ::SetLastError(error);
      return FALSE;
    }
  }
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Reset closes this object's own job first, ending its process, before taking the other's
    // handles; the other is left empty so its destructor closes nothing.
    Reset();
    job_ = std::exchange(other.job_, nullptr);
    process_ = std::exchange(other.process_, nullptr);
    pid_ = std::exchange(other.pid_, 0);
  }
  return *this;
}

ChildProcess::~ChildProcess() { Reset(); }

void ChildProcess::Reset() {
  if (process_) ::CloseHandle(process_);
  // Closing the last handle of a kill-on-close job ends whatever is still in it.
  if (job_) ::CloseHandle(job_);
  job_ = process_ = nullptr;
  pid_ = 0;
}

bool ChildProcess::Start(const std::wstring& command_line, const LaunchOptions& options) {
  Reset();
  job_ = ::CreateJobObjectW(nullptr, nullptr);
  if (!job_) {
    ADD_FAILURE() << "CreateJobObjectW failed: " << ::GetLastError();
    return false;
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof(limits));

  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  std::wstring title = options.shortcut_title;
  if (!title.empty()) {
    startup.dwFlags |= STARTF_TITLEISLINKNAME;
    startup.lpTitle = title.data();
  }
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  // Output files are opened inheritable and truncated; a path that cannot be opened gives null, so
  // that stream keeps the parent's handle.
  auto open_output = [&](const std::wstring& path) -> HANDLE {
    if (path.empty()) return nullptr;
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return file == INVALID_HANDLE_VALUE ? nullptr : file;
  };
  HANDLE stdout_file = open_output(options.stdout_path);
  HANDLE stderr_file = open_output(options.stderr_path);
  const bool redirected = stdout_file || stderr_file;
  if (redirected) {
    startup.dwFlags |= STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = stdout_file ? stdout_file : ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = stderr_file ? stderr_file : ::GetStdHandle(STD_ERROR_HANDLE);
  }
  std::wstring environment = BuildEnvironment(options.environment);
  PROCESS_INFORMATION info = {};
  // Handles are inherited whenever a file was redirected, since the child needs the file handles;
  // otherwise options.inherit_handles decides.
  const BOOL created = CreateTestProcess(
      command_line, redirected || options.inherit_handles, CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT,
      environment.data(), options.current_directory.empty() ? nullptr : options.current_directory.c_str(), &startup,
      &info);
  const DWORD error = ::GetLastError();
  // The parent's copies of the output files are closed at once; the child keeps its inherited
  // copies.
  if (stdout_file) ::CloseHandle(stdout_file);
  if (stderr_file) ::CloseHandle(stderr_file);
  if (!created) {
    ADD_FAILURE() << "CreateProcessW failed (" << error << "): " << base::WideToUTF8(command_line);
    return false;
  }
  // Suspended until it is in the job, so nothing it starts can escape.
  if (!::AssignProcessToJobObject(job_, info.hProcess)) {
    ADD_FAILURE() << "AssignProcessToJobObject failed: " << ::GetLastError();
    ::TerminateProcess(info.hProcess, 1);
  }
  // before_resume sees the suspended child's handle and id. Returning false kills the child, waits
  // up to 10 seconds and closes both handles, leaving only the job held.
  if (options.before_resume && !options.before_resume(info.hProcess, info.dwProcessId)) {
    ADD_FAILURE() << "preparing the suspended child failed";
    ::TerminateProcess(info.hProcess, 1);
    ::WaitForSingleObject(info.hProcess, 10000);
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    return false;
  }
  ::ResumeThread(info.hThread);
  ::CloseHandle(info.hThread);
  process_ = info.hProcess;
  pid_ = info.dwProcessId;
  return true;
}

std::optional<DWORD> ChildProcess::Wait(DWORD timeout_ms) {
  // Gives nullopt when nothing was started or the process has not ended within timeout_ms;
  // otherwise it gives the exit code.
  if (!process_ || ::WaitForSingleObject(process_, timeout_ms) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  ::GetExitCodeProcess(process_, &code);
  return code;
}

void ChildProcess::Terminate() {
  // Ending the whole job also ends whatever the child started; it then waits up to 10 seconds for
  // the child itself.
  if (job_) ::TerminateJobObject(job_, 1);
  if (process_) ::WaitForSingleObject(process_, 10000);
}

DWORD RunToExit(const std::wstring& command_line, const LaunchOptions& options, DWORD timeout_ms) {
  ChildProcess child;
  // ~0u (0xFFFFFFFF) marks a failure to start or to end in time; the ChildProcess destructor then
  // closes the job, ending a child that is still running.
  if (!child.Start(command_line, options)) return ~0u;
  const std::optional<DWORD> code = child.Wait(timeout_ms);
  if (!code) ADD_FAILURE() << "process did not end in time: " << base::WideToUTF8(command_line);
  return code.value_or(~0u);
}

std::wstring CopyProgramTo(const std::wstring& name, const std::wstring& directory) {
  const std::wstring target = directory + L"\\" + name;
  // FALSE lets the copy overwrite an existing target; the target path is returned even when the
  // copy failed.
  if (!::CopyFileW(BinPath(name).c_str(), target.c_str(), FALSE)) {
    ADD_FAILURE() << "cannot copy " << base::WideToUTF8(name) << ": " << ::GetLastError();
  }
  return target;
}

std::string ReadFileToString(const std::wstring& path) {
  // Opens with every share mode so a file another process still holds open can be read; a file
  // that cannot be opened reads as empty.
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string contents;
  char buffer[65536];
  DWORD read = 0;
  while (::ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read > 0) contents.append(buffer, read);
  ::CloseHandle(file);
  return contents;
}

bool WriteStringToFile(const std::wstring& path, std::string_view contents) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  // Succeeds only if every byte was written.
  const bool ok = ::WriteFile(file, contents.data(), static_cast<DWORD>(contents.size()), &written, nullptr) &&
                  written == contents.size();
  ::CloseHandle(file);
  return ok;
}

// Detects Wine by an export named wine_get_version in ntdll.
bool RunningUnderWine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

}  // namespace testing_support
