#ifndef SKORREL_SNAPSHOT_EXCEPTION_SNAPSHOT_WIN_H_
#define SKORREL_SNAPSHOT_EXCEPTION_SNAPSHOT_WIN_H_

#include <memory>
#include <vector>

#include "skorrel/snapshot/cpu_context.h"
#include "skorrel/snapshot/exception_snapshot.h"
#include "skorrel/snapshot/memory_snapshot_generic.h"
#include "skorrel/snapshot/process_reader_win.h"

namespace skorrel {

// The code a client raises to ask for a dump of a thread that did not crash; its two
// parameters are that thread's id and the exception code to report.
constexpr uint32_t kTriggeredExceptionCode = 0xCCA11ED;

// The exception of a live target, read from the EXCEPTION_POINTERS the client handed over.
class ExceptionSnapshotWin final : public ExceptionSnapshot {
 public:
  ExceptionSnapshotWin() = default;
  ExceptionSnapshotWin(const ExceptionSnapshotWin&) = delete;
  ExceptionSnapshotWin& operator=(const ExceptionSnapshotWin&) = delete;
  ~ExceptionSnapshotWin() override = default;

  // `process_reader` must outlive this object; its thread records may be changed (a triggered
  // exception undoes the suspension its client added). False (logged) when the thread, the
  // pointers, the record or the context cannot be found or read.
  bool Initialize(ProcessReaderWin* process_reader, uint64_t thread_id, WinVMAddress exception_pointers,
                  uint32_t* budget_remaining);

  // ExceptionSnapshot:
  const CpuContext* Context() const override { return &context_; }
  uint64_t ThreadID() const override { return thread_id_; }
  uint32_t Exception() const override { return exception_code_; }
  uint32_t ExceptionInfo() const override { return exception_flags_; }
  uint64_t ExceptionAddress() const override { return exception_address_; }
  const std::vector<uint64_t>& Codes() const override { return codes_; }
  std::vector<const MemorySnapshot*> ExtraMemory() const override;

 private:
  template <class Traits>
  bool InitializeFromRecord(ProcessReaderWin* process_reader, uint64_t thread_id, WinVMAddress exception_pointers);

  union {
    CpuContextX86 x86;
    CpuContextX86_64 x86_64;
  } context_union_ = {};
  CpuContext context_;
  std::vector<uint64_t> codes_;
  std::vector<std::unique_ptr<MemorySnapshotGeneric>> extra_memory_;
  uint64_t thread_id_ = 0;
  uint64_t exception_address_ = 0;
  uint32_t exception_flags_ = 0;
  uint32_t exception_code_ = 0;
};

}  // namespace skorrel

#endif  // SKORREL_SNAPSHOT_EXCEPTION_SNAPSHOT_WIN_H_
