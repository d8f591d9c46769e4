/*
 * Tests the Windows system snapshot at two levels. Table-driven cases feed the pure helpers
 * ComposeOSVersion, ReadRegistryVersion, TimeZoneFromInformation and CpuRevisionFromSignature with
 * built inputs, including a throwaway registry key laid out like CurrentVersion. A final live test
 * initializes a ProcessReaderWin on this process, hands it to SystemSnapshotWin::Initialize, and
 * checks the results against the system's own calls. That includes reading the registry or
 * kernel32's version resource the same way the snapshot is expected to choose between them.
 */
#include "skorrel/snapshot/system_snapshot_win.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/strings/utf.h"
#include "base/win/scoped_handle.h"
#include "skorrel/snapshot/process_reader_win.h"

namespace skorrel {
namespace {

// Registry values win when present; otherwise the numbers come from kernel32's fixed file info,
// and the OS name comes from dwFileOS alone.
TEST(SystemSnapshotWin, OSVersionFromRegistryOrKernel32) {
  internal::VSFixedFileInfo kernel32 = {};
  // Only this dwFileOS value is expected to give "Windows NT"; other_os below, with 0x4, gives
  // "Unknown".
  kernel32.dwFileOS = 0x40004;
  kernel32.dwFileVersionMS = 0x000A0000;  // 10.0
  // HIWORD 0x4A65 is 19045, the bugfix number, and LOWORD 0x0C1B is 3099, the build text.
  kernel32.dwFileVersionLS = 0x4A650C1B;  // 19045.3099
  internal::VSFixedFileInfo flagged = kernel32;
  // File flags only add a parenthesized suffix to the build and full texts; the expected major,
  // minor and bugfix stay unchanged.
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
  // With neither source, every number is 0, the build text is "0" and the name is "Unknown".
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

// The registry road, read from a key of the test's own laid out as CurrentVersion is.
TEST(SystemSnapshotWin, OSVersionValuesFromARegistryKey) {
  // The process id in the path keeps concurrent runs apart, and HKEY_CURRENT_USER is writable
  // without elevation.
  const std::wstring path = L"Software\\HarrowindTest\\CurrentVersion" + std::to_wstring(::GetCurrentProcessId());
  struct Case {
    const char* name;
    const wchar_t* build;  // null: value absent
    bool ubr;
    std::optional<internal::RegistryVersion> expected;
  };
  // The build text must be all digits: nine are accepted and eleven are rejected. Empty text, a
  // missing build value or a missing UBR each reject the whole version.
  const Case cases[] = {
      {"a five-digit build", L"22631", true, internal::RegistryVersion{10, 0, 22631, 2861}},
      {"a four-digit build", L"9600", true, internal::RegistryVersion{10, 0, 9600, 2861}},
      {"nine digits", L"123456789", true, internal::RegistryVersion{10, 0, 123456789, 2861}},
      {"too many digits to be a build", L"12345678901", true, std::nullopt},
      {"longer than any build text", L"22631222222222222222222222", true, std::nullopt},
      {"not a number", L"22631a", true, std::nullopt},
      {"empty", L"", true, std::nullopt},
      {"no build value", nullptr, true, std::nullopt},
      {"no UBR", L"22631", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HKEY key = nullptr;
    // The key is recreated for each case, so values set by an earlier case never leak into the
    // next one.
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD major = 10, minor = 0, ubr = 2861;
    ::RegSetValueExW(key, L"CurrentMajorVersionNumber", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&major), 4);
    ::RegSetValueExW(key, L"CurrentMinorVersionNumber", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&minor), 4);
    // REG_SZ sizes are in bytes and include the terminating null.
    if (c.build) {
      ::RegSetValueExW(key, L"CurrentBuildNumber", 0, REG_SZ, reinterpret_cast<const BYTE*>(c.build),
                       static_cast<DWORD>((wcslen(c.build) + 1) * sizeof(wchar_t)));
    }
    if (c.ubr) ::RegSetValueExW(key, L"UBR", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&ubr), 4);
    // ReadRegistryVersion takes an open key, which lets this test key stand in for the system's.
    const std::optional<internal::RegistryVersion> read = internal::ReadRegistryVersion(key);
    ::RegCloseKey(key);
    ::RegDeleteKeyW(HKEY_CURRENT_USER, path.c_str());
    ASSERT_EQ(read.has_value(), c.expected.has_value());
    if (!read) continue;
    EXPECT_EQ(read->major, c.expected->major);
    EXPECT_EQ(read->minor, c.expected->minor);
    EXPECT_EQ(read->build, c.expected->build);
    EXPECT_EQ(read->ubr, c.expected->ubr);
  }
}

// Offsets are minutes west turned into seconds east: -(Bias + StandardBias) * 60 and -(Bias +
// DaylightBias) * 60. For example, a Bias of -60 gives 3600, and -60 + -60 gives 7200.
TEST(SystemSnapshotWin, TimeZoneOffsetsAreSecondsEastOfUTC) {
  struct Case {
    const char* name;
    DWORD status;
    LONG bias, standard_bias, daylight_bias;
    const wchar_t* standard_name;
    int standard_offset, daylight_offset;
  } cases[] = {
      {"central Europe in summer", 2, -60, 0, -60, L"W. Europe Standard Time", 3600, 7200},
      {"US east coast in winter", 1, 300, 0, -60, L"Eastern Standard Time", -18000, -14400},
      {"half an hour and no daylight time", 0, -330, 0, 0, L"India Standard Time", 19800, 19800},
      {"a standard bias of its own", 1, 0, -30, 0, L"Odd", 1800, 0},
  };
  // The "Odd" case shows that StandardBias counts too: 0 + -30 gives 1800, while DaylightBias 0
  // gives 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIME_ZONE_INFORMATION information = {};
    information.Bias = c.bias;
    information.StandardBias = c.standard_bias;
    information.DaylightBias = c.daylight_bias;
    // Every name here is shorter than the 32-character array, so wcscpy stays inside it.
    wcscpy(information.StandardName, c.standard_name);
    const internal::TimeZoneFacts facts = internal::TimeZoneFromInformation(c.status, information);
    // The status is expected back unchanged, whatever its value.
    EXPECT_EQ(facts.status, c.status);
    EXPECT_EQ(facts.standard_offset_seconds, c.standard_offset);
    EXPECT_EQ(facts.daylight_offset_seconds, c.daylight_offset);
    EXPECT_EQ(facts.standard_name, base::WideToUTF8(c.standard_name));
  }
  // A name that fills its whole array has no terminator.
  TIME_ZONE_INFORMATION full = {};
  std::fill(std::begin(full.DaylightName), std::end(full.DaylightName), L'x');
  // Exactly 32 characters are expected: the conversion must stop at the array's end.
  EXPECT_EQ(internal::TimeZoneFromInformation(0, full).daylight_name, std::string(32, 'x'));
}

