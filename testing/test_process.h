#ifndef TESTING_TEST_PROCESS_H_
#define TESTING_TEST_PROCESS_H_

#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// The directory that holds this build's programs (the test program's own directory).
std::wstring BinDirectory();
// BinDirectory() plus `name`.
std::wstring BinPath(const std::wstring& name);

struct LaunchOptions {
  std::wstring current_directory;
  // Extra or replaced environment variables ("NAME=value"); the rest is inherited.
  std::vector<std::wstring> environment;
  // Standard output and standard error of the child go to these files when set.
  std::wstring stdout_path;
  std::wstring stderr_path;
  // Starts the child the way the shell starts it from a shortcut: its startup title names
  // this shortcut file.
  std::wstring shortcut_title;
  // The child inherits this process's inheritable handles (at the same values).
  bool inherit_handles = false;
  // Runs while the child is still suspended, after it joined its job; false ends the child and
  // fails the start.
  std::function<bool(HANDLE process, DWORD process_id)> before_resume;
};

// CreateProcessW for a test's own starts. Under load Wine now and then loses a new process in
// its own loader, before any code of the program has run, and reports it as 1359
// (ERROR_INTERNAL_ERROR); such a start is tried again, twice at most. Any other failure, or a
// third loss, is returned with its error as the last error.
BOOL CreateTestProcess(const std::wstring& command_line, BOOL inherit_handles, DWORD creation_flags,
                       void* environment, const wchar_t* current_directory, STARTUPINFOW* startup,
                       PROCESS_INFORMATION* info);

// A child process inside a job that kills it when the owner goes away.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  // Starts `command_line` (CreateProcessW text). False with a gtest failure when it cannot start.
  bool Start(const std::wstring& command_line, const LaunchOptions& options = {});

  // The exit code, or nothing when the process is still running after `timeout_ms`.
  std::optional<DWORD> Wait(DWORD timeout_ms = 60000);
  DWORD pid() const { return pid_; }
  HANDLE process() const { return process_; }
  void Terminate();

 private:
  void Reset();

  HANDLE job_ = nullptr;
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
};

// Runs `command_line` to its end and returns its exit code (~0u when it did not end in time).
DWORD RunToExit(const std::wstring& command_line, const LaunchOptions& options = {}, DWORD timeout_ms = 60000);

// Copies the build's program `name` into `directory` and returns the copy's path, so a test can
// run it where files it writes beside itself stay private to the test.
std::wstring CopyProgramTo(const std::wstring& name, const std::wstring& directory);

std::string ReadFileToString(const std::wstring& path);

// Whether the test runs under Wine rather than Windows, for the few checks whose expected result
// differs between the two.
bool RunningUnderWine();
bool WriteStringToFile(const std::wstring& path, std::string_view contents);

}  // namespace testing_support

#endif  // TESTING_TEST_PROCESS_H_
