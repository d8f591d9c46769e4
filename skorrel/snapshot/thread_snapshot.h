#ifndef SKORREL_SNAPSHOT_THREAD_SNAPSHOT_H_
#define SKORREL_SNAPSHOT_THREAD_SNAPSHOT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "skorrel/snapshot/cpu_context.h"
#include "skorrel/snapshot/memory_snapshot.h"

namespace skorrel {

// One thread of a snapshot.
class ThreadSnapshot {
 public:
  virtual ~ThreadSnapshot() = default;

  virtual const CpuContext* Context() const = 0;
  // Null when the stack could not be captured.
  virtual const MemorySnapshot* Stack() const = 0;
  virtual uint64_t ThreadID() const = 0;
  virtual std::string ThreadName() const = 0;
  virtual int SuspendCount() const = 0;
  virtual int Priority() const = 0;
  virtual uint64_t ThreadSpecificDataAddress() const = 0;
  virtual std::vector<const MemorySnapshot*> ExtraMemory() const = 0;
};

}  // namespace skorrel

#endif  // SKORREL_SNAPSHOT_THREAD_SNAPSHOT_H_
