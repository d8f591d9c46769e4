#ifndef SKORREL_SNAPSHOT_MODULE_SNAPSHOT_WIN_H_
#define SKORREL_SNAPSHOT_MODULE_SNAPSHOT_WIN_H_

#include <memory>
#include <optional>
#include <string>

#include "skorrel/snapshot/module_snapshot.h"
#include "skorrel/snapshot/pe_image_reader.h"
#include "skorrel/snapshot/process_info.h"
#include "skorrel/snapshot/process_memory_range.h"
#include "skorrel/snapshot/skorrel_info_reader.h"

namespace skorrel {

class ProcessReaderWin;

// A module loaded in a live target. The headers, debug record and module information record are
// read at initialisation; the version resource on first request; annotations, extra ranges and
// user streams each time they are asked for.
class ModuleSnapshotWin final : public ModuleSnapshot {
 public:
  ModuleSnapshotWin() = default;
  ModuleSnapshotWin(const ModuleSnapshotWin&) = delete;
  ModuleSnapshotWin& operator=(const ModuleSnapshotWin&) = delete;
  ~ModuleSnapshotWin() override = default;

  // `process_reader` must outlive this object. False only when the image cannot be read as one
  // range, which drops the module from a snapshot. Every read of the module's image and records,
  // now and later, spends from `budget` when there is one (it must outlive this object).
  bool Initialize(const ProcessReaderWin* process_reader, const ProcessInfo::Module& process_reader_module,
                  ReadBudget* budget = nullptr);

  // The same over any target memory, for a reader that has no live process behind it.
  bool InitializeWithMemory(const ProcessMemory* memory, bool is_64_bit, const ProcessInfo::Module& module,
                            const ResourceLocales& locales, ReadBudget* budget = nullptr);

  // The module's options: all zero without a valid record.
  void GetSkorrelOptions(uint8_t* handler_behavior, uint8_t* system_crash_reporter_forwarding,
                         uint8_t* gather_indirectly_referenced_memory, uint32_t* indirectly_referenced_memory_cap) const;

  const PEImageReader& pe_image_reader() const { return *pe_image_reader_; }

  // The module's published streams as the process snapshot vetted them when it was taken; from
  // then on CustomMinidumpStreams returns these instead of reading the client's list again.
  void SetCustomMinidumpStreams(std::vector<UserMinidumpStream> streams) { vetted_streams_ = std::move(streams); }

  // ModuleSnapshot:
  std::string Name() const override;
  uint64_t Address() const override;
  uint64_t Size() const override;
  uint32_t Timestamp() const override;
  void FileVersion(uint16_t* version_0, uint16_t* version_1, uint16_t* version_2,
                   uint16_t* version_3) const override;
  void SourceVersion(uint16_t* version_0, uint16_t* version_1, uint16_t* version_2,
                     uint16_t* version_3) const override;
  ModuleType GetModuleType() const override;
  void UUIDAndAge(UUID* uuid, uint32_t* age) const override;
  std::string DebugFileName() const override;
  std::vector<uint8_t> BuildID() const override;
  std::vector<std::string> AnnotationsVector() const override;
  std::map<std::string, std::string> AnnotationsSimpleMap() const override;
  std::vector<AnnotationSnapshot> AnnotationObjects() const override;
  std::vector<AddressRange> ExtraMemoryRanges() const override;
  std::vector<UserMinidumpStream> CustomMinidumpStreams() const override;

 private:
  enum class VersionState { kNotTried, kFailed, kRead };
  // Null when the module has no version resource.
  const internal::VSFixedFileInfo* VSFixedFileInfo() const;

  std::wstring name_;
  std::string pdb_name_;
  UUID uuid_;
  uint32_t age_ = 0;
  uint32_t timestamp_ = 0;
  ProcessMemoryRange process_memory_range_;
  std::unique_ptr<PEImageReader> pe_image_reader_;
  std::unique_ptr<SkorrelInfoReader> skorrel_info_reader_;
  mutable internal::VSFixedFileInfo vs_fixed_file_info_ = {};
  mutable VersionState vs_fixed_file_info_state_ = VersionState::kNotTried;
  std::optional<std::vector<UserMinidumpStream>> vetted_streams_;
  bool initialized_ = false;
};

namespace internal {
// The module type that a version resource's dwFileType stands for.
ModuleSnapshot::ModuleType ModuleTypeFromFileType(uint32_t file_type);
}  // namespace internal

}  // namespace skorrel

#endif  // SKORREL_SNAPSHOT_MODULE_SNAPSHOT_WIN_H_
