#ifndef SKORREL_SNAPSHOT_PROCESS_SNAPSHOT_WIN_H_
#define SKORREL_SNAPSHOT_PROCESS_SNAPSHOT_WIN_H_

#include <windows.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "skorrel/snapshot/exception_snapshot_win.h"
#include "skorrel/snapshot/memory_snapshot_generic.h"
#include "skorrel/snapshot/module_snapshot_win.h"
#include "skorrel/snapshot/process_reader_win.h"
#include "skorrel/snapshot/process_snapshot.h"
#include "skorrel/snapshot/system_snapshot_win.h"
#include "skorrel/snapshot/thread_snapshot_win.h"

namespace skorrel {

// What the client's modules ask of the handler, merged over the modules.
struct SkorrelInfoClientOptions {
  uint8_t handler_behavior = 0;                     // TriState; disabled means no dump
  uint8_t system_crash_reporter_forwarding = 0;     // TriState
  uint8_t gather_indirectly_referenced_memory = 0;  // TriState
  uint32_t indirectly_referenced_memory_cap = 0;    // bytes
};

namespace internal {
// The first module with a non-zero value decides each option; the cap goes with the module that
// decides whether to gather indirectly referenced memory.
SkorrelInfoClientOptions MergeClientOptions(const std::vector<SkorrelInfoClientOptions>& module_options);
}  // namespace internal

// What one capture may spend reading its modules' images and information records, all modules
// together. A well-behaved process of a few hundred modules needs a few thousand reads; a client
// whose loader lists name thousands of crafted images gets its first modules described and the
// rest listed by name and address only.
constexpr uint64_t kModuleReadBudgetReads = 20000;
constexpr uint64_t kModuleReadBudgetBytes = 128 * 1024 * 1024;

// The most memory around pointers that one capture keeps, whatever cap the client asks for.
constexpr uint32_t kMaxIndirectlyReferencedMemory = 16 * 1024 * 1024;

// A live, suspended process turned into a snapshot. Target memory is only referenced: the
// process must stay suspended until the snapshot is destroyed.
class ProcessSnapshotWin final : public ProcessSnapshot {
 public:
  ProcessSnapshotWin() = default;
  ProcessSnapshotWin(const ProcessSnapshotWin&) = delete;
  ProcessSnapshotWin& operator=(const ProcessSnapshotWin&) = delete;
  ~ProcessSnapshotWin() override = default;

  // `process` must outlive this object. `exception_information_address` is the client's
  // ExceptionInformation record, 0 for a dump without an exception. Fails only when the process
  // cannot be read or a given exception cannot be; every other part that cannot be read is
  // logged and left out.
  bool Initialize(HANDLE process, ProcessSuspensionState suspension_state, WinVMAddress exception_information_address,
                  WinVMAddress debug_critical_section_address);

  void SetClientID(const UUID& client_id) { client_id_ = client_id; }
  void SetReportID(const UUID& report_id) { report_id_ = report_id; }
  void SetAnnotationsSimpleMap(const std::map<std::string, std::string>& annotations) {
    annotations_simple_map_ = annotations;
  }
  const SkorrelInfoClientOptions& GetSkorrelInfoClientOptions() const { return options_; }

  // ProcessSnapshot:
  uint32_t ProcessID() const override;
  uint32_t ParentProcessID() const override;
  TimeValue SnapshotTime() const override { return snapshot_time_; }
  TimeValue ProcessStartTime() const override;
  void ProcessCPUTimes(TimeValue* user_time, TimeValue* system_time) const override;
  const UUID& ReportID() const override { return report_id_; }
  const UUID& ClientID() const override { return client_id_; }
  const std::map<std::string, std::string>& AnnotationsSimpleMap() const override { return annotations_simple_map_; }
  const SystemSnapshot* System() const override { return &system_; }
  std::vector<const ThreadSnapshot*> Threads() const override;
  std::vector<const ModuleSnapshot*> Modules() const override;
  std::vector<UnloadedModuleSnapshot> UnloadedModules() const override { return unloaded_modules_; }
  const ExceptionSnapshot* Exception() const override { return exception_.get(); }
  std::vector<const MemoryMapRegionSnapshot*> MemoryMap() const override;
  std::vector<HandleSnapshot> Handles() const override;
  std::vector<const MemorySnapshot*> ExtraMemory() const override;
  const ProcessMemory* Memory() const override { return process_reader_.Memory(); }

 private:
  template <class Traits>
  void AddMemorySnapshotsForProcessEnvironment(WinVMAddress debug_critical_section_address);
  template <class Traits>
  void AddMemorySnapshotsForLoaderList(WinVMAddress list_head_address, const internal::ListEntry<Traits>& head,
                                       size_t link_offset);
  template <class Traits>
  void AddMemorySnapshotForUnicodeString(const internal::UnicodeString<Traits>& string);
  void AddMemorySnapshotForEnvironment(WinVMAddress environment);
  void AddMemorySnapshot(WinVMAddress address, WinVMSize size);
  void InitializeUnloadedModules();

  // First, so that everything reading through it goes before it.
  ProcessReaderWin process_reader_;
  // Spent by every module's reads of its image and records; outlives the modules.
  ReadBudget module_read_budget_{kModuleReadBudgetReads, kModuleReadBudgetBytes};
  SystemSnapshotWin system_;
  std::vector<std::unique_ptr<ThreadSnapshotWin>> threads_;
  std::vector<std::unique_ptr<ModuleSnapshotWin>> modules_;
  std::vector<UnloadedModuleSnapshot> unloaded_modules_;
  std::unique_ptr<ExceptionSnapshotWin> exception_;
  std::vector<MemoryMapRegionSnapshot> memory_map_;
  std::vector<std::unique_ptr<MemorySnapshotGeneric>> extra_memory_;
  UUID report_id_;
  UUID client_id_;
  std::map<std::string, std::string> annotations_simple_map_;
  TimeValue snapshot_time_;
  SkorrelInfoClientOptions options_;
  bool initialized_ = false;
};

}  // namespace skorrel

#endif  // SKORREL_SNAPSHOT_PROCESS_SNAPSHOT_WIN_H_
