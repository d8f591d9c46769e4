/*
 * Implements SystemSnapshot for a target running on this machine. Processor facts come from CPUID,
 * GetSystemInfo, NtPowerInformation and an FXSAVE on the calling thread, and are queried afresh on
 * each call; the time zone is read afresh too. Initialize must run first: it stores the process
 * reader used by GetCpuArchitecture and fixes the server flag and the version texts. The version
 * merges the registry's CurrentVersion values with kernel32's file version block through
 * ComposeOSVersion, and the parsing helpers sit in internal as functions of their inputs alone.
 */
#include "skorrel/snapshot/system_snapshot_win.h"

#include <windows.h>

#include <cpuid.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "absl/strings/str_format.h"
#include "base/logging.h"
#include "base/strings/utf.h"
#include "base/win/module_path.h"
#include "base/win/scoped_generic.h"
#include "skorrel/snapshot/module_version.h"
#include "skorrel/snapshot/process_reader_win.h"
#include "skorrel/snapshot/system_functions.h"

namespace skorrel {

namespace {

constexpr wchar_t kCurrentVersionKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
// Matched as a whole mask in ComposeOSVersion, so both of its bits must be set in dwFileOS.
constexpr uint32_t kVosNtWindows32 = 0x40004;
constexpr ULONG kProcessorInformation = 11;
constexpr DWORD kProcessorFeatureNxEnabled = 12;

struct CpuidResult {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// The subleaf goes in ECX; leaves that ignore it are unaffected by the default of 0.
CpuidResult Cpuid(uint32_t leaf, uint32_t subleaf = 0) {
  CpuidResult r;
  __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
  return r;
}

// For base 0 or 0x80000000, EAX holds the highest leaf of that range; callers test it and return 0
// rather than query a leaf the processor lacks.
uint32_t HighestLeaf(uint32_t base) { return Cpuid(base).eax; }

// Empty when the value is missing, not REG_DWORD, or not exactly four bytes.
std::optional<uint32_t> ReadDword(HKEY key, const wchar_t* name) {
  DWORD value = 0;
  DWORD size = sizeof(value);
  DWORD type = 0;
  if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof(value)) {
    return std::nullopt;
  }
  return value;
}

// "CurrentBuildNumber" is a short decimal string: five digits today, with room for more.
std::optional<uint32_t> ReadBuildNumber(HKEY key) {
  // A value longer than the 15 usable units makes RegQueryValueExW fail, which gives nullopt.
  wchar_t text[16] = {};
  // One unit is kept back so that the text ends in a NUL even when the value's does not.
  DWORD size = sizeof(text) - sizeof(wchar_t);
  DWORD type = 0;
  if (::RegQueryValueExW(key, L"CurrentBuildNumber", nullptr, &type, reinterpret_cast<BYTE*>(text), &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ) {
    return std::nullopt;
  }
  uint32_t value = 0;
  size_t digits = 0;
  // size is in bytes and may include a stored NUL; the loop stops at the first non-digit, and ten
  // or more digits are refused.
  for (; digits < size / sizeof(wchar_t) && text[digits] >= L'0' && text[digits] <= L'9'; ++digits) {
    if (digits == 9) return std::nullopt;  // would not fit 32 bits
    value = value * 10 + static_cast<uint32_t>(text[digits] - L'0');
  }
  // "22631" gives 22631; "" and "22631a" are refused. When the value had no NUL, text[digits]
  // reads the zeroed unit held back above.
  if (digits == 0 || text[digits] != L'\0') return std::nullopt;
  return value;
}

}  // namespace

namespace internal {

// All four values are required, so a caller gets either a full registry version or none, never a
// mix with kernel32's.
std::optional<RegistryVersion> ReadRegistryVersion(HKEY key) {
  const auto major = ReadDword(key, L"CurrentMajorVersionNumber");
  const auto minor = ReadDword(key, L"CurrentMinorVersionNumber");
  const auto build = ReadBuildNumber(key);
  const auto ubr = ReadDword(key, L"UBR");
  if (!major || !minor || !build || !ubr) return std::nullopt;
  return RegistryVersion{*major, *minor, *build, *ubr};
}

}  // namespace internal

namespace {

std::optional<internal::RegistryVersion> ReadRegistryVersion() {
  base::win::ScopedRegKey key;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCurrentVersionKey, 0, KEY_QUERY_VALUE, key.Receive()) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return internal::ReadRegistryVersion(key.get());
}

// Asks whether the product type equals VER_NT_WORKSTATION; any other answer counts as server.
bool IsServer() {
  OSVERSIONINFOEXW version = {};
  version.dwOSVersionInfoSize = sizeof(version);
  version.wProductType = VER_NT_WORKSTATION;
  const DWORDLONG condition = ::VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL);
  return !::VerifyVersionInfoW(&version, VER_PRODUCT_TYPE, condition);
}

}  // namespace

