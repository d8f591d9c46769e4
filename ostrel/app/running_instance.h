#ifndef OSTREL_APP_RUNNING_INSTANCE_H_
#define OSTREL_APP_RUNNING_INSTANCE_H_

#include <windows.h>

#include <string>

#include "base/command_line.h"

namespace ostrel {

enum class NotifyOutcome {
  kSuccess = 0,  // the running instance accepted the command line
  kFailed = 1,
  kHung = 2,  // the window exists but did not answer in time
};

inline constexpr DWORD kNotifyTimeoutMs = 20000;

// The message-only window of a browser running for `user_data_dir`, or null.
HWND FindRunningWindow(const std::wstring& user_data_dir);

// Hands this process's current directory and command line to the browser owning `window`.
NotifyOutcome NotifyRunningInstance(HWND window);

// The WM_COPYDATA text: "START", the directory and the command line, each followed by a null.
std::wstring BuildNotificationPayload(const std::wstring& current_directory, const std::wstring& command_line);

// What is forwarded: the process's command line, with "source-shortcut" naming the shortcut the
// process was started from, if any.
base::CommandLine CommandLineToForward(const base::CommandLine& command_line, const STARTUPINFOW& startup_info);

}  // namespace ostrel

#endif  // OSTREL_APP_RUNNING_INSTANCE_H_
