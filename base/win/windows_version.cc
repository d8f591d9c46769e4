/*
 * Reads the system's major version and build once through ntdll's RtlGetVersion, maps them to a
 * release with a newest-first table of first builds, and lets a scoped test override stand in for
 * the read values.
 */
#include "base/win/windows_version.h"

#include <windows.h>

#include "base/win/get_proc_address.h"

namespace base::win {

namespace {

struct OsBuild {
  uint32_t major = 0;
  uint32_t build = 0;
};

bool g_override_set = false;
OsBuild g_override;

OsBuild ReadOsBuild() {
  using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);
  const auto rtl_get_version =
      GetProcAddressAs<RtlGetVersionFunction>(::GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion");
  OSVERSIONINFOW info = {};
  info.dwOSVersionInfoSize = sizeof(info);
  // A missing export or a failing call yields zeros, which classify as kPreWin10 and make
  // GetBuildNumber report 0.
  if (!rtl_get_version || rtl_get_version(&info) != 0) return {};
  return {info.dwMajorVersion, info.dwBuildNumber};
}

OsBuild CurrentOsBuild() {
  // Checked before the cached read, so an override works even before the first real read.
  if (g_override_set) return g_override;
  static const OsBuild build = ReadOsBuild();
  return build;
}

}  // namespace

Version ClassifyVersion(uint32_t major, uint32_t build) {
  if (major < 10) return Version::kPreWin10;
  static constexpr struct {
    uint32_t first_build;
    Version version;
  } kReleases[] = {
      {26100, Version::kWin11_24H2}, {22000, Version::kWin11},     {19045, Version::kWin10_22H2},
      {19041, Version::kWin10_20H1}, {18362, Version::kWin10_19H1}, {17763, Version::kWin10Rs5},
      {17134, Version::kWin10Rs4},   {16299, Version::kWin10Rs3},   {15063, Version::kWin10Rs2},
      {14393, Version::kWin10Rs1},   {10586, Version::kWin10Th2},
  };
  // The table runs newest to oldest, so the first start at or below the build wins: 22631 passes
  // 26100 and stops at 22000, kWin11; 10585 matches nothing and falls to kWin10.
  for (const auto& release : kReleases) {
    if (build >= release.first_build) return release.version;
  }
  return Version::kWin10;
}

Version GetVersion() {
  const OsBuild os = CurrentOsBuild();
  return ClassifyVersion(os.major, os.build);
}

uint32_t GetBuildNumber() { return CurrentOsBuild().build; }

ScopedBuildNumberForTesting::ScopedBuildNumberForTesting(uint32_t major, uint32_t build)
    : had_previous_(g_override_set), previous_major_(g_override.major), previous_build_(g_override.build) {
  g_override_set = true;
  g_override = {major, build};
}

ScopedBuildNumberForTesting::~ScopedBuildNumberForTesting() {
  g_override_set = had_previous_;
  g_override = {previous_major_, previous_build_};
}

}  // namespace base::win
