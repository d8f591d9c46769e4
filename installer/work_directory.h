#ifndef INSTALLER_WORK_DIRECTORY_H_
#define INSTALLER_WORK_DIRECTORY_H_

#include <windows.h>

#include "installer/exit_result.h"

namespace installer {

// The system calls that decide what CreateWorkDirectory does; tests replace them to show
// collisions, volumes without ACLs, a token that cannot be read and the descriptor handed to the
// directory's creation.
struct WorkDirectorySystem {
  // The file-system flags of the volume that holds `directory`; false when unknown.
  bool (*volume_flags)(const wchar_t* directory, DWORD* flags);
  BOOLEAN(WINAPI* gen_random)(PVOID buffer, ULONG length);
  BOOL(WINAPI* create_directory)(LPCWSTR path, LPSECURITY_ATTRIBUTES attributes);
  // A process on a locked-down token may not open its own token.
  BOOL(WINAPI* open_process_token)(HANDLE process, DWORD access, PHANDLE token);
};

const WorkDirectorySystem& RealWorkDirectorySystem();

// Creates "ZQ_XXXXX.tmp" inside `installer_directory` (which ends in a backslash) and leaves its
// path, with a trailing backslash, in `work_directory`. Fails with 108, 109 or 117; nothing is
// left behind then.
ExitResult CreateWorkDirectory(const wchar_t* installer_directory, wchar_t (&work_directory)[kPathCapacity],
                               const WorkDirectorySystem& system = RealWorkDirectorySystem());

// Deletes a file or an empty directory, or a link itself rather than its target. Retries for about
// ten seconds while the object is busy or still holds files, and clears a read-only attribute
// that stands in the way. True when nothing is left at `path`.
bool DeleteWithRetry(const wchar_t* path);

}  // namespace installer

#endif  // INSTALLER_WORK_DIRECTORY_H_
