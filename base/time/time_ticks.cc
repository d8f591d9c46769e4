#include "base/time/time_ticks.h"

#include <windows.h>

namespace base {

int64_t TimeTicksNowMicroseconds() {
  static const int64_t frequency = [] {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return f.QuadPart;
  }();
  LARGE_INTEGER now;
  ::QueryPerformanceCounter(&now);
  // Split so that the multiplication cannot overflow for any uptime.
  const int64_t whole_seconds = now.QuadPart / frequency;
  const int64_t remainder = now.QuadPart % frequency;
  return whole_seconds * 1000000 + remainder * 1000000 / frequency;
}

}  // namespace base
