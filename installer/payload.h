#ifndef INSTALLER_PAYLOAD_H_
#define INSTALLER_PAYLOAD_H_

#include <windows.h>

#include "installer/exit_result.h"
#include "installer/payload_slots.h"

namespace installer {

struct UnpackedPayload {
  wchar_t archive_path[kPathCapacity] = L"";
  wchar_t archive_type[kResourceTypeCapacity] = L"";
  wchar_t setup_path[kPathCapacity] = L"";
  wchar_t setup_type[kResourceTypeCapacity] = L"";
};

// Writes the archive and the setup program out of `module`'s resources into `work_directory`
// (which ends in a backslash), expanding a cabinet setup to "setup.exe". Paths of files that
// were written are in `payload` even when a later step failed, so the caller can remove them.
ExitResult UnpackPayload(HMODULE module, const wchar_t* work_directory, UnpackedPayload* payload);

// Writes `size` bytes to a new file at `path` in chunks of at most 8 MiB. A failed write leaves
// no file behind; the failure's system error is then the thread's last error.
bool WriteResourceToFile(const void* bytes, size_t size, const wchar_t* path);

}  // namespace installer

#endif  // INSTALLER_PAYLOAD_H_
