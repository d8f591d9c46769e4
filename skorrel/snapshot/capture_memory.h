#ifndef SKORREL_SNAPSHOT_CAPTURE_MEMORY_H_
#define SKORREL_SNAPSHOT_CAPTURE_MEMORY_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "skorrel/snapshot/cpu_context.h"
#include "skorrel/snapshot/memory_snapshot.h"
#include "skorrel/snapshot/target_decoders.h"

namespace skorrel {

// Captures the memory that register values and stack words point to, so that a dump shows the
// objects a crashing function was working on. What is readable and what is kept is the
// delegate's business; this only picks the candidate ranges.
class CaptureMemory {
 public:
  class Delegate {
   public:
    virtual bool Is64Bit() const = 0;
    virtual bool ReadMemory(uint64_t at, uint64_t num_bytes, void* into) const = 0;
    virtual std::vector<AddressRange> GetReadableRanges(const AddressRange& range) const = 0;
    virtual void AddNewMemorySnapshot(const AddressRange& range) = 0;
    // True once nothing more would be kept, so that the scan can stop.
    virtual bool BudgetSpent() const = 0;

   protected:
    ~Delegate() = default;
  };

  // The range around every register value that may be a pointer (not the stack pointer).
  static void PointedToByContext(const CpuContext& context, Delegate* delegate);

  // The range around every pointer-sized word of `memory`, read a piece at a time, until the
  // delegate's budget is spent.
  static void PointedToByMemoryRange(const MemorySnapshot& memory, Delegate* delegate);

  // The candidate range around `value`: none for small values and the top 64 KiB.
  static void MaybeCaptureMemoryAround(Delegate* delegate, uint64_t value);
};

}  // namespace skorrel

#endif  // SKORREL_SNAPSHOT_CAPTURE_MEMORY_H_
