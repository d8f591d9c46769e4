#include "skorrel/util/random_bytes.h"

#include <windows.h>
#include <bcrypt.h>

#include "base/logging.h"

namespace skorrel {

void RandomBytes(void* buffer, size_t size) {
  const NTSTATUS status = ::BCryptGenRandom(nullptr, static_cast<PUCHAR>(buffer), static_cast<ULONG>(size),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  CHECK(status == 0) << "BCryptGenRandom " << std::hex << status;
}

uint64_t RandomUint64Below(uint64_t bound) {
  CHECK(bound > 0);
  // Values at or above the largest multiple of `bound` are drawn again, so every result is
  // equally likely.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  for (;;) {
    uint64_t value;
    RandomBytes(&value, sizeof(value));
    if (value < limit) return value % bound;
  }
}

}  // namespace skorrel
