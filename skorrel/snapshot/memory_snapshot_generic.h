/*
 * Declares the MemorySnapshot that reads through a ProcessMemory. It is default-constructed, then
 * given its memory, address and size by Initialize, and cannot be copied.
 */
#ifndef SKORREL_SNAPSHOT_MEMORY_SNAPSHOT_GENERIC_H_
#define SKORREL_SNAPSHOT_MEMORY_SNAPSHOT_GENERIC_H_

#include "skorrel/snapshot/memory_snapshot.h"
#include "skorrel/snapshot/process_memory.h"

namespace skorrel {

// A range of a target read through its ProcessMemory.
class MemorySnapshotGeneric final : public MemorySnapshot {
 public:
  MemorySnapshotGeneric() = default;
  MemorySnapshotGeneric(const MemorySnapshotGeneric&) = delete;
  MemorySnapshotGeneric& operator=(const MemorySnapshotGeneric&) = delete;
  ~MemorySnapshotGeneric() override = default;

  // `process_memory` must outlive this object.
  void Initialize(const ProcessMemory* process_memory, uint64_t address, uint64_t size);

  // MemorySnapshot:
  uint64_t Address() const override { return address_; }
  size_t Size() const override { return size_; }
  bool Read(Delegate* delegate) const override;
  std::unique_ptr<const MemorySnapshot> MergeWithOtherSnapshot(const MemorySnapshot* other) const override;

 private:
  // Not owned. Stays null until Initialize, which Read relies on having run.
  const ProcessMemory* process_memory_ = nullptr;
  uint64_t address_ = 0;
  // Stored as size_t; Initialize casts the uint64_t it receives to this type.
  size_t size_ = 0;
};

}  // namespace skorrel

#endif  // SKORREL_SNAPSHOT_MEMORY_SNAPSHOT_GENERIC_H_
