/*
 * Declares the module snapshot read back from a stored minidump. Initialize fills the private
 * fields once. Each override then returns a copy of a field or of a value from the module record.
 * Extra memory ranges and custom streams are always empty.
 */
#ifndef SKORREL_SNAPSHOT_MINIDUMP_MODULE_SNAPSHOT_MINIDUMP_H_
#define SKORREL_SNAPSHOT_MINIDUMP_MODULE_SNAPSHOT_MINIDUMP_H_

#include "skorrel/snapshot/minidump/minidump_file_reader.h"
#include "skorrel/snapshot/module_snapshot.h"

namespace skorrel::internal {

// One module of a minidump's module list with its annotations.
class ModuleSnapshotMinidump final : public ModuleSnapshot {
 public:
  ModuleSnapshotMinidump() = default;
  // Not copyable; the process snapshot holds each one through a unique_ptr.
  ModuleSnapshotMinidump(const ModuleSnapshotMinidump&) = delete;
  ModuleSnapshotMinidump& operator=(const ModuleSnapshotMinidump&) = delete;

  // Reads the 108-byte record at `module_rva` and, when `skorrel_info` is not null, the module's
  // annotations that it locates.
  bool Initialize(MinidumpFileReader* reader, RVA64 module_rva, const MinidumpLocationDescriptor* skorrel_info);

  std::string Name() const override { return name_; }
  uint64_t Address() const override { return module_.BaseOfImage; }
  uint64_t Size() const override { return module_.SizeOfImage; }
  uint32_t Timestamp() const override { return module_.TimeDateStamp; }
  void FileVersion(uint16_t* version_0, uint16_t* version_1, uint16_t* version_2,
                   uint16_t* version_3) const override;
  void SourceVersion(uint16_t* version_0, uint16_t* version_1, uint16_t* version_2,
                     uint16_t* version_3) const override;
  ModuleType GetModuleType() const override;
  // Returns the uuid and age from a PDB70 CodeView record, or the defaults when the module has
  // none.
  void UUIDAndAge(UUID* uuid, uint32_t* age) const override;
  std::string DebugFileName() const override { return debug_file_name_; }
  // Empty unless the CodeView record carries the build-id signature.
  std::vector<uint8_t> BuildID() const override { return build_id_; }
  std::vector<std::string> AnnotationsVector() const override { return annotations_vector_; }
  std::map<std::string, std::string> AnnotationsSimpleMap() const override { return annotations_simple_map_; }
  std::vector<AnnotationSnapshot> AnnotationObjects() const override { return annotation_objects_; }
  std::vector<AddressRange> ExtraMemoryRanges() const override { return {}; }
  std::vector<UserMinidumpStream> CustomMinidumpStreams() const override { return {}; }

 private:
  // Sets either the uuid, age and debug file name or the build id, depending on the record's
  // signature.
  bool ReadCodeView(MinidumpFileReader* reader);

  // Zero-filled until Initialize reads the record.
  MinidumpModule module_ = {};
  std::string name_;
  UUID uuid_;
  uint32_t age_ = 0;
  std::string debug_file_name_;
  std::vector<uint8_t> build_id_;
  // These three annotation fields stay empty when the dump gives no skorrel info location for this
  // module.
  std::vector<std::string> annotations_vector_;
  std::map<std::string, std::string> annotations_simple_map_;
  std::vector<AnnotationSnapshot> annotation_objects_;
};

}  // namespace skorrel::internal

#endif  // SKORREL_SNAPSHOT_MINIDUMP_MODULE_SNAPSHOT_MINIDUMP_H_
