#ifndef OSTREL_APP_INSTALL_DETAILS_PAYLOAD_H_
#define OSTREL_APP_INSTALL_DETAILS_PAYLOAD_H_

#include <cstddef>
#include <cstdint>

namespace ostrel {

// The records the companion library hands out. Only the named fields are read; the rest belongs
// to the companion library.
struct InstallMode {
  uint8_t reserved[24];
  const wchar_t* install_suffix;  // null-terminated, possibly empty
};
static_assert(offsetof(InstallMode, install_suffix) == 24);

struct InstallDetailsPayload {
  uint8_t reserved0[16];
  const InstallMode* mode;
  const wchar_t* channel;  // not necessarily null-terminated
  uint64_t channel_length;  // in UTF-16 units
  uint8_t reserved1[33];
  uint8_t is_extended_stable_channel;
  uint8_t reserved2[6];
};
static_assert(offsetof(InstallDetailsPayload, mode) == 16);
static_assert(offsetof(InstallDetailsPayload, channel) == 24);
static_assert(offsetof(InstallDetailsPayload, channel_length) == 32);
static_assert(offsetof(InstallDetailsPayload, is_extended_stable_channel) == 73);
static_assert(sizeof(InstallDetailsPayload) == 80);

}  // namespace ostrel

#endif  // OSTREL_APP_INSTALL_DETAILS_PAYLOAD_H_