namespace internal {

OSVersionTexts ComposeOSVersion(const RegistryVersion* registry, const VSFixedFileInfo* kernel32) {
  std::string os_name = "Unknown";
  std::string flags;
  if (kernel32) {
    if ((kernel32->dwFileOS & kVosNtWindows32) == kVosNtWindows32) os_name = "Windows NT";
    static constexpr struct {
      uint32_t bit;
      const char* text;
    } kFlags[] = {{0x1, "Debug,"}, {0x4, "Patched,"}, {0x2, "Prerelease,"}, {0x8, "Private,"}, {0x20, "Special,"}};
    for (const auto& flag : kFlags) {
      if (kernel32->dwFileFlags & flag.bit) flags += flag.text;
    }
    // Drops the trailing comma that each flag text carries.
    if (!flags.empty()) flags.pop_back();
  }

  RegistryVersion version;
  if (registry) {
    version = *registry;
  } else if (kernel32) {
    version = {kernel32->dwFileVersionMS >> 16, kernel32->dwFileVersionMS & 0xFFFF, kernel32->dwFileVersionLS >> 16,
               kernel32->dwFileVersionLS & 0xFFFF};
  }

  const std::string bracketed_flags = flags.empty() ? std::string() : " (" + flags + ")";
  const std::string ubr = absl::StrFormat("%u", version.ubr);
  OSVersionTexts texts;
  texts.major = static_cast<int>(version.major);
  texts.minor = static_cast<int>(version.minor);
  texts.bugfix = static_cast<int>(version.build);
  texts.build = ubr + bracketed_flags;
  texts.full = absl::StrFormat("%s %u.%u.%u.%s%s", os_name, version.major, version.minor, version.build, ubr,
                               bracketed_flags);
  return texts;
}

// Example: signature 0x000906EA has stepping 0xA, base model 0xE, base family 6 and extended model
// 9, which gives family 6 and model 0x9E, so the result is 0x00069E0A.
uint32_t CpuRevisionFromSignature(uint32_t signature) {
  const uint32_t stepping = signature & 0xF;
  const uint32_t base_model = (signature >> 4) & 0xF;
  const uint32_t base_family = (signature >> 8) & 0xF;
  const uint32_t extended_model = (signature >> 16) & 0xF;
  const uint32_t extended_family = (signature >> 20) & 0xFF;
  // The extended family is added only when the base family is 15; base 15 with extended 8 gives
  // 23.
  const uint32_t family = base_family == 15 ? base_family + extended_family : base_family;
  // The extended model sits above the base model only for families 6 and 15.
  const uint32_t model = base_family == 6 || base_family == 15 ? base_model + (extended_model << 4) : base_model;
  return family << 16 | model << 8 | stepping;
}

}  // namespace internal

// Runs once before the getters; registry or kernel32 may each be unavailable, and ComposeOSVersion
// accepts either being null.
void SystemSnapshotWin::Initialize(const ProcessReaderWin* process_reader) {
  process_reader_ = process_reader;
  is_server_ = IsServer();

  const std::optional<internal::RegistryVersion> registry = ReadRegistryVersion();
  internal::VSFixedFileInfo kernel32_version = {};
  const bool have_kernel32 =
      GetModuleVersionAndType(base::win::GetModulePath(::GetModuleHandleW(L"kernel32.dll")), &kernel32_version);
  const internal::OSVersionTexts texts =
      internal::ComposeOSVersion(registry ? &*registry : nullptr, have_kernel32 ? &kernel32_version : nullptr);
  os_version_major_ = texts.major;
  os_version_minor_ = texts.minor;
  os_version_bugfix_ = texts.bugfix;
  os_version_build_ = texts.build;
  os_version_full_ = texts.full;
}

CpuArchitecture SystemSnapshotWin::GetCpuArchitecture() const {
  // Follows the target process's bitness as process_reader_ reports it, so Initialize must have
  // run.
  return process_reader_->Is64Bit() ? kCpuArchitectureX86_64 : kCpuArchitectureX86;
}

uint32_t SystemSnapshotWin::CpuRevision() const { return internal::CpuRevisionFromSignature(CpuX86Signature()); }

uint8_t SystemSnapshotWin::CpuCount() const {
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  if (info.dwNumberOfProcessors > 255) {
    VLOG(1) << "dwNumberOfProcessors exceeds uint8_t storage";
    return 255;
  }
  return static_cast<uint8_t>(info.dwNumberOfProcessors);
}

// EBX, EDX, ECX in that order spell the twelve-character vendor; there is no terminator, so the
// length is given explicitly.
std::string SystemSnapshotWin::CpuVendor() const {
  const CpuidResult r = Cpuid(0);
  char vendor[12];
  std::memcpy(vendor, &r.ebx, 4);
  std::memcpy(vendor + 4, &r.edx, 4);
  std::memcpy(vendor + 8, &r.ecx, 4);
  return std::string(vendor, sizeof(vendor));
}

