#ifndef SKORREL_MINIDUMP_MINIDUMP_MODULE_SKORREL_INFO_WRITER_H_
#define SKORREL_MINIDUMP_MINIDUMP_MODULE_SKORREL_INFO_WRITER_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "skorrel/minidump/minidump_annotation_writer.h"
#include "skorrel/minidump/minidump_simple_string_dictionary_writer.h"
#include "skorrel/minidump/minidump_stream_writer.h"
#include "skorrel/minidump/minidump_string_writer.h"
#include "skorrel/minidump/minidump_writable.h"
#include "skorrel/snapshot/module_snapshot.h"
#include "skorrel/snapshot/process_snapshot.h"
#include "skorrel/util/uuid.h"

namespace skorrel {

// What one module exposed through its module information record: plain annotations, its
// dictionary and its typed annotations, each absent (0/0) when there is nothing.
class MinidumpModuleSkorrelInfoWriter final : public MinidumpWritable {
 public:
  MinidumpModuleSkorrelInfoWriter();
  ~MinidumpModuleSkorrelInfoWriter() override;

  // Takes only the parts that have something in them.
  void InitializeFromSnapshot(const ModuleSnapshot* module_snapshot);

  void SetListAnnotations(std::unique_ptr<MinidumpUTF8StringListWriter> list_annotations);
  void SetSimpleAnnotations(std::unique_ptr<MinidumpSimpleStringDictionaryWriter> simple_annotations);
  void SetAnnotationObjects(std::unique_ptr<MinidumpAnnotationListWriter> annotation_objects);

  // Whether the record has anything to say; a module without is left out of the list.
  bool IsUseful() const;

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override;
  std::vector<MinidumpWritable*> Children() override;
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  MinidumpModuleSkorrelInfo record_ = {};
  std::unique_ptr<MinidumpUTF8StringListWriter> list_annotations_;
  std::unique_ptr<MinidumpSimpleStringDictionaryWriter> simple_annotations_;
  std::unique_ptr<MinidumpAnnotationListWriter> annotation_objects_;
};

// The modules that have a record, each linked with its position in the module list stream.
class MinidumpModuleSkorrelInfoListWriter final : public MinidumpWritable {
 public:
  MinidumpModuleSkorrelInfoListWriter();
  ~MinidumpModuleSkorrelInfoListWriter() override;

  // Modules in the order of the module list stream; those with nothing to record get no link.
  void InitializeFromSnapshot(const std::vector<const ModuleSnapshot*>& module_snapshots);

  // Links `module` with its position in the module list stream. A position that does not fit
  // the link's 32 bits drops the module (logged) and returns false.
  bool AddModule(std::unique_ptr<MinidumpModuleSkorrelInfoWriter> module, size_t minidump_module_list_index);

  bool IsUseful() const { return !modules_.empty(); }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override;
  std::vector<MinidumpWritable*> Children() override;
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  // links_[i] refers to modules_[i]; the locations are registered at freeze time, once the
  // vector no longer grows.
  std::vector<MinidumpModuleSkorrelInfoLink> links_;
  std::vector<std::unique_ptr<MinidumpModuleSkorrelInfoWriter>> modules_;
};

// The module information stream: the report's identity, the process annotations and the
// per-module records.
class MinidumpSkorrelInfoWriter final : public internal::MinidumpStreamWriter {
 public:
  MinidumpSkorrelInfoWriter();
  ~MinidumpSkorrelInfoWriter() override;

  // The snapshot's process annotations must be final by now.
  void InitializeFromSnapshot(const ProcessSnapshot* process_snapshot);

  void SetReportID(const UUID& report_id);
  void SetClientID(const UUID& client_id);
  void SetSimpleAnnotations(std::unique_ptr<MinidumpSimpleStringDictionaryWriter> simple_annotations);
  void SetModuleList(std::unique_ptr<MinidumpModuleSkorrelInfoListWriter> module_list);
  void SetAddressMask(uint64_t address_mask);

  // Whether the stream is worth adding to the file: an identity, process annotations or at
  // least one module record.
  bool IsUseful() const;

  uint32_t StreamType() const override { return kMinidumpStreamTypeSkorrelInfo; }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override;
  std::vector<MinidumpWritable*> Children() override;
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  MinidumpSkorrelInfo skorrel_info_ = {};
  std::unique_ptr<MinidumpSimpleStringDictionaryWriter> simple_annotations_;
  std::unique_ptr<MinidumpModuleSkorrelInfoListWriter> module_list_;
};

}  // namespace skorrel

#endif  // SKORREL_MINIDUMP_MINIDUMP_MODULE_SKORREL_INFO_WRITER_H_
