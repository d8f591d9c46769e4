#ifndef INSTALLER_EXIT_RESULT_H_
#define INSTALLER_EXIT_RESULT_H_

#include <windows.h>

#include "installer/wide_string.h"

namespace installer {

// The installer's own exit codes. Any other value is the setup program's exit code, passed on.
enum ExitCode : DWORD {
  kSuccess = 0,
  kConfigurationFailed = 101,
  kCommandLineTooLong = 105,
  kWaitForSetupFailed = 107,
  kPathTooLong = 108,
  kNoWorkDirectory = 109,
  kUninstallStringUnreadable = 110,
  kUninstallStringLacksVersion = 111,
  kArchiveUnavailable = 112,
  kSetupUnavailable = 115,
  kSetupWriteFailed = 116,
  kSecurityDescriptorFailed = 117,
  kCleanupRequested = 118,
  kPreviousSetupFileNotFound = 119,
  kPreviousSetupPathNotFound = 120,
  kPreviousSetupStartFailed = 121,
  kSetupFileNotFound = 122,
  kSetupPathNotFound = 123,
  kSetupStartFailed = 124,
};

// Only `exit_code` leaves the process; `windows_error` explains it to whoever debugs the code.
struct ExitResult {
  DWORD exit_code = kSuccess;
  DWORD windows_error = 0;

  bool ok() const { return exit_code == kSuccess; }
};

inline ExitResult Fail(DWORD exit_code, DWORD windows_error = 0) { return ExitResult{exit_code, windows_error}; }

static_assert(kPathCapacity == MAX_PATH);

// Marks an open file or directory for deletion when its last handle closes.
inline bool MarkForDeletion(HANDLE handle) {
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = TRUE;
  return ::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof(disposition)) != FALSE;
}

}  // namespace installer

#endif  // INSTALLER_EXIT_RESULT_H_
