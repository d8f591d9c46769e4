#ifndef SKORREL_SNAPSHOT_PROCESS_SNAPSHOT_H_
#define SKORREL_SNAPSHOT_PROCESS_SNAPSHOT_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "skorrel/snapshot/exception_snapshot.h"
#include "skorrel/snapshot/memory_snapshot.h"
#include "skorrel/snapshot/module_snapshot.h"
#include "skorrel/snapshot/process_memory.h"
#include "skorrel/snapshot/process_types.h"
#include "skorrel/snapshot/system_snapshot.h"
#include "skorrel/snapshot/thread_snapshot.h"
#include "skorrel/util/uuid.h"

namespace skorrel {

// A module that the target loaded and unloaded again.
struct UnloadedModuleSnapshot {
  uint64_t address = 0;
  uint64_t size = 0;
  uint32_t checksum = 0;
  uint32_t timestamp = 0;
  std::string name;  // UTF-8
};

// One region of the target's memory map, as the system described it.
struct MemoryMapRegionSnapshot {
  internal::MemoryBasicInformation64 memory_info;
};

// One handle the target held.
struct HandleSnapshot {
  std::string type_name;  // UTF-8
  uint32_t handle = 0;
  uint32_t attributes = 0;
  uint32_t granted_access = 0;
  uint32_t pointer_count = 0;
  uint32_t handle_count = 0;
};

// The read-only picture of a process that a minidump is written from.
class ProcessSnapshot {
 public:
  virtual ~ProcessSnapshot() = default;

  virtual uint32_t ProcessID() const = 0;
  virtual uint32_t ParentProcessID() const = 0;
  virtual TimeValue SnapshotTime() const = 0;
  virtual TimeValue ProcessStartTime() const = 0;
  virtual void ProcessCPUTimes(TimeValue* user_time, TimeValue* system_time) const = 0;
  virtual const UUID& ReportID() const = 0;
  virtual const UUID& ClientID() const = 0;
  virtual const std::map<std::string, std::string>& AnnotationsSimpleMap() const = 0;
  virtual const SystemSnapshot* System() const = 0;
  virtual std::vector<const ThreadSnapshot*> Threads() const = 0;
  virtual std::vector<const ModuleSnapshot*> Modules() const = 0;
  virtual std::vector<UnloadedModuleSnapshot> UnloadedModules() const = 0;
  // Null for a dump without an exception.
  virtual const ExceptionSnapshot* Exception() const = 0;
  virtual std::vector<const MemoryMapRegionSnapshot*> MemoryMap() const = 0;
  virtual std::vector<HandleSnapshot> Handles() const = 0;
  virtual std::vector<const MemorySnapshot*> ExtraMemory() const = 0;
  virtual const ProcessMemory* Memory() const = 0;
};

}  // namespace skorrel

#endif  // SKORREL_SNAPSHOT_PROCESS_SNAPSHOT_H_
