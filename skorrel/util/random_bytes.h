#ifndef SKORREL_UTIL_RANDOM_BYTES_H_
#define SKORREL_UTIL_RANDOM_BYTES_H_

#include <cstddef>
#include <cstdint>

namespace skorrel {

// Fills `buffer` from the system's cryptographic generator. A failure is fatal: callers use
// these bytes for names and tokens that must not be guessable.
void RandomBytes(void* buffer, size_t size);

// A uniformly drawn value in [0, bound).
uint64_t RandomUint64Below(uint64_t bound);

}  // namespace skorrel

#endif  // SKORREL_UTIL_RANDOM_BYTES_H_
