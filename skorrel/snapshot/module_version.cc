/*
 * Reads a file's fixed version block from disk through the Windows version API: it sizes the
 * version data, loads it into a buffer of that size, then queries the root block. Failure at any
 * step returns false, and a missing resource type is not logged. On success the block is copied
 * out, with dwFileFlags reduced to the bits that dwFileFlagsMask marks valid.
 */
#include "skorrel/snapshot/module_version.h"

#include <windows.h>

#include <cstring>
#include <memory>

#include "base/logging.h"
#include "base/strings/utf.h"

namespace skorrel {

// The memcpy below copies a VS_FIXEDFILEINFO into the library's own struct, which is only correct
// while the two have the same size.
static_assert(sizeof(VS_FIXEDFILEINFO) == sizeof(internal::VSFixedFileInfo));

bool GetModuleVersionAndType(const std::wstring& path, internal::VSFixedFileInfo* vs_fixed_file_info) {
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), nullptr);
  if (!size) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_RESOURCE_TYPE_NOT_FOUND) {
      VLOG(1) << "GetFileVersionInfoSize: " << base::WideToUTF8(path) << ": error " << error;
    }
    return false;
  }
  auto data = std::make_unique<uint8_t[]>(size);
  if (!::GetFileVersionInfoW(path.c_str(), 0, size, data.get())) {
    VLOG(1) << "GetFileVersionInfo: " << base::WideToUTF8(path) << ": error " << ::GetLastError();
    return false;
  }
  VS_FIXEDFILEINFO* fixed_file_info;
  UINT fixed_file_info_size;
  if (!::VerQueryValueW(data.get(), L"\\", reinterpret_cast<void**>(&fixed_file_info), &fixed_file_info_size) ||
      fixed_file_info_size < sizeof(*fixed_file_info)) {
    VLOG(1) << "VerQueryValue";
    return false;
  }
  std::memcpy(vs_fixed_file_info, fixed_file_info, sizeof(*vs_fixed_file_info));
  vs_fixed_file_info->dwFileFlags &= vs_fixed_file_info->dwFileFlagsMask;
  return true;
}

}  // namespace skorrel
