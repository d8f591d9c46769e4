#ifndef OSTREL_APP_FALLBACK_CRASH_HANDLING_H_
#define OSTREL_APP_FALLBACK_CRASH_HANDLING_H_

#include <windows.h>

#include <string>

#include "base/command_line.h"

namespace ostrel {

// How long the filter waits for the fallback to end this process, and how long a thread that
// crashes while another's crash is being handled waits for that. Past it the system's own
// handling of the crash follows.
inline constexpr DWORD kFallbackWaitMilliseconds = 60000;

// Arranges for a crash of this crash handler process to be dumped by a second copy of the
// program ("--type=fallback-handler"): builds everything the unhandled-exception filter needs
// (the fallback's command line, an inheritable handle to this process, the startup
// information) and installs the filter. False when the crash handler's command line has no
// database or the preparation failed; nothing is installed then.
bool PrepareFallbackCrashHandling(const base::CommandLine& crash_handler_command_line);

// Writes `value` in decimal followed by a terminating zero into `buffer`, which holds at least
// 11 characters. No allocation and no library call: it runs on a crashing thread.
void WriteDecimalForCrash(DWORD value, wchar_t* buffer);

// The fallback's command line as prepared, with its reserved tail for the thread id; empty
// before a successful PrepareFallbackCrashHandling. For tests.
std::wstring PreparedFallbackCommandLineForTesting();

}  // namespace ostrel

#endif  // OSTREL_APP_FALLBACK_CRASH_HANDLING_H_
