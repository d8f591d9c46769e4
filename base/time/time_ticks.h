#ifndef BASE_TIME_TIME_TICKS_H_
#define BASE_TIME_TIME_TICKS_H_

#include <cstdint>

namespace base {

// The monotonic clock in microseconds since an arbitrary start; comparable across the processes
// of one boot.
int64_t TimeTicksNowMicroseconds();

}  // namespace base

#endif  // BASE_TIME_TIME_TICKS_H_
