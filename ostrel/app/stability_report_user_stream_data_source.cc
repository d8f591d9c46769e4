/*
 * Builds a StabilityReport for each dump and serializes it as the user stream. It holds system
 * commit and handle counts, and, given a snapshot, the crashed process's id, its out-of-memory
 * allocation size, its memory counters and its handle count. Any query that fails just leaves its
 * fields unset.
 */
#include "ostrel/app/stability_report_user_stream_data_source.h"

#include <windows.h>
#include <psapi.h>

#include <algorithm>

#include "base/win/scoped_handle.h"
#include "ostrel/app/process_preparation.h"
#include "ostrel/app/stability_report.pb.h"
#include "skorrel/snapshot/exception_snapshot.h"

namespace ostrel {

namespace {

// Cap for the size, which is stored in 32 bits: a 5 GiB request (5368709120) saturates to
// 0xFFFFFFFF instead of wrapping to 1 GiB.
constexpr uint64_t kMaxAllocationSize = 0xFFFFFFFF;

uint32_t Low32(uint64_t value) { return static_cast<uint32_t>(value); }

}  // namespace

bool StabilityReportUserStreamDataSource::ProduceStreamData(const skorrel::ProcessSnapshot* snapshot,
                                                            uint32_t* stream_type, std::vector<uint8_t>* data) {
  stability_report::StabilityReport report;

  PERFORMANCE_INFORMATION performance = {};
  if (::K32GetPerformanceInfo(&performance, sizeof(performance))) {
    auto* memory = report.mutable_system_memory_state()->mutable_windows_memory();
    // These counts are in pages and keep only their low 32 bits; the remaining commit is the limit
    // less the total.
    memory->set_system_commit_limit(Low32(performance.CommitLimit));
    memory->set_system_commit_remaining(Low32(performance.CommitLimit) - Low32(performance.CommitTotal));
    memory->set_system_handle_count(performance.HandleCount);
  }

  if (snapshot) {
    stability_report::ProcessState* process_state = report.add_process_states();
    process_state->set_process_id(snapshot->ProcessID());

    const skorrel::ExceptionSnapshot* exception = snapshot->Exception();
    // Only the out-of-memory code with at least one parameter yields a size, taken from the first
    // parameter, so {4096, 1, 2} gives 4096.
    if (exception && exception->Exception() == kOutOfMemoryExceptionCode && !exception->Codes().empty()) {
      process_state->mutable_memory_state()->mutable_windows_memory()->set_process_allocation_attempt(
          static_cast<uint32_t>(std::min(exception->Codes()[0], kMaxAllocationSize)));
    }

    // Opening fails when the process has ended or never existed, and then only its id is reported.
    base::win::ScopedHandle process(
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, snapshot->ProcessID()));
    if (process.is_valid()) {
      PROCESS_MEMORY_COUNTERS_EX counters = {};
      if (::K32GetProcessMemoryInfo(process.get(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                                    sizeof(counters))) {
        auto* memory = process_state->mutable_memory_state()->mutable_windows_memory();
        // Byte counts shifted right by 12 become 4096-byte pages: 8 MiB (8388608) gives 2048.
        memory->set_process_private_usage(counters.PrivateUsage >> 12);
        memory->set_process_peak_workingset_size(counters.PeakWorkingSetSize >> 12);
        memory->set_process_peak_pagefile_usage(counters.PeakPagefileUsage >> 12);
      }
      DWORD handle_count = 0;
      if (::GetProcessHandleCount(process.get(), &handle_count)) {
        process_state->mutable_file_system_state()->mutable_windows_file_system_state()->set_process_handle_count(
            handle_count);
      }
    }
  }

  *stream_type = kStabilityReportStreamType;
  data->clear();
  std::string serialized;
  // If serialization fails, the data is left empty, yet the stream still counts as produced.
  if (report.SerializeToString(&serialized)) data->assign(serialized.begin(), serialized.end());
  return true;
}

}  // namespace ostrel
