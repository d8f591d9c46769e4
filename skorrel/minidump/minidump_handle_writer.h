/*
 * Declares the handle data stream writer, which owns one descriptor per handle and one string
 * writer per distinct type name that those descriptors point into.
 */
#ifndef SKORREL_MINIDUMP_MINIDUMP_HANDLE_WRITER_H_
#define SKORREL_MINIDUMP_MINIDUMP_HANDLE_WRITER_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "skorrel/minidump/minidump_stream_writer.h"
#include "skorrel/minidump/minidump_string_writer.h"
#include "skorrel/snapshot/process_snapshot.h"

namespace skorrel {

// The target's handles; each type name is written once and shared by its handles.
class MinidumpHandleDataWriter final : public internal::MinidumpStreamWriter {
 public:
  void InitializeFromSnapshot(const std::vector<HandleSnapshot>& handles);

  uint32_t StreamType() const override { return kMinidumpStreamTypeHandleData; }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override;
  std::vector<MinidumpWritable*> Children() override;
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  // Filled by Freeze; WriteObject writes it ahead of descriptors_.
  MinidumpHandleDataStream header_ = {};
  std::vector<MinidumpHandleDescriptor> descriptors_;
  // Owns the shared type-name strings; the descriptors hold only their offsets.
  std::vector<std::unique_ptr<MinidumpUTF16StringWriter>> type_names_;
};

}  // namespace skorrel

#endif  // SKORREL_MINIDUMP_MINIDUMP_HANDLE_WRITER_H_
