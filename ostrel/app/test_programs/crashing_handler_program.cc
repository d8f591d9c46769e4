// Stands in for a crash handler process at the moment it crashes: the fallback prepared as the
// crash handler road prepares it, the handler's own exception filter installed over it with its
// histograms made ready, and then a crash in a chosen state.
//
//   crashing_handler_program HARROWIND DATABASE MODE [THREADS_FILE]
//
// MODE:
//   second-crash    the main thread calls address 0x10; a second thread calls address 0x20 as
//                   soon as the first crash's fallback has been started. Their ids, in that
//                   order, one a line, are written to THREADS_FILE first
//   shape-check     records one histogram with two shapes, which traps inside the histogram
//                   registry while its lock is held
//   database-lock   holds the locks of the database's metadata and settings files and faults
//                   with them held
//
// The process is meant to be ended by the fallback (0xFFFF8001). Other exit codes: 2 for bad
// arguments, 3 when the preparation failed, 4 when the crash did not happen.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdint>
#include <string>

#include "base/command_line.h"
#include "base/metrics/histogram.h"
#include "ostrel/app/fallback_crash_handling.h"
#include "skorrel/handler/handler_main.h"
#include "skorrel/handler/handler_metrics.h"
#include "skorrel/util/file_io.h"

// True once a process started by this one exists (the first crash's fallback).
bool HasChildProcess() {
  skorrel::ScopedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.is_valid()) return false;
  PROCESSENTRY32W entry = {sizeof(entry)};
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ParentProcessID == ::GetCurrentProcessId()) return true;
  }
  return false;
}

DWORD WINAPI CrashOnceTheFallbackRuns(void*) {
  // A bounded wait: without a fallback the first crash has ended this process long before.
  for (int i = 0; i < 6000 && !HasChildProcess(); ++i) ::Sleep(5);
  reinterpret_cast<void (*)()>(uintptr_t{0x20})();
  return 0;
}

int wmain(int argc, wchar_t* argv[]) {
  if (argc != 4 && argc != 5) return 2;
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
  if (mode == L"second-crash" && argc == 5) {
    DWORD second = 0;
    skorrel::ScopedHandle thread(::CreateThread(nullptr, 0, &CrashOnceTheFallbackRuns, nullptr, 0, &second));
    if (!thread.is_valid()) return 3;
    const std::string ids = std::to_string(::GetCurrentThreadId()) + "\n" + std::to_string(second) + "\n";
    skorrel::ScopedHandle file =
        skorrel::OpenFileForWrite(base::FilePath(argv[4]), skorrel::FileWriteMode::kTruncateOrCreate);
    if (!file.is_valid() || !skorrel::WriteFileFully(file.get(), ids.data(), ids.size())) return 3;
    file.Close();
    reinterpret_cast<void (*)()>(uintptr_t{0x10})();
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
