#ifndef SANDBOX_WIN_SRC_MITIGATION_FLAGS_H_
#define SANDBOX_WIN_SRC_MITIGATION_FLAGS_H_

#include <cstdint>

namespace sandbox {

// A set of exploit mitigations, one bit each.
using MitigationFlags = uint64_t;

// The extension-point mitigation, applied early by the companion library when it can.
constexpr MitigationFlags kMitigationExtensionPointDisable = 0x1000;
// What a broker applies to its own process at start.
constexpr MitigationFlags kBrokerOwnMitigations = 0x403;
// The only bits a set applied after start may contain.
constexpr MitigationFlags kDelayedMitigationMask = 0x1f7f7b;

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_MITIGATION_FLAGS_H_
