#ifndef SKORREL_SNAPSHOT_PROCESS_READER_WIN_H_
#define SKORREL_SNAPSHOT_PROCESS_READER_WIN_H_

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "skorrel/snapshot/process_info.h"
#include "skorrel/snapshot/process_memory_win.h"

namespace skorrel {

enum class ProcessSuspensionState : bool {
  kRunning,
  kSuspended,
};

// A thread's register context as the system returned it. The storage is 64-byte aligned so that
// a copy keeps the extended-state layout that the system computed for the original address.
class ThreadContextBuffer {
 public:
  ThreadContextBuffer() = default;
  ThreadContextBuffer(const ThreadContextBuffer& other);
  ThreadContextBuffer& operator=(const ThreadContextBuffer& other);
  ThreadContextBuffer(ThreadContextBuffer&&) noexcept = default;
  ThreadContextBuffer& operator=(ThreadContextBuffer&&) noexcept = default;
  ~ThreadContextBuffer() = default;

  // A zeroed buffer of `size` bytes; the context starts `offset` bytes in.
  void Allocate(size_t size, size_t offset);
  uint8_t* buffer() { return storage_.get(); }
  size_t size() const { return size_; }
  size_t offset() const { return offset_; }
  void set_offset(size_t offset) { offset_ = offset; }

  bool has_context() const { return has_context_; }
  void set_has_context(bool has_context) { has_context_ = has_context; }

  // The context of a 64-bit target (null without one).
  const CONTEXT* native() const;
  // The context of a WOW64 target (null without one).
  const WOW64_CONTEXT* wow64() const;
  bool is_wow64() const { return is_wow64_; }
  void set_is_wow64(bool is_wow64) { is_wow64_ = is_wow64; }

 private:
  struct AlignedDelete {
    void operator()(uint8_t* p) const;
  };
  std::unique_ptr<uint8_t[], AlignedDelete> storage_;
  size_t size_ = 0;
  size_t offset_ = 0;
  bool has_context_ = false;
  bool is_wow64_ = false;
};

// Reads a target process: its ProcessInfo, its memory and, on first request, its threads with
// their contexts, TEBs, stacks and names.
class ProcessReaderWin {
 public:
  struct Thread {
    ThreadContextBuffer context;
    std::string name;  // UTF-8; empty without a description
    uint64_t id = 0;
    WinVMAddress teb_address = 0;
    WinVMSize teb_size = 0;
    WinVMAddress stack_region_address = 0;
    WinVMSize stack_region_size = 0;
    uint32_t suspend_count = 0;
    uint32_t priority_class = 0;
    uint32_t priority = 0;
  };

  ProcessReaderWin() = default;
  ProcessReaderWin(const ProcessReaderWin&) = delete;
  ProcessReaderWin& operator=(const ProcessReaderWin&) = delete;
  ~ProcessReaderWin() = default;

  // `process` needs full access and must outlive this object. `suspension_state` tells whether
  // the caller holds the process suspended (ScopedProcessSuspend), so that the suspension this
  // reader adds to each thread can be told apart from the target's own.
  bool Initialize(HANDLE process, ProcessSuspensionState suspension_state);

  HANDLE GetProcessHandle() const { return process_; }
  bool Is64Bit() const { return process_info_.Is64Bit(); }
  const ProcessInfo& GetProcessInfo() const { return process_info_; }
  const ProcessMemoryWin* Memory() const { return &process_memory_; }

  // Read on the first call.
  const std::vector<Thread>& Threads();
  // The same list, for a test to damage what the system gave (take a thread's context away).
  std::vector<Thread>* ThreadsForTesting() {
    Threads();
    return &threads_;
  }

  // Lowers every other thread's suspend count by one: a client that raised an exception on
  // purpose suspended its other threads itself before asking for the dump.
  void DecrementThreadSuspendCounts(uint64_t except_thread_id);

  bool StartTime(TimeValue* start_time) const;
  bool ProcessTimes(TimeValue* user_time, TimeValue* system_time) const;

 private:
  void ReadThreadData();
  void ReadThread(uint64_t thread_id, int32_t priority);

  HANDLE process_ = nullptr;
  ProcessSuspensionState suspension_state_ = ProcessSuspensionState::kRunning;
  ProcessInfo process_info_;
  ProcessMemoryWin process_memory_;
  std::vector<Thread> threads_;
  bool initialized_threads_ = false;
  bool initialized_ = false;
};

namespace internal {

struct SystemFunctions;

// Reads the context of a thread that the caller holds suspended (or of the calling thread, when
// `is_own_thread`): a WOW64 context for a WOW64 target; for a 64-bit target the size that
// InitializeContext2 asks for when the system enables the CET user state, else a plain CONTEXT.
// Failures are logged and leave `context` without a context.
void ReadThreadContext(const SystemFunctions& functions, HANDLE thread, bool is_wow64, bool is_own_thread,
                       ThreadContextBuffer* context);

}  // namespace internal
}  // namespace skorrel

#endif  // SKORREL_SNAPSHOT_PROCESS_READER_WIN_H_
