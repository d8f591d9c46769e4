// Stands in for a crash handler process at the moment it crashes: the fallback prepared as the
// crash handler road prepares it, the handler's own exception filter installed over it with its
// histograms made ready, and then a crash in a chosen state.
//
//   crashing_handler_program HARROWIND DATABASE MODE
//
// MODE:
//   shape-check     records one histogram with two shapes, which traps inside the histogram
//                   registry while its lock is held
//   database-lock   holds the locks of the database's metadata and settings files and faults
//                   with them held
//
// The process is meant to be ended by the fallback (0xFFFF8001). Other exit codes: 2 for bad
// arguments, 3 when the preparation failed, 4 when the crash did not happen.
#include <windows.h>

#include <cstdint>
#include <string>

#include "base/command_line.h"
#include "base/metrics/histogram.h"
#include "ostrel/app/fallback_crash_handling.h"
#include "skorrel/handler/handler_main.h"
#include "skorrel/handler/handler_metrics.h"
#include "skorrel/util/file_io.h"

int wmain(int argc, wchar_t* argv[]) {
  if (argc != 4) return 2;
  const std::wstring mode = argv[3];
  base::CommandLine handler_command_line{base::FilePath(argv[1])};
  handler_command_line.AppendSwitch("type", "skorrel-handler");
  handler_command_line.AppendSwitchWide("database", argv[2]);
  if (!ostrel::PrepareFallbackCrashHandling(handler_command_line)) return 3;
  skorrel::InstallHandlerExceptionFilter();
  skorrel::PrepareCrashPathHistograms();

  if (mode == L"shape-check") {
    base::metrics::RecordEnumeration("CrashingHandler.Shape", 1, 3);
    base::metrics::RecordEnumeration("CrashingHandler.Shape", 1, 4);
    return 4;
  }
  if (mode == L"database-lock") {
    ::CreateDirectoryW(argv[2], nullptr);
    skorrel::ScopedHandle locks[2];
    const wchar_t* const kLockedFiles[] = {L"\\metadata.lock", L"\\settings.dat"};
    for (int i = 0; i < 2; ++i) {
      locks[i] = skorrel::OpenFileForReadAndWrite(base::FilePath(std::wstring(argv[2]) + kLockedFiles[i]),
                                                  skorrel::FileWriteMode::kReuseOrCreate);
      if (!locks[i].is_valid() || skorrel::LockWholeFile(locks[i].get(), skorrel::FileLocking::kExclusive,
                                                         skorrel::FileLockingBlocking::kBlocking) !=
                                      skorrel::FileLockingResult::kSuccess) {
        return 3;
      }
    }
    // An address the compiler cannot see, so that the fault is a real access violation.
    volatile uintptr_t address = 0;
    *reinterpret_cast<volatile int*>(address) = 1;
    return 4;
  }
  return 2;
}