// Both outputs are zeroed first, so each early return reports 0. NtPowerInformation fills one
// six-ULONG record per processor into a buffer sized for at least one, and the maximum over
// processors is taken; widening before multiplying matters, since 5000 MHz gives 5,000,000,000 Hz,
// beyond 32 bits.
void SystemSnapshotWin::CpuFrequency(uint64_t* current_hz, uint64_t* max_hz) const {
  *current_hz = 0;
  *max_hz = 0;
  struct ProcessorPowerInformation {
    ULONG Number, MaxMhz, CurrentMhz, MhzLimit, MaxIdleState, CurrentIdleState;
  };
  const auto power_information = internal::GetSystemFunctions().NtPowerInformation;
  if (!power_information) return;
  SYSTEM_INFO system_info;
  ::GetSystemInfo(&system_info);
  std::vector<ProcessorPowerInformation> info(std::max<size_t>(system_info.dwNumberOfProcessors, 1));
  const ULONG size = static_cast<ULONG>(info.size() * sizeof(ProcessorPowerInformation));
  if (!internal::NtSuccess(power_information(kProcessorInformation, nullptr, 0, info.data(), size))) return;
  ULONG current = 0;
  ULONG max = 0;
  for (const ProcessorPowerInformation& processor : info) {
    current = std::max(current, processor.CurrentMhz);
    max = std::max(max, processor.MaxMhz);
  }
  *current_hz = uint64_t{current} * 1000000;
  *max_hz = uint64_t{max} * 1000000;
}

uint32_t SystemSnapshotWin::CpuX86Signature() const { return Cpuid(1).eax; }

uint64_t SystemSnapshotWin::CpuX86Features() const {
  const CpuidResult r = Cpuid(1);
  // Leaf 1 ECX goes in the high half and EDX in the low half.
  return uint64_t{r.ecx} << 32 | r.edx;
}

uint64_t SystemSnapshotWin::CpuX86ExtendedFeatures() const {
  // The extended leaf is queried only when 0x80000000 reports it exists.
  if (HighestLeaf(0x80000000) < 0x80000001) return 0;
  const CpuidResult r = Cpuid(0x80000001);
  return uint64_t{r.ecx} << 32 | r.edx;
}

uint32_t SystemSnapshotWin::CpuX86Leaf7Features() const {
  if (HighestLeaf(0) < 7) return 0;
  return Cpuid(7, 0).ebx;
}

// FXSAVE needs FXSR (leaf 1 EDX bit 24) and a 16-byte aligned area; bit 6 of the saved MXCSR_MASK
// reports DAZ support on this processor.
bool SystemSnapshotWin::CpuX86SupportsDAZ() const {
  constexpr uint32_t kFxsrBit = 1u << 24;
  if ((Cpuid(1).edx & kFxsrBit) == 0) return false;
  alignas(16) CpuContextFxsave fxsave = {};
  asm volatile("fxsave %0" : "=m"(fxsave));
  return (fxsave.mxcsr_mask & (1u << 6)) != 0;
}

// Returns the values Initialize stored; before it runs they are zeros and an empty string.
void SystemSnapshotWin::OSVersion(int* major, int* minor, int* bugfix, std::string* build) const {
  *major = os_version_major_;
  *minor = os_version_minor_;
  *bugfix = os_version_bugfix_;
  *build = os_version_build_;
}

bool SystemSnapshotWin::NXEnabled() const { return ::IsProcessorFeaturePresent(kProcessorFeatureNxEnabled); }

namespace internal {

// Example: Bias 300, StandardBias 0, DaylightBias -60 give a standard offset of -18000 s and a
// daylight offset of (300 - 60) * -60 = -14400 s.
TimeZoneFacts TimeZoneFromInformation(DWORD status, const TIME_ZONE_INFORMATION& information) {
  TimeZoneFacts facts;
  facts.status = static_cast<SystemSnapshot::DaylightSavingTimeStatus>(status);
  // The biases are minutes to add to local time for UTC; offsets are seconds east of UTC.
  facts.standard_offset_seconds = (information.Bias + information.StandardBias) * -60;
  facts.daylight_offset_seconds = (information.Bias + information.DaylightBias) * -60;
  // The names fill their arrays without a terminator when they are 32 characters long.
  facts.standard_name = base::WideToUTF8(
      std::wstring_view(information.StandardName, wcsnlen(information.StandardName, std::size(information.StandardName))));
  facts.daylight_name = base::WideToUTF8(
      std::wstring_view(information.DaylightName, wcsnlen(information.DaylightName, std::size(information.DaylightName))));
  return facts;
}

}  // namespace internal

// Read anew on each call, so a time zone change shows up; the strings are moved out of the
// temporary facts.
void SystemSnapshotWin::TimeZone(DaylightSavingTimeStatus* dst_status, int* standard_offset_seconds,
                                 int* daylight_offset_seconds, std::string* standard_name,
                                 std::string* daylight_name) const {
  TIME_ZONE_INFORMATION information = {};
  const DWORD status = ::GetTimeZoneInformation(&information);
  internal::TimeZoneFacts facts = internal::TimeZoneFromInformation(status, information);
  *dst_status = facts.status;
  *standard_offset_seconds = facts.standard_offset_seconds;
  *daylight_offset_seconds = facts.daylight_offset_seconds;
  *standard_name = std::move(facts.standard_name);
  *daylight_name = std::move(facts.daylight_name);
}

}  // namespace skorrel
