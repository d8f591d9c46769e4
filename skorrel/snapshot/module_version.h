#ifndef SKORREL_SNAPSHOT_MODULE_VERSION_H_
#define SKORREL_SNAPSHOT_MODULE_VERSION_H_

#include <string>

#include "skorrel/snapshot/pe_image_types.h"

namespace skorrel {

// The fixed version information of a file on disk, with dwFileFlags masked by dwFileFlagsMask.
bool GetModuleVersionAndType(const std::wstring& path, internal::VSFixedFileInfo* vs_fixed_file_info);

}  // namespace skorrel

#endif  // SKORREL_SNAPSHOT_MODULE_VERSION_H_