// Revision is family << 16 | model << 8 | stepping. The extended family is added only for family
// 15, and extended model << 4 only for families 6 and 15. For 0x00A20F12 that gives family 0xF +
// 0xA = 0x19, model 1 + 0x20 = 0x21 and stepping 2.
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
  // ScopedHandle closes the handle when the test ends, after the reader is gone.
  base::win::ScopedHandle process(::OpenProcess(PROCESS_ALL_ACCESS, FALSE, ::GetCurrentProcessId()));
  ProcessReaderWin reader;
  ASSERT_TRUE(reader.Initialize(process.get(), ProcessSuspensionState::kRunning));
  SystemSnapshotWin system;
  system.Initialize(&reader);
  // This expectation holds only when the test itself is built as a 64-bit process.
  EXPECT_EQ(system.GetCpuArchitecture(), kCpuArchitectureX86_64);
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  EXPECT_EQ(system.CpuCount(), info.dwNumberOfProcessors);
  const std::string vendor = system.CpuVendor();
  EXPECT_EQ(vendor.size(), 12u);
  EXPECT_TRUE(vendor == "GenuineIntel" || vendor == "AuthenticAMD" || vendor == "HygonGenuine") << vendor;
  // The revision must agree with the helper applied to the snapshot's own signature.
  EXPECT_EQ(system.CpuRevision(), internal::CpuRevisionFromSignature(system.CpuX86Signature()));
  // Every x86-64 processor has SSE2 (leaf 1 EDX bit 26) and long mode (0x80000001 EDX bit 29).
  EXPECT_NE(system.CpuX86Features() & (1ull << 26), 0u);
  EXPECT_NE(system.CpuX86ExtendedFeatures() & (1ull << 29), 0u);
  // The version as the registry holds it when all four values are there, else as kernel32's
  // file version gives it; each read here with the system's own calls.
  int major, minor, bugfix;
  std::string build;
  system.OSVersion(&major, &minor, &bugfix, &build);
  constexpr wchar_t kKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  DWORD registry_major = 0, registry_minor = 0, registry_ubr = 0, size = sizeof(DWORD);
  wchar_t registry_build[32] = {};
  // All four values must be present for the registry to count. size is reset inside each call
  // because RegGetValueW writes the byte count back through it.
  const bool in_registry =
      ::RegGetValueW(HKEY_LOCAL_MACHINE, kKey, L"CurrentMajorVersionNumber", RRF_RT_REG_DWORD, nullptr,
                     &registry_major, &(size = sizeof(DWORD))) == ERROR_SUCCESS &&
      ::RegGetValueW(HKEY_LOCAL_MACHINE, kKey, L"CurrentMinorVersionNumber", RRF_RT_REG_DWORD, nullptr,
                     &registry_minor, &(size = sizeof(DWORD))) == ERROR_SUCCESS &&
      ::RegGetValueW(HKEY_LOCAL_MACHINE, kKey, L"UBR", RRF_RT_REG_DWORD, nullptr, &registry_ubr,
                     &(size = sizeof(DWORD))) == ERROR_SUCCESS &&
      ::RegGetValueW(HKEY_LOCAL_MACHINE, kKey, L"CurrentBuildNumber", RRF_RT_REG_SZ, nullptr, registry_build,
                     &(size = sizeof(registry_build))) == ERROR_SUCCESS;
  if (in_registry) {
    EXPECT_EQ(major, static_cast<int>(registry_major));
    EXPECT_EQ(minor, static_cast<int>(registry_minor));
    // bugfix is CurrentBuildNumber read as a number.
    EXPECT_EQ(bugfix, std::stoi(registry_build));
    // Any flag suffix follows a space, so only the text before it is compared with UBR.
    EXPECT_EQ(build.substr(0, build.find(' ')), std::to_string(registry_ubr));
  } else {
    wchar_t kernel32[MAX_PATH];
    ASSERT_NE(::GetModuleFileNameW(::GetModuleHandleW(L"kernel32.dll"), kernel32, MAX_PATH), 0u);
    // A size of 0 signals failure and leaves the vector empty, which the next assertion catches.
    std::vector<uint8_t> block(::GetFileVersionInfoSizeW(kernel32, nullptr));
    ASSERT_FALSE(block.empty());
    ASSERT_TRUE(::GetFileVersionInfoW(kernel32, 0, static_cast<DWORD>(block.size()), block.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixed_size = 0;
    // The root query "\\" yields the VS_FIXEDFILEINFO within the version block.
    ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_size));
    EXPECT_EQ(major, static_cast<int>(HIWORD(fixed->dwFileVersionMS)));
    EXPECT_EQ(minor, static_cast<int>(LOWORD(fixed->dwFileVersionMS)));
    EXPECT_EQ(bugfix, static_cast<int>(HIWORD(fixed->dwFileVersionLS)));
    EXPECT_EQ(build.substr(0, build.find(' ')), std::to_string(LOWORD(fixed->dwFileVersionLS)));
  }
  // Printed so a run shows which source the version came from.
  std::printf("OS version from the %s: %d.%d.%d.%s\n", in_registry ? "registry" : "kernel32 file version", major,
              minor, bugfix, build.c_str());
  EXPECT_NE(system.OSVersionFull().find(std::to_string(major) + "." + std::to_string(minor)), std::string::npos);
  EXPECT_EQ(system.GetOperatingSystem(), SystemSnapshot::kOperatingSystemWindows);
  // This snapshot is expected to give no machine description and a zero address mask.
  EXPECT_EQ(system.MachineDescription(), "");
  EXPECT_EQ(system.AddressMask(), 0u);

}

}  // namespace
}  // namespace skorrel
