/*
 * Lets a new launch hand its work to an instance already running for the same user data directory.
 * FindRunningWindow looks up that instance's message-only window by name; NotifyRunningInstance
 * then sends it the current directory and the command line in one WM_COPYDATA message and reports
 * success, failure or a hung receiver. Each step is bracketed by trace events.
 */
#include "ostrel/app/running_instance.h"

#include "ostrel/app/message_only_window.h"
#include "ostrel/app/trace_event.h"

namespace ostrel {

HWND FindRunningWindow(const std::wstring& user_data_dir) {
  TraceEventBegin("FindRunningOstrelWindow");
  HWND window = ::FindWindowExW(HWND_MESSAGE, nullptr, kMessageOnlyWindowClass, user_data_dir.c_str());
  TraceEventEnd("FindRunningOstrelWindow");
  return window;
}

std::wstring BuildNotificationPayload(const std::wstring& current_directory, const std::wstring& command_line) {
  // The payload is START, the directory and the command line, each ended by a null: directory C:\x
  // and command line a.exe give 17 characters.
  std::wstring payload(L"START", 5);
  payload.push_back(L'\0');
  payload.append(current_directory);
  payload.push_back(L'\0');
  payload.append(command_line);
  payload.push_back(L'\0');
  return payload;
}

base::CommandLine CommandLineToForward(const base::CommandLine& command_line, const STARTUPINFOW& startup_info) {
  base::CommandLine copy = command_line;
  // With STARTF_TITLEISLINKNAME set, lpTitle holds the shortcut that started the process, which is
  // passed on as --source-shortcut.
  if ((startup_info.dwFlags & STARTF_TITLEISLINKNAME) && startup_info.lpTitle) {
    copy.AppendSwitchWide("source-shortcut", startup_info.lpTitle);
  }
  return copy;
}

namespace {

NotifyOutcome AttemptToNotify(HWND window) {
  DWORD process_id = 0;
  if (::GetWindowThreadProcessId(window, &process_id) == 0 || process_id == 0) {
    TraceEventInstant("AttemptToNotifyRunningOstrel:GetWindowThreadProcessId failed");
    return NotifyOutcome::kFailed;
  }

  // The first call returns the size including the null; a second result of at least that size
  // means the directory grew between the calls.
  const DWORD length = ::GetCurrentDirectoryW(0, nullptr);
  std::wstring current_directory(length, L'\0');
  const DWORD written = length ? ::GetCurrentDirectoryW(length, current_directory.data()) : 0;
  if (written == 0 || written >= length) {
    TraceEventInstant("AttemptToNotifyRunningOstrel:GetCurrentDirectory failed");
    return NotifyOutcome::kFailed;
  }
  // Drops the null that the buffer was sized for.
  current_directory.resize(written);

  STARTUPINFOW startup_info = {};
  startup_info.cb = sizeof(startup_info);
  ::GetStartupInfoW(&startup_info);
  const base::CommandLine forwarded = CommandLineToForward(*base::CommandLine::Current(), startup_info);
  const std::wstring payload = BuildNotificationPayload(current_directory, forwarded.ToCommandLineString());

  ::AllowSetForegroundWindow(process_id);

  COPYDATASTRUCT copy_data = {};
  copy_data.dwData = 0;
  // The final null is part of the message.
  copy_data.cbData = static_cast<DWORD>((payload.size() + 1) * sizeof(wchar_t));
  // The 17-character example above thus sends 36 bytes.
  copy_data.lpData = const_cast<wchar_t*>(payload.c_str());

  DWORD_PTR answer = 0;
  TraceEventBegin("AttemptToNotifyRunningOstrel:SendMessage");
  const LRESULT sent = ::SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy_data),
                                             SMTO_ABORTIFHUNG, kNotifyTimeoutMs, &answer);
  // Read before the trace call, which could change the last error.
  const DWORD error = ::GetLastError();
  TraceEventEnd("AttemptToNotifyRunningOstrel:SendMessage");
  // A delivered message still fails when the receiver answers 0.
  if (sent) return answer ? NotifyOutcome::kSuccess : NotifyOutcome::kFailed;

  // Only a timeout or no error code falls through; the window's existence then tells a hung
  // receiver from one that went away.
  if (error != 0 && error != ERROR_TIMEOUT) {
    TraceEventInstant("AttemptToNotifyRunningOstrel:Error SendFailed");
    return NotifyOutcome::kFailed;
  }
  if (::IsWindow(window)) {
    TraceEventInstant("AttemptToNotifyRunningOstrel:Error RemoteHung");
    return NotifyOutcome::kHung;
  }
  TraceEventInstant("AttemptToNotifyRunningOstrel:Error RemoteDied");
  return NotifyOutcome::kFailed;
}

}  // namespace

NotifyOutcome NotifyRunningInstance(HWND window) {
  TraceEventBegin("AttemptToNotifyRunningOstrel");
  const NotifyOutcome result = AttemptToNotify(window);
  TraceEventEnd("AttemptToNotifyRunningOstrel");
  return result;
}

}  // namespace ostrel
