#ifndef SANDBOX_WIN_SRC_MITIGATION_FLAGS_H_
#define SANDBOX_WIN_SRC_MITIGATION_FLAGS_H_

#include <cstdint>

namespace sandbox {

// A set of exploit mitigations, one bit each. Bits 0-2 have no effect in a 64-bit process; bits
// above 27 are unused.
using MitigationFlags = uint64_t;

constexpr MitigationFlags kMitForceRelocate = 0x8;
constexpr MitigationFlags kMitRequireRelocs = 0x10;
constexpr MitigationFlags kMitHeapTerminate = 0x20;
constexpr MitigationFlags kMitBottomUpAslr = 0x40;
constexpr MitigationFlags kMitHighEntropyAslr = 0x80;
constexpr MitigationFlags kMitStrictHandles = 0x100;
constexpr MitigationFlags kMitDllSearchOrder = 0x200;
constexpr MitigationFlags kMitHardenTokenLabel = 0x400;
constexpr MitigationFlags kMitWin32kDisable = 0x800;
constexpr MitigationFlags kMitExtensionPointDisable = 0x1000;
constexpr MitigationFlags kMitDynamicCodeDisable = 0x2000;
constexpr MitigationFlags kMitDynamicCodeOptOut = 0x4000;
constexpr MitigationFlags kMitDynamicCodeThisThread = 0x8000;
constexpr MitigationFlags kMitFontDisable = 0x10000;
constexpr MitigationFlags kMitSignedImagesOnly = 0x20000;
constexpr MitigationFlags kMitNoRemoteImages = 0x40000;
constexpr MitigationFlags kMitNoLowLabelImages = 0x80000;
constexpr MitigationFlags kMitPreferSystem32 = 0x100000;
constexpr MitigationFlags kMitIndirectBranchRestrict = 0x200000;
constexpr MitigationFlags kMitShadowStackOff = 0x400000;
constexpr MitigationFlags kMitComponentFilter = 0x800000;
constexpr MitigationFlags kMitCetDynamicApisInProc = 0x1000000;
constexpr MitigationFlags kMitShadowStackStrict = 0x2000000;
constexpr MitigationFlags kMitFsctlDisable = 0x4000000;
constexpr MitigationFlags kMitRestrictCoreSharing = 0x8000000;

// The extension-point mitigation, applied early by the companion library when it can.
constexpr MitigationFlags kMitigationExtensionPointDisable = kMitExtensionPointDisable;
// What a broker applies to its own process at start.
constexpr MitigationFlags kBrokerOwnMitigations = 0x403;
// The only bits a set applied after start may contain.
constexpr MitigationFlags kDelayedMitigationMask = 0x1f7f7b;
// Bits a start-up set may not contain: they only make sense applied to a running process.
constexpr MitigationFlags kStartupRefusedMitigations = kMitStrictHandles | kMitDllSearchOrder;
// Bits of a start-up set that a child also applies to itself once it runs.
constexpr MitigationFlags kStartupAlsoDelayedMitigations = kMitBottomUpAslr | kMitDllSearchOrder;

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_MITIGATION_FLAGS_H_
