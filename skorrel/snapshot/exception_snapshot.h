/*
 * Read-only view of the exception a snapshot was captured for. It covers the thread and its
 * register context, the exception code, flags, address and parameter codes, and any extra memory
 * captured with it.
 */
#ifndef SKORREL_SNAPSHOT_EXCEPTION_SNAPSHOT_H_
#define SKORREL_SNAPSHOT_EXCEPTION_SNAPSHOT_H_

#include <cstdint>
#include <vector>

#include "skorrel/snapshot/cpu_context.h"
#include "skorrel/snapshot/memory_snapshot.h"

namespace skorrel {

// The exception a snapshot was taken for.
class ExceptionSnapshot {
 public:
  virtual ~ExceptionSnapshot() = default;

  virtual const CpuContext* Context() const = 0;
  virtual uint64_t ThreadID() const = 0;
  virtual uint32_t Exception() const = 0;
  virtual uint32_t ExceptionInfo() const = 0;  // the flags
  virtual uint64_t ExceptionAddress() const = 0;
  virtual const std::vector<uint64_t>& Codes() const = 0;
  virtual std::vector<const MemorySnapshot*> ExtraMemory() const = 0;
};

}  // namespace skorrel

#endif  // SKORREL_SNAPSHOT_EXCEPTION_SNAPSHOT_H_
