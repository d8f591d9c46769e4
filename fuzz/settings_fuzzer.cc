// The crash report database's settings file. Accepted bytes carry the file's magic and
// version, and the record they give, written out again, reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/logging.h"
#include "skorrel/client/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using skorrel::Settings;
  Settings::Data decoded;
  if (!Settings::DecodeData(std::string_view(reinterpret_cast<const char*>(data), size), &decoded)) {
    const Settings::Data cleared = {};
    CHECK_EQ(std::memcmp(&decoded, &cleared, sizeof(decoded)), 0);
    return 0;
  }
  CHECK_GE(size, sizeof(Settings::Data));
  CHECK_EQ(decoded.magic, Settings::kMagic);
  CHECK_EQ(decoded.version, Settings::kVersion);
  CHECK_EQ(std::memcmp(&decoded, data, sizeof(decoded)), 0);

  Settings::Data again;
  CHECK(Settings::DecodeData(std::string_view(reinterpret_cast<const char*>(&decoded), sizeof(decoded)), &again));
  CHECK_EQ(std::memcmp(&again, &decoded, sizeof(again)), 0);
  return 0;
}
