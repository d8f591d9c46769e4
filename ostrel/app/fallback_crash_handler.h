#ifndef OSTREL_APP_FALLBACK_CRASH_HANDLER_H_
#define OSTREL_APP_FALLBACK_CRASH_HANDLER_H_

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>

#include "base/command_line.h"

namespace ostrel {

// Exit codes of the fallback crash handler.
enum FallbackExitCode : int {
  kFallbackSuccess = 0,
  kFallbackBadCommandLine = 1,
  kFallbackDumpFailed = 2,
  kFallbackTerminateFailed = 3,
};

// The code the crashed crash handler is ended with once its dump is written.
constexpr UINT kFallbackTerminationCode = 0xFFFF8001;

// Dumps the crashed crash handler named by `command_line` ("process", "thread",
// "exception-pointers", "database") into a new report of its database, then ends it.
int RunFallbackCrashHandler(const base::CommandLine& command_line, const std::string& product_name,
                            const std::string& version, const std::string& channel_name);

// The dump type for the channel: the pre-release channels also keep indirectly referenced memory.
uint32_t FallbackMinidumpType(const std::string& channel_name);

// Rewrites the dump in `file` as written by the system's dump writer: drops the unused directory
// entries and attaches `annotations` (empty values left out) as the process annotations of its
// module information stream. False when the file is not such a dump.
bool FinishFallbackMinidump(HANDLE file, const std::map<std::string, std::string>& annotations);

}  // namespace ostrel

#endif  // OSTREL_APP_FALLBACK_CRASH_HANDLER_H_
