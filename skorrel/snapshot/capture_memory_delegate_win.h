#ifndef SKORREL_SNAPSHOT_CAPTURE_MEMORY_DELEGATE_WIN_H_
#define SKORREL_SNAPSHOT_CAPTURE_MEMORY_DELEGATE_WIN_H_

#include <memory>
#include <vector>

#include "skorrel/snapshot/capture_memory.h"
#include "skorrel/snapshot/memory_snapshot_generic.h"
#include "skorrel/snapshot/process_reader_win.h"

namespace skorrel {

// Keeps the candidate ranges of a live target that lie outside the thread's stack (which is
// captured whole anyway), while the process's budget lasts.
class CaptureMemoryDelegateWin final : public CaptureMemory::Delegate {
 public:
  // Everything must outlive this object. Without a budget nothing is kept.
  CaptureMemoryDelegateWin(const ProcessReaderWin* process_reader, const AddressRange& stack_range,
                           std::vector<std::unique_ptr<MemorySnapshotGeneric>>* snapshots,
                           uint32_t* budget_remaining);

  // CaptureMemory::Delegate:
  bool Is64Bit() const override;
  bool ReadMemory(uint64_t at, uint64_t num_bytes, void* into) const override;
  std::vector<AddressRange> GetReadableRanges(const AddressRange& range) const override;
  void AddNewMemorySnapshot(const AddressRange& range) override;
  bool BudgetSpent() const override;

 private:
  const ProcessReaderWin* process_reader_;
  AddressRange stack_range_;
  std::vector<std::unique_ptr<MemorySnapshotGeneric>>* snapshots_;
  uint32_t* budget_remaining_;
};

}  // namespace skorrel

#endif  // SKORREL_SNAPSHOT_CAPTURE_MEMORY_DELEGATE_WIN_H_
