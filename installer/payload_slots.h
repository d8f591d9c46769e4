#ifndef INSTALLER_PAYLOAD_SLOTS_H_
#define INSTALLER_PAYLOAD_SLOTS_H_

#include <windows.h>

#include "installer/wide_string.h"

namespace installer {

// Resource types of the payload, searched in this order.
inline constexpr wchar_t kCompressedType[] = L"B7";  // 7z archive; for setup, a patch
inline constexpr wchar_t kCabinetType[] = L"BL";     // archive as is; setup as a cabinet
inline constexpr wchar_t kUncompressedType[] = L"BN";
inline constexpr size_t kResourceTypeCapacity = 3;

enum class PayloadSlot { kArchive, kSetup, kUnknown };

// Which slot a resource name fills, by case-insensitive prefix. A name that could leave the
// work directory is not a payload name at all.
PayloadSlot ClassifyResourceName(const wchar_t* name);

// Which resource of the installer's own image fills the archive and the setup slot. The names
// and sizes come from the image's resources, which whoever packed the installer chose; taking
// them is kept free of system calls so that it can be exercised on its own.
struct ResourceSlot {
  wchar_t name[kPathCapacity] = L"";
  const void* bytes = nullptr;
  DWORD size = 0;
  wchar_t type[kResourceTypeCapacity] = L"";

  bool filled() const { return bytes != nullptr; }
};

struct ExtractionState {
  ResourceSlot archive;
  ResourceSlot setup;
  DWORD error = 0;
};

// Takes one named resource of the payload into its slot. False, with the state's error set to
// the system error that says why, when the payload is malformed: a name that is no payload
// name, a second archive or setup program, or a name longer than a slot holds.
bool TakePayloadResource(ExtractionState* state, const wchar_t* name, const void* bytes, DWORD size);

}  // namespace installer

#endif  // INSTALLER_PAYLOAD_SLOTS_H_
