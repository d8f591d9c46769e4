// New UUIDs come from the system's random source; kept apart so that reading and writing UUIDs
// makes no system call.
#include <windows.h>
#include <bcrypt.h>

#include "base/logging.h"
#include "skorrel/util/uuid.h"

namespace skorrel {

bool UUID::InitializeWithNew() {
  UUID fresh;
  const NTSTATUS status = ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&fresh), sizeof(fresh),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status < 0) {
    LOG(ERROR) << "BCryptGenRandom: 0x" << std::hex << static_cast<uint32_t>(status);
    return false;
  }
  fresh.data_3 = static_cast<uint16_t>((fresh.data_3 & 0x0FFF) | 0x4000);
  fresh.data_4[0] = static_cast<uint8_t>((fresh.data_4[0] & 0x3F) | 0x80);
  *this = fresh;
  return true;
}

}  // namespace skorrel
