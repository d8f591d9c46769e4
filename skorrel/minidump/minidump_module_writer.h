#ifndef SKORREL_MINIDUMP_MINIDUMP_MODULE_WRITER_H_
#define SKORREL_MINIDUMP_MINIDUMP_MODULE_WRITER_H_

#include <memory>
#include <string>
#include <vector>

#include "skorrel/minidump/minidump_stream_writer.h"
#include "skorrel/minidump/minidump_string_writer.h"
#include "skorrel/snapshot/module_snapshot.h"

namespace skorrel {

// A module's CodeView record: its debug identity and debug file name.
class MinidumpModuleCodeViewRecordPDB70Writer final : public MinidumpWritable {
 public:
  MinidumpModuleCodeViewRecordPDB70Writer(const UUID& uuid, uint32_t age, std::string pdb_name);

 protected:
  size_t SizeOfObject() override { return sizeof(record_) + pdb_name_.size() + 1; }
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  CodeViewRecordPDB70 record_;
  std::string pdb_name_;
};

// The module list: one record per module, then each module's name and CodeView record.
class MinidumpModuleListWriter final : public internal::MinidumpStreamWriter {
 public:
  void InitializeFromSnapshot(const std::vector<const ModuleSnapshot*>& modules);

  uint32_t StreamType() const override { return kMinidumpStreamTypeModuleList; }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override;
  std::vector<MinidumpWritable*> Children() override;
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  std::vector<MinidumpModule> modules_;
  std::vector<std::unique_ptr<MinidumpWritable>> children_;
};

}  // namespace skorrel

#endif  // SKORREL_MINIDUMP_MINIDUMP_MODULE_WRITER_H_
