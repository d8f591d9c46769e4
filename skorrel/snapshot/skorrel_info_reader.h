/*
 * Declares a reader that Initialize fills once and const accessors then answer. Every field starts
 * at zero, so before Initialize or after it fails, each accessor returns zero. For the option
 * bytes, zero is kTriStateUnset.
 */
#ifndef SKORREL_SNAPSHOT_SKORREL_INFO_READER_H_
#define SKORREL_SNAPSHOT_SKORREL_INFO_READER_H_

#include <cstdint>

#include "skorrel/snapshot/process_memory_range.h"
#include "skorrel/snapshot/skorrel_info_types.h"

namespace skorrel {

// The module information record of one module, read once and validated. Its pointers are
// widened to 64 bits whatever the target's bitness.
class SkorrelInfoReader {
 public:
  SkorrelInfoReader() = default;
  SkorrelInfoReader(const SkorrelInfoReader&) = delete;
  SkorrelInfoReader& operator=(const SkorrelInfoReader&) = delete;
  ~SkorrelInfoReader() = default;

  // `memory` is restricted to the record (and carries the target's bitness).
  bool Initialize(const ProcessMemoryRange& memory, WinVMAddress address);

  // Each option accessor returns kTriStateUnset, kTriStateEnabled or kTriStateDisabled, since
  // out-of-range bytes are replaced while reading.
  uint8_t HandlerBehavior() const { return handler_behavior_; }
  uint8_t SystemCrashReporterForwarding() const { return system_crash_reporter_forwarding_; }
  uint8_t GatherIndirectlyReferencedMemory() const { return gather_indirectly_referenced_memory_; }
  uint32_t IndirectlyReferencedMemoryCap() const { return indirectly_referenced_memory_cap_; }
  // These are addresses in the target process. Each is zero when the record holds zero or is too
  // short to contain the field.
  WinVMAddress ExtraMemoryRanges() const { return extra_memory_ranges_; }
  WinVMAddress SimpleAnnotations() const { return simple_annotations_; }
  WinVMAddress AnnotationsList() const { return annotations_list_; }
  WinVMAddress UserDataMinidumpStreamHead() const { return user_data_minidump_stream_head_; }

 private:
  // Initialize instantiates this with internal::Traits32 or internal::Traits64, matching the
  // pointer width of the memory range.
  template <class Traits>
  bool Read(const ProcessMemoryRange& memory, WinVMAddress address);

  uint32_t indirectly_referenced_memory_cap_ = 0;
  uint8_t handler_behavior_ = 0;
  uint8_t system_crash_reporter_forwarding_ = 0;
  uint8_t gather_indirectly_referenced_memory_ = 0;
  WinVMAddress extra_memory_ranges_ = 0;
  WinVMAddress simple_annotations_ = 0;
  WinVMAddress user_data_minidump_stream_head_ = 0;
  WinVMAddress annotations_list_ = 0;
  // Set only by a successful Initialize, which requires it to be clear on entry.
  bool initialized_ = false;
};

}  // namespace skorrel

#endif  // SKORREL_SNAPSHOT_SKORREL_INFO_READER_H_
