#ifndef SKORREL_MINIDUMP_MINIDUMP_MISC_INFO_WRITER_H_
#define SKORREL_MINIDUMP_MINIDUMP_MISC_INFO_WRITER_H_

#include "skorrel/minidump/minidump_stream_writer.h"
#include "skorrel/snapshot/process_snapshot.h"

namespace skorrel {

// The process's identity and times, the processor's speed, the time zone, the system's build
// text and, with an x86-64 exception context that has extended state, that state's layout.
class MinidumpMiscInfoWriter final : public internal::MinidumpStreamWriter {
 public:
  void InitializeFromSnapshot(const ProcessSnapshot* process_snapshot);
  const MinidumpMiscInfo5& misc_info() const { return misc_info_; }
  // Whether the record describes an exception context's extended state.
  bool HasXStateData() const { return misc_info_.XStateData.SizeOfInfo != 0; }

  uint32_t StreamType() const override { return kMinidumpStreamTypeMiscInfo; }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override { return misc_info_.SizeOfInfo; }
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  MinidumpMiscInfo5 misc_info_ = {};
};

namespace internal {
// Whole seconds of a duration, rounded to the nearest; 0xFFFFFFFF when that does not fit.
uint32_t RoundedSeconds(const TimeValue& time);
}  // namespace internal

}  // namespace skorrel

#endif  // SKORREL_MINIDUMP_MINIDUMP_MISC_INFO_WRITER_H_
