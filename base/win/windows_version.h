#ifndef BASE_WIN_WINDOWS_VERSION_H_
#define BASE_WIN_WINDOWS_VERSION_H_

#include <cstdint>

namespace base::win {

// Releases of the system that code gates features on, in order. Every Windows 10 build below
// 10586 counts as kWin10; systems before Windows 10 (and Wine's default, which reports 6.1) come
// before it.
enum class Version : int {
  kPreWin10 = 0,
  kWin10 = 1,         // 10240
  kWin10Th2 = 2,      // 10586
  kWin10Rs1 = 3,      // 14393
  kWin10Rs2 = 4,      // 15063
  kWin10Rs3 = 5,      // 16299
  kWin10Rs4 = 6,      // 17134
  kWin10Rs5 = 7,      // 17763
  kWin10_19H1 = 8,    // 18362
  kWin10_20H1 = 9,    // 19041
  kWin10_22H2 = 10,   // 19045
  kWin11 = 11,        // 22000
  kWin11_24H2 = 12,   // 26100
};

// The release a system of this major version and build belongs to.
Version ClassifyVersion(uint32_t major, uint32_t build);

// The running system's release, read once from the kernel's own version record (which, unlike
// the compatibility-shimmed version calls, does not depend on the program's manifest).
Version GetVersion();
// The running system's build number (0 when it could not be read).
uint32_t GetBuildNumber();

// Makes GetVersion and GetBuildNumber answer for another system while it lives, so that code
// gated on builds this machine is not can be tested. Not thread-safe; one at a time.
class ScopedBuildNumberForTesting {
 public:
  ScopedBuildNumberForTesting(uint32_t major, uint32_t build);
  ~ScopedBuildNumberForTesting();
  ScopedBuildNumberForTesting(const ScopedBuildNumberForTesting&) = delete;
  ScopedBuildNumberForTesting& operator=(const ScopedBuildNumberForTesting&) = delete;

 private:
  bool had_previous_;
  uint32_t previous_major_;
  uint32_t previous_build_;
};

}  // namespace base::win

#endif  // BASE_WIN_WINDOWS_VERSION_H_
