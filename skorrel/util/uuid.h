#ifndef SKORREL_UTIL_UUID_H_
#define SKORREL_UTIL_UUID_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace skorrel {

// Report and client identities. The memory layout is that of a Windows GUID, so the struct is
// written to files as it stands.
struct UUID {
  uint32_t data_1 = 0;
  uint16_t data_2 = 0;
  uint16_t data_3 = 0;
  uint8_t data_4[8] = {};

  // 36 lower-case characters, "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
  std::string ToString() const;
  std::wstring ToWideString() const;

  // Exactly 36 characters with dashes in their places and hexadecimal digits (either case)
  // everywhere else; anything else is refused and leaves the value unchanged.
  bool InitializeFromString(std::string_view text);
  bool InitializeFromString(std::wstring_view text);

  // A random version 4 UUID from the system's cryptographic generator.
  bool InitializeWithNew();

  bool operator==(const UUID& other) const = default;
  auto operator<=>(const UUID& other) const = default;
};

static_assert(sizeof(UUID) == 16);
static_assert(offsetof(UUID, data_2) == 4);
static_assert(offsetof(UUID, data_3) == 6);
static_assert(offsetof(UUID, data_4) == 8);

}  // namespace skorrel

#endif  // SKORREL_UTIL_UUID_H_
