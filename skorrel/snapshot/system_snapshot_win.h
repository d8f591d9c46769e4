#ifndef SKORREL_SNAPSHOT_SYSTEM_SNAPSHOT_WIN_H_
#define SKORREL_SNAPSHOT_SYSTEM_SNAPSHOT_WIN_H_

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

#include "skorrel/snapshot/pe_image_types.h"
#include "skorrel/snapshot/system_snapshot.h"

namespace skorrel {

class ProcessReaderWin;

// The system a live target runs on. The target runs on this machine, so processor facts are
// this processor's, read when asked for; the operating system's version is read once.
class SystemSnapshotWin final : public SystemSnapshot {
 public:
  SystemSnapshotWin() = default;
  SystemSnapshotWin(const SystemSnapshotWin&) = delete;
  SystemSnapshotWin& operator=(const SystemSnapshotWin&) = delete;
  ~SystemSnapshotWin() override = default;

  // `process_reader` must outlive this object.
  void Initialize(const ProcessReaderWin* process_reader);

  // SystemSnapshot:
  CpuArchitecture GetCpuArchitecture() const override;
  uint32_t CpuRevision() const override;
  uint8_t CpuCount() const override;
  std::string CpuVendor() const override;
  void CpuFrequency(uint64_t* current_hz, uint64_t* max_hz) const override;
  uint32_t CpuX86Signature() const override;
  uint64_t CpuX86Features() const override;
  uint64_t CpuX86ExtendedFeatures() const override;
  uint32_t CpuX86Leaf7Features() const override;
  bool CpuX86SupportsDAZ() const override;
  OperatingSystem GetOperatingSystem() const override { return kOperatingSystemWindows; }
  bool OSServer() const override { return is_server_; }
  void OSVersion(int* major, int* minor, int* bugfix, std::string* build) const override;
  std::string OSVersionFull() const override { return os_version_full_; }
  std::string MachineDescription() const override { return std::string(); }
  bool NXEnabled() const override;
  void TimeZone(DaylightSavingTimeStatus* dst_status, int* standard_offset_seconds, int* daylight_offset_seconds,
                std::string* standard_name, std::string* daylight_name) const override;
  uint64_t AddressMask() const override { return 0; }

 private:
  const ProcessReaderWin* process_reader_ = nullptr;
  std::string os_version_full_;
  std::string os_version_build_;
  int os_version_major_ = 0;
  int os_version_minor_ = 0;
  int os_version_bugfix_ = 0;
  bool is_server_ = false;
};

namespace internal {

// The version values of the CurrentVersion registry key, all four present.
struct RegistryVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
  uint32_t ubr = 0;
};

// The four values of `key`, laid out as the system's CurrentVersion key is; nothing when one is
// missing or malformed.
std::optional<RegistryVersion> ReadRegistryVersion(HKEY key);

struct TimeZoneFacts {
  SystemSnapshot::DaylightSavingTimeStatus status = SystemSnapshot::kDoesNotObserveDaylightSavingTime;
  int standard_offset_seconds = 0;
  int daylight_offset_seconds = 0;
  std::string standard_name;
  std::string daylight_name;
};

// The time zone as GetTimeZoneInformation's return value and record describe it.
TimeZoneFacts TimeZoneFromInformation(DWORD status, const TIME_ZONE_INFORMATION& information);

struct OSVersionTexts {
  int major = 0;
  int minor = 0;
  int bugfix = 0;
  std::string build;
  std::string full;
};

// The OS version from the registry's values (null when one is missing) and kernel32's version
// block (null when it cannot be read), which also names the OS and gives the flags.
OSVersionTexts ComposeOSVersion(const RegistryVersion* registry, const VSFixedFileInfo* kernel32);

// family << 16 | model << 8 | stepping, from the processor signature (CPUID leaf 1 EAX).
uint32_t CpuRevisionFromSignature(uint32_t signature);

}  // namespace internal
}  // namespace skorrel

#endif  // SKORREL_SNAPSHOT_SYSTEM_SNAPSHOT_WIN_H_
