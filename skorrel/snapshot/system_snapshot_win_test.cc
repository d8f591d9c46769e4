#include "skorrel/snapshot/system_snapshot_win.h"

#include <gtest/gtest.h>

#include "base/win/scoped_handle.h"
#include "skorrel/snapshot/process_reader_win.h"

namespace skorrel {
namespace {

TEST(SystemSnapshotWin, OSVersionFromRegistryOrKernel32) {
  internal::VSFixedFileInfo kernel32 = {};
  kernel32.dwFileOS = 0x40004;
  kernel32.dwFileVersionMS = 0x000A0000;  // 10.0
  kernel32.dwFileVersionLS = 0x4A650C1B;  // 19045.3099
  internal::VSFixedFileInfo flagged = kernel32;
  flagged.dwFileFlags = 0x1 | 0x2 | 0x4 | 0x8 | 0x20;
  internal::VSFixedFileInfo other_os = kernel32;
  other_os.dwFileOS = 0x4;
  const internal::RegistryVersion registry{10, 0, 22631, 2861};

  struct Case {
    const char* name;
    const internal::RegistryVersion* registry;
    const internal::VSFixedFileInfo* kernel32;
    int major, minor, bugfix;
    const char* build;
    const char* full;
  };
  const Case cases[] = {
      {"registry", &registry, &kernel32, 10, 0, 22631, "2861", "Windows NT 10.0.22631.2861"},
      {"kernel32 when a registry value is missing", nullptr, &kernel32, 10, 0, 19045, "3099",
       "Windows NT 10.0.19045.3099"},
      {"flags in their fixed order", &registry, &flagged, 10, 0, 22631, "2861 (Debug,Patched,Prerelease,Private,Special)",
       "Windows NT 10.0.22631.2861 (Debug,Patched,Prerelease,Private,Special)"},
      {"an OS that is not NT", nullptr, &other_os, 10, 0, 19045, "3099", "Unknown 10.0.19045.3099"},
      {"nothing readable", nullptr, nullptr, 0, 0, 0, "0", "Unknown 0.0.0.0"},
  };
  for (const Case& c : cases) {
    const internal::OSVersionTexts texts = internal::ComposeOSVersion(c.registry, c.kernel32);
    EXPECT_EQ(texts.major, c.major) << c.name;
    EXPECT_EQ(texts.minor, c.minor) << c.name;
    EXPECT_EQ(texts.bugfix, c.bugfix) << c.name;
    EXPECT_EQ(texts.build, c.build) << c.name;
    EXPECT_EQ(texts.full, c.full) << c.name;
  }
}

TEST(SystemSnapshotWin, CpuRevisionAddsExtendedFamilyAndModelWhereTheyApply) {
  struct Case {
    uint32_t signature;
    uint32_t revision;
  };
  const Case cases[] = {
      {0x000906EA, 0x06 << 16 | 0x9E << 8 | 0xA},   // family 6: extended model counts
      {0x00A20F12, 0x19 << 16 | 0x21 << 8 | 0x2},   // family 15 + 10, model 1 + 0x20
      {0x00000543, 0x05 << 16 | 0x04 << 8 | 0x3},   // family 5: neither extension
      {0x00F10F00, 0x1E << 16 | 0x10 << 8 | 0x0},
      {0x00F10500, 0x05 << 16 | 0x00 << 8 | 0x0},   // extensions ignored below family 6
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::CpuRevisionFromSignature(c.signature), c.revision) << std::hex << c.signature;
  }
}

TEST(SystemSnapshotWin, LiveFactsOfThisMachine) {
  base::win::ScopedHandle process(::OpenProcess(PROCESS_ALL_ACCESS, FALSE, ::GetCurrentProcessId()));
  ProcessReaderWin reader;
  ASSERT_TRUE(reader.Initialize(process.get(), ProcessSuspensionState::kRunning));
  SystemSnapshotWin system;
  system.Initialize(&reader);
  EXPECT_EQ(system.GetCpuArchitecture(), kCpuArchitectureX86_64);
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  EXPECT_EQ(system.CpuCount(), info.dwNumberOfProcessors);
  const std::string vendor = system.CpuVendor();
  EXPECT_EQ(vendor.size(), 12u);
  EXPECT_TRUE(vendor == "GenuineIntel" || vendor == "AuthenticAMD" || vendor == "HygonGenuine") << vendor;
  EXPECT_EQ(system.CpuRevision(), internal::CpuRevisionFromSignature(system.CpuX86Signature()));
  // Every x86-64 processor has SSE2 (leaf 1 EDX bit 26) and long mode (0x80000001 EDX bit 29).
  EXPECT_NE(system.CpuX86Features() & (1ull << 26), 0u);
  EXPECT_NE(system.CpuX86ExtendedFeatures() & (1ull << 29), 0u);
  int major, minor, bugfix;
  std::string build;
  system.OSVersion(&major, &minor, &bugfix, &build);
  EXPECT_GT(major, 0);
  EXPECT_FALSE(build.empty());
  EXPECT_NE(system.OSVersionFull().find(std::to_string(major) + "." + std::to_string(minor)), std::string::npos);
  EXPECT_EQ(system.GetOperatingSystem(), SystemSnapshot::kOperatingSystemWindows);
  EXPECT_EQ(system.MachineDescription(), "");
  EXPECT_EQ(system.AddressMask(), 0u);

  SystemSnapshot::DaylightSavingTimeStatus status;
  int standard_offset, daylight_offset;
  std::string standard_name, daylight_name;
  system.TimeZone(&status, &standard_offset, &daylight_offset, &standard_name, &daylight_name);
  TIME_ZONE_INFORMATION tz;
  ::GetTimeZoneInformation(&tz);
  EXPECT_EQ(standard_offset, (tz.Bias + tz.StandardBias) * -60);
  EXPECT_EQ(daylight_offset, (tz.Bias + tz.DaylightBias) * -60);
}

}  // namespace
}  // namespace skorrel
