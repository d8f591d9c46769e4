/*
 * Declares the system-information stream writer and the x86-64 processor-feature bitmap helper,
 * which sits in the internal namespace.
 */
#ifndef SKORREL_MINIDUMP_MINIDUMP_SYSTEM_INFO_WRITER_H_
#define SKORREL_MINIDUMP_MINIDUMP_SYSTEM_INFO_WRITER_H_

#include <memory>
#include <vector>

#include "skorrel/minidump/minidump_stream_writer.h"
#include "skorrel/minidump/minidump_string_writer.h"
#include "skorrel/snapshot/system_snapshot.h"

namespace skorrel {

class MinidumpSystemInfoWriter final : public internal::MinidumpStreamWriter {
 public:
  void InitializeFromSnapshot(const SystemSnapshot* system);
  // Read-only view of the record as filled so far; every field is zero until
  // InitializeFromSnapshot runs.
  const MinidumpSystemInfo& system_info() const { return system_info_; }

  uint32_t StreamType() const override { return kMinidumpStreamTypeSystemInfo; }

 protected:
  size_t SizeOfObject() override { return sizeof(system_info_); }
  std::vector<MinidumpWritable*> Children() override;
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  MinidumpSystemInfo system_info_ = {};
  // Created by InitializeFromSnapshot and handed out by Children as the record's only child.
  std::unique_ptr<MinidumpUTF16StringWriter> csd_version_;
};

namespace internal {
// The processor-feature bitmap of an x86-64 system's information, from its processor facts.
uint64_t ProcessorFeaturesBitmap(const SystemSnapshot& system);
}  // namespace internal

}  // namespace skorrel

#endif  // SKORREL_MINIDUMP_MINIDUMP_SYSTEM_INFO_WRITER_H_
