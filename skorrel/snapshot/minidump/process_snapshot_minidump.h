#ifndef SKORREL_SNAPSHOT_MINIDUMP_PROCESS_SNAPSHOT_MINIDUMP_H_
#define SKORREL_SNAPSHOT_MINIDUMP_PROCESS_SNAPSHOT_MINIDUMP_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "skorrel/minidump/minidump_format.h"
#include "skorrel/snapshot/minidump/minidump_file_reader.h"
#include "skorrel/snapshot/minidump/minidump_stack_stream.h"
#include "skorrel/snapshot/minidump/module_snapshot_minidump.h"
#include "skorrel/snapshot/process_snapshot.h"
#include "skorrel/util/file_interface.h"

namespace skorrel {

namespace internal {
class SystemSnapshotMinidump;
class ThreadSnapshotMinidump;
class ExceptionSnapshotMinidump;
}  // namespace internal

// A stored minidump read back as a snapshot. Every record is checked while the file is read; a
// file that breaks any rule is not read at all. Register contexts are checked and kept as the
// bytes the file holds, not converted: Context() of threads and the exception is null, and the
// memory and handle answers are empty.
class ProcessSnapshotMinidump final : public ProcessSnapshot {
 public:
  ProcessSnapshotMinidump();
  ProcessSnapshotMinidump(const ProcessSnapshotMinidump&) = delete;
  ProcessSnapshotMinidump& operator=(const ProcessSnapshotMinidump&) = delete;
  ~ProcessSnapshotMinidump() override;

  // Reads the whole file; call once.
  bool Initialize(FileReaderInterface* file);

  uint32_t ProcessID() const override { return process_id_; }
  uint32_t ParentProcessID() const override { return 0; }
  TimeValue SnapshotTime() const override;
  TimeValue ProcessStartTime() const override;
  void ProcessCPUTimes(TimeValue* user_time, TimeValue* system_time) const override;
  const UUID& ReportID() const override { return report_id_; }
  const UUID& ClientID() const override { return client_id_; }
  const std::map<std::string, std::string>& AnnotationsSimpleMap() const override { return annotations_simple_map_; }
  const SystemSnapshot* System() const override;
  std::vector<const ThreadSnapshot*> Threads() const override;
  std::vector<const ModuleSnapshot*> Modules() const override;
  std::vector<UnloadedModuleSnapshot> UnloadedModules() const override { return {}; }
  const ExceptionSnapshot* Exception() const override;
  std::vector<const MemoryMapRegionSnapshot*> MemoryMap() const override { return {}; }
  std::vector<HandleSnapshot> Handles() const override { return {}; }
  std::vector<const MemorySnapshot*> ExtraMemory() const override { return {}; }
  const ProcessMemory* Memory() const override { return nullptr; }

  // Streams of types this system does not know, in directory order.
  struct CustomStream {
    uint32_t stream_type;
    std::vector<uint8_t> data;
  };
  const std::vector<CustomStream>& CustomMinidumpStreams() const { return custom_streams_; }
  uint32_t SkorrelInfoReserved() const { return skorrel_info_reserved_; }
  uint64_t AddressMask() const { return address_mask_; }
  // The build string of the misc info record, and the OS version text taken from it.
  const std::string& BuildString() const { return build_string_; }
  const std::string& FullVersion() const { return full_version_; }
  // The handler's unwound stacks; null when the dump has no stack stream or an unusable one.
  const StackStream* Stack() const { return stack_ ? &*stack_ : nullptr; }

 private:
  const MinidumpLocationDescriptor* Stream(uint32_t type) const;
  bool ReadDirectory();
  bool ReadSkorrelInfo();
  bool ReadMiscInfo();
  bool ReadModules();
  bool ReadSystemInfo();
  bool CheckMemoryInfoList();
  bool CheckMemoryList();
  bool ReadThreads();
  bool ReadCustomStreams();
  bool ReadException();
  // Never fails the read: a damaged stack stream is logged and left out.
  void ReadStack();
  // A thread or exception context of the dump's architecture, or none.
  bool CheckContext(const MinidumpLocationDescriptor& location, std::vector<uint8_t>* context);

  internal::MinidumpFileReader reader_;
  MinidumpHeader header_ = {};
  std::vector<MinidumpDirectory> directory_;
  std::map<uint32_t, MinidumpLocationDescriptor> streams_;

  bool skorrel_info_read_ = false;
  uint32_t skorrel_info_version_ = 0;
  UUID report_id_;
  UUID client_id_;
  std::map<std::string, std::string> annotations_simple_map_;
  MinidumpLocationDescriptor module_list_links_ = {};
  uint32_t skorrel_info_reserved_ = 0;
  uint64_t address_mask_ = 0;

  uint32_t process_id_ = 0;
  uint32_t process_create_time_ = 0;
  uint32_t process_user_time_ = 0;
  uint32_t process_kernel_time_ = 0;
  std::string build_string_;
  std::string full_version_;

  std::vector<std::unique_ptr<internal::ModuleSnapshotMinidump>> modules_;
  std::unique_ptr<internal::SystemSnapshotMinidump> system_;
  std::vector<std::unique_ptr<internal::ThreadSnapshotMinidump>> threads_;
  std::unique_ptr<internal::ExceptionSnapshotMinidump> exception_;
  std::vector<CustomStream> custom_streams_;
  std::optional<StackStream> stack_;
};

// The architecture a minidump's system info record names.
CpuArchitecture MinidumpProcessorArchitectureToCpu(uint16_t processor_architecture);

}  // namespace skorrel

#endif  // SKORREL_SNAPSHOT_MINIDUMP_PROCESS_SNAPSHOT_MINIDUMP_H_
