/*
 * Declares the writer of the unloaded-module list stream.
 */
#ifndef SKORREL_MINIDUMP_MINIDUMP_UNLOADED_MODULE_WRITER_H_
#define SKORREL_MINIDUMP_MINIDUMP_UNLOADED_MODULE_WRITER_H_

#include <memory>
#include <vector>

#include "skorrel/minidump/minidump_stream_writer.h"
#include "skorrel/minidump/minidump_string_writer.h"
#include "skorrel/snapshot/process_snapshot.h"

namespace skorrel {

// A stream laid out as header, then entries, then name strings.
class MinidumpUnloadedModuleListWriter final : public internal::MinidumpStreamWriter {
 public:
  void InitializeFromSnapshot(const std::vector<UnloadedModuleSnapshot>& modules);

  uint32_t StreamType() const override { return kMinidumpStreamTypeUnloadedModuleList; }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override;
  std::vector<MinidumpWritable*> Children() override;
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  // Stays zero until Freeze fills it.
  MinidumpUnloadedModuleList header_ = {};
  std::vector<MinidumpUnloadedModule> modules_;
  // One writer per module, in module order; each is a child.
  std::vector<std::unique_ptr<MinidumpUTF16StringWriter>> names_;
};

}  // namespace skorrel

#endif  // SKORREL_MINIDUMP_MINIDUMP_UNLOADED_MODULE_WRITER_H_
