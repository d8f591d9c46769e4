/*
 * Fills one fixed-size misc info record from a process snapshot and writes only the prefix of it
 * that the newest needed record version covers. InitializeFromSnapshot sets each group of fields
 * together with its flag bit. Freeze then reads the flags and the extended-state block to choose
 * SizeOfInfo. SizeOfObject and WriteObject both use that value, so Freeze must run before either.
 */
#include "skorrel/minidump/minidump_misc_info_writer.h"

#include <limits>
#include <string>

#include "absl/strings/str_format.h"
#include "base/logging.h"
#include "skorrel/minidump/minidump_context_writer.h"
#include "skorrel/minidump/minidump_writer_util.h"

namespace skorrel {

namespace {

constexpr uint32_t kXStateCetUserFeature = 11;
constexpr uint64_t kXStateEnabledFeaturesCompaction = 1ull << 63;
// Where the CET user state sits in the standard extended-state layout that readers of the
// record expect.
constexpr uint32_t kCetUserStateOffset = 576;

}  // namespace

namespace internal {

uint32_t RoundedSeconds(const TimeValue& time) {
  int64_t seconds = time.seconds;
  // Rounds half up: 2 s with 500000 µs gives 3, and 2 s with 499999 µs gives 2.
  if (time.microseconds >= 500000) ++seconds;
  // A negative total, or one above the 32-bit maximum, is reported as that maximum rather than
  // wrapped.
  if (seconds < 0 || static_cast<uint64_t>(seconds) > std::numeric_limits<uint32_t>::max()) {
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(seconds);
}

}  // namespace internal

void MinidumpMiscInfoWriter::InitializeFromSnapshot(const ProcessSnapshot* process_snapshot) {
  CHECK_EQ(state(), kStateMutable);
  MinidumpMiscInfo5& info = misc_info_;

  info.ProcessId = process_snapshot->ProcessID();
  info.Flags1 |= kMinidumpMiscInfo1ProcessId;

  TimeValue user_time, system_time;
  process_snapshot->ProcessCPUTimes(&user_time, &system_time);
  info.ProcessCreateTime = internal::TimestampToUint32(process_snapshot->ProcessStartTime().seconds);
  info.ProcessUserTime = internal::RoundedSeconds(user_time);
  info.ProcessKernelTime = internal::RoundedSeconds(system_time);
  info.Flags1 |= kMinidumpMiscInfo1ProcessTimes;

  const SystemSnapshot* system = process_snapshot->System();
  uint64_t current_hz, max_hz;
  system->CpuFrequency(&current_hz, &max_hz);
  // Hz to MHz by truncating division: 2,400,000,000 Hz gives 2400.
  info.ProcessorMaxMhz = internal::CheckedNarrow(max_hz / 1000000);
  info.ProcessorCurrentMhz = internal::CheckedNarrow(current_hz / 1000000);
  info.Flags1 |= kMinidumpMiscInfo1ProcessorPowerInfo;

  SystemSnapshot::DaylightSavingTimeStatus dst_status;
  int standard_offset, daylight_offset;
  std::string standard_name, daylight_name;
  system->TimeZone(&dst_status, &standard_offset, &daylight_offset, &standard_name, &daylight_name);
  info.TimeZoneId = dst_status;
  // The sign is flipped and the value divided by 60: a standard offset of -18000 gives a Bias of
  // 300.
  info.TimeZone.Bias = standard_offset / -60;
  internal::AssignUTF8ToFixedUTF16(info.TimeZone.StandardName, std::size(info.TimeZone.StandardName), standard_name);
  internal::AssignUTF8ToFixedUTF16(info.TimeZone.DaylightName, std::size(info.TimeZone.DaylightName), daylight_name);
  info.TimeZone.StandardBias = 0;
  // Daylight bias relative to standard: offsets of -18000 and -14400 give (-18000 + 14400) / 60 =
  // -60.
  info.TimeZone.DaylightBias = (standard_offset - daylight_offset) / 60;
  info.Flags1 |= kMinidumpMiscInfo3TimeZone;

  const std::string os_version = system->OSVersionFull();
  const std::string machine = system->MachineDescription();
  // Joined with "; " when both are present; otherwise whichever one is non-empty is used, or an
  // empty string when neither is.
  const std::string build_string = !os_version.empty() && !machine.empty()
                                       ? absl::StrFormat("%s; %s", os_version, machine)
                                       : os_version.empty() ? machine : os_version;
  internal::AssignUTF8ToFixedUTF16(info.BuildString, std::size(info.BuildString), build_string);
  internal::AssignUTF8ToFixedUTF16(info.DbgBldStr, std::size(info.DbgBldStr),
                                   absl::StrFormat("%s.%s,%s,%s", "skorrel", "amd64", "0.8.0", "win"));
  info.Flags1 |= kMinidumpMiscInfo4BuildString;

  const ExceptionSnapshot* exception = process_snapshot->Exception();
  // The extended-state layout is recorded only for an x86-64 exception context with some feature
  // enabled; otherwise XStateData stays zero and HasXStateData is false.
  if (exception && exception->Context()->architecture == kCpuArchitectureX86_64 &&
      exception->Context()->x86_64->xstate.enabled_features != 0) {
    const uint32_t enabled = exception->Context()->x86_64->xstate.enabled_features;
    MinidumpXStateConfigFeatureMscInfo& xstate = info.XStateData;
    xstate.SizeOfInfo = sizeof(xstate);
    xstate.ContextSize = (enabled & kXStateCetUserState) ? kMinidumpContextAMD64WithCetSize
                                                         : kMinidumpContextAMD64Size;
    // The top bit, kXStateEnabledFeaturesCompaction, is always added to the enabled bits.
    xstate.EnabledFeatures = enabled | kXStateEnabledFeaturesCompaction;
    if (enabled & kXStateCetUserState) {
      // Entry kXStateCetUserFeature gets offset kCetUserStateOffset and the size of CetUserState.
      xstate.Features[kXStateCetUserFeature] = {kCetUserStateOffset, sizeof(internal::CetUserState)};
    }
  }
}

bool MinidumpMiscInfoWriter::Freeze() {
  if (!MinidumpStreamWriter::Freeze()) return false;
  const uint32_t flags = misc_info_.Flags1;
  // Checks run from the newest version down, so the first match picks the largest size needed.
  // After InitializeFromSnapshot the build-string flag is always set, so at least the version 4
  // size is chosen.
  if (HasXStateData() || (flags & kMinidumpMiscInfo5ProcessCookie)) {
    misc_info_.SizeOfInfo = kMinidumpMiscInfo5Size;
  } else if (flags & kMinidumpMiscInfo4BuildString) {
    misc_info_.SizeOfInfo = kMinidumpMiscInfo4Size;
  } else if (flags & 0xF0) {
    misc_info_.SizeOfInfo = kMinidumpMiscInfo3Size;
  } else if (flags & kMinidumpMiscInfo1ProcessorPowerInfo) {
    misc_info_.SizeOfInfo = kMinidumpMiscInfo2Size;
  } else {
    misc_info_.SizeOfInfo = kMinidumpMiscInfoSize;
  }
  return true;
}

bool MinidumpMiscInfoWriter::WriteObject(FileWriterInterface* file_writer) {
  // Writes only the first SizeOfInfo bytes of the record, so fields past that size are left out.
  return file_writer->Write(&misc_info_, misc_info_.SizeOfInfo);
}

}  // namespace skorrel
