// The settings file's contents, checked apart from the file so that the native fuzzing build
// can exercise them.
#include <cstring>

#include "base/logging.h"
#include "skorrel/client/settings.h"

namespace skorrel {

bool Settings::DecodeData(std::string_view bytes, Data* data) {
  *data = Data{};
  if (bytes.size() < sizeof(*data)) {
    LOG(ERROR) << "Settings file too small: minimum " << sizeof(*data) << ", observed " << bytes.size();
    return false;
  }
  Data decoded;
  std::memcpy(&decoded, bytes.data(), sizeof(decoded));
  if (decoded.magic != kMagic) {
    LOG(ERROR) << "Settings magic is not " << kMagic;
    return false;
  }
  if (decoded.version != kVersion) {
    LOG(ERROR) << "Settings version is not " << kVersion;
    return false;
  }
  *data = decoded;
  return true;
}

}  // namespace skorrel
