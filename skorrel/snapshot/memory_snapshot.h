#ifndef SKORREL_SNAPSHOT_MEMORY_SNAPSHOT_H_
#define SKORREL_SNAPSHOT_MEMORY_SNAPSHOT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "skorrel/snapshot/target_decoders.h"

namespace skorrel {

// The most that reading a range holds at once, whatever size the target claims for it.
constexpr size_t kMemorySnapshotPieceSize = 256 * 1024;

// A range of the target's memory whose bytes are read only when a consumer asks for them.
class MemorySnapshot {
 public:
  class Delegate {
   public:
    // Receives the range's bytes in order, in one or more pieces of at most
    // kMemorySnapshotPieceSize bytes (one call with `size` 0 for an empty range). Returning false
    // stops the read, which then fails.
    virtual bool MemorySnapshotDelegateRead(void* data, size_t size) = 0;

   protected:
    ~Delegate() = default;
  };

  virtual ~MemorySnapshot() = default;

  virtual uint64_t Address() const = 0;
  virtual size_t Size() const = 0;

  // Reads the bytes and hands them to `delegate`, piece by piece; false when a piece cannot be
  // read (the pieces before it have been delivered).
  virtual bool Read(Delegate* delegate) const = 0;

  // A snapshot of the union of this range and `other`'s, when the two overlap or abut and read
  // from the same memory; null otherwise (logged).
  virtual std::unique_ptr<const MemorySnapshot> MergeWithOtherSnapshot(const MemorySnapshot* other) const = 0;
};

// The union of two ranges that overlap or abut; nothing (logged) for an empty or overflowing
// range or two ranges that do not touch.
std::optional<AddressRange> DetermineMergedRange(const MemorySnapshot& a, const MemorySnapshot& b);

}  // namespace skorrel

#endif  // SKORREL_SNAPSHOT_MEMORY_SNAPSHOT_H_
