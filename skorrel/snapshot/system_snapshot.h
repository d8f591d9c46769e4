/*
 * Declares the abstract description of the machine and operating system a snapshot was taken on:
 * processor identity, features and speed, OS kind and version, NX state, time zone and an address
 * mask. Callers read it only through these virtual getters, several of which return several values
 * through out-pointers. SystemSnapshotWin implements it for a target on the local machine.
 */
#ifndef SKORREL_SNAPSHOT_SYSTEM_SNAPSHOT_H_
#define SKORREL_SNAPSHOT_SYSTEM_SNAPSHOT_H_

#include <cstdint>
#include <string>

#include "skorrel/snapshot/cpu_context.h"

namespace skorrel {

// The system and processor a snapshot was taken on.
class SystemSnapshot {
 public:
  enum OperatingSystem : uint32_t {
    kOperatingSystemUnknown = 0,
    kOperatingSystemWindows = 2,
  };

  // GetTimeZoneInformation's answer.
  enum DaylightSavingTimeStatus : uint32_t {
    // These values equal GetTimeZoneInformation's TIME_ZONE_ID_UNKNOWN, TIME_ZONE_ID_STANDARD and
    // TIME_ZONE_ID_DAYLIGHT, which lets TimeZoneFromInformation cast that result directly.
    kDoesNotObserveDaylightSavingTime = 0,
    kObservingStandardTime = 1,
    kObservingDaylightSavingTime = 2,
  };

  // Virtual, so deleting through a SystemSnapshot pointer runs the implementation's destructor.
  virtual ~SystemSnapshot() = default;

  virtual CpuArchitecture GetCpuArchitecture() const = 0;
  virtual uint32_t CpuRevision() const = 0;
  // The Windows implementation clamps counts above 255 to 255 to fit this type.
  virtual uint8_t CpuCount() const = 0;
  virtual std::string CpuVendor() const = 0;
  // Both in Hz.
  virtual void CpuFrequency(uint64_t* current_hz, uint64_t* max_hz) const = 0;
  virtual uint32_t CpuX86Signature() const = 0;
  virtual uint64_t CpuX86Features() const = 0;
  virtual uint64_t CpuX86ExtendedFeatures() const = 0;
  virtual uint32_t CpuX86Leaf7Features() const = 0;
  virtual bool CpuX86SupportsDAZ() const = 0;
  virtual OperatingSystem GetOperatingSystem() const = 0;
  virtual bool OSServer() const = 0;
  // Each out-pointer must be non-null; the Windows implementation puts the update revision and any
  // kernel32 flags into build.
  virtual void OSVersion(int* major, int* minor, int* bugfix, std::string* build) const = 0;
  virtual std::string OSVersionFull() const = 0;
  virtual std::string MachineDescription() const = 0;
  virtual bool NXEnabled() const = 0;
  virtual void TimeZone(DaylightSavingTimeStatus* dst_status, int* standard_offset_seconds,
                        int* daylight_offset_seconds, std::string* standard_name, std::string* daylight_name) const = 0;
  virtual uint64_t AddressMask() const = 0;
};

}  // namespace skorrel

#endif  // SKORREL_SNAPSHOT_SYSTEM_SNAPSHOT_H_
