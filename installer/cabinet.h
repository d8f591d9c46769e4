#ifndef INSTALLER_CABINET_H_
#define INSTALLER_CABINET_H_

#include <windows.h>

namespace installer {

// Expands the first file of the cabinet at `cabinet_path` to `destination_path`, whatever that
// file's own name, with the system's cabinet library, keeping the file's date and attributes.
// Nothing is left at the destination when it fails.
bool ExpandCabinet(const wchar_t* cabinet_path, const wchar_t* destination_path);

// The moment a cabinet's DOS date and time (local time) stand for, in UTC; false when they name
// no valid moment.
bool CabinetTimeToFileTime(unsigned short dos_date, unsigned short dos_time, FILETIME* utc);

}  // namespace installer

#endif  // INSTALLER_CABINET_H_
