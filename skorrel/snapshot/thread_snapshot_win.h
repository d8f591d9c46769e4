#ifndef SKORREL_SNAPSHOT_THREAD_SNAPSHOT_WIN_H_
#define SKORREL_SNAPSHOT_THREAD_SNAPSHOT_WIN_H_

#include <memory>
#include <vector>

#include "skorrel/snapshot/cpu_context.h"
#include "skorrel/snapshot/memory_snapshot_generic.h"
#include "skorrel/snapshot/process_reader_win.h"
#include "skorrel/snapshot/thread_snapshot.h"

namespace skorrel {

// One thread of a live target: its record, register context, stack and TEB, and the memory its
// registers and stack point to when the process asks for that.
class ThreadSnapshotWin final : public ThreadSnapshot {
 public:
  ThreadSnapshotWin() = default;
  ThreadSnapshotWin(const ThreadSnapshotWin&) = delete;
  ThreadSnapshotWin& operator=(const ThreadSnapshotWin&) = delete;
  ~ThreadSnapshotWin() override = default;

  // `process_reader` must outlive this object. `budget_remaining` is the process's budget for
  // indirectly referenced memory, null when that is not gathered. False when the thread has no
  // usable context.
  bool Initialize(const ProcessReaderWin* process_reader, const ProcessReaderWin::Thread& thread,
                  uint32_t* budget_remaining);

  // ThreadSnapshot:
  const CpuContext* Context() const override { return &context_; }
  const MemorySnapshot* Stack() const override { return &stack_; }
  uint64_t ThreadID() const override { return thread_.id; }
  std::string ThreadName() const override { return thread_.name; }
  int SuspendCount() const override { return static_cast<int>(thread_.suspend_count); }
  int Priority() const override { return static_cast<int>(thread_.priority); }
  uint64_t ThreadSpecificDataAddress() const override { return thread_.teb_address; }
  std::vector<const MemorySnapshot*> ExtraMemory() const override;

 private:
  union {
    CpuContextX86 x86;
    CpuContextX86_64 x86_64;
  } context_union_ = {};
  CpuContext context_;
  MemorySnapshotGeneric stack_;
  MemorySnapshotGeneric teb_;
  ProcessReaderWin::Thread thread_;
  std::vector<std::unique_ptr<MemorySnapshotGeneric>> pointed_to_memory_;
};

// Converts a context that the process reader read from a thread: the 64-bit one with its CET
// user state when the system saves that, or the WOW64 one. False without a context.
bool InitializeCpuContextFromThread(const ThreadContextBuffer& buffer, CpuContext* context, CpuContextX86* x86,
                                    CpuContextX86_64* x86_64);

// An all-zero context of the target's architecture, for a thread whose registers could not be
// read: the thread is still recorded, with its stack and TEB.
void InitializeEmptyCpuContext(bool is_64_bit, CpuContext* context, CpuContextX86* x86, CpuContextX86_64* x86_64);

}  // namespace skorrel

#endif  // SKORREL_SNAPSHOT_THREAD_SNAPSHOT_WIN_H_
