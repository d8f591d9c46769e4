#ifndef BASE_HASH_MD5_H_
#define BASE_HASH_MD5_H_

#include <array>
#include <cstdint>
#include <string_view>

namespace base {

// The 16-byte MD5 digest of `data`. Used to derive stable ids from names, never for security.
std::array<uint8_t, 16> MD5Sum(std::string_view data);

}  // namespace base

#endif  // BASE_HASH_MD5_H_
