/*
 * Test server delegate that runs a UserStreamDataSource against a real crashed client. It suspends
 * the client, builds a Windows process snapshot from the exception information, and records
 * whether the source produced a stream, together with its type and bytes, for the test to read
 * through the accessors.
 */
#ifndef SKORREL_MINIDUMP_TEST_USER_STREAM_CAPTURE_FOR_TESTING_H_
#define SKORREL_MINIDUMP_TEST_USER_STREAM_CAPTURE_FOR_TESTING_H_

#include <windows.h>

#include <cstdint>
#include <vector>

#include "skorrel/handler/exception_handler_server.h"
#include "skorrel/minidump/user_stream_data_source.h"
#include "skorrel/snapshot/process_snapshot_win.h"
#include "skorrel/snapshot/scoped_process_suspend.h"

namespace skorrel::test {

// Snapshots a crashed client, as the capture pipeline does, and asks `source` for its extra
// stream; the client is ended with its exception code.
class StreamCapturingDelegate final : public ServerDelegate {
 public:
  // Returned in place of an exception code when no snapshot or no exception could be had.
  static constexpr uint32_t kNoSnapshotExitCode = 0xBAD5;

  explicit StreamCapturingDelegate(UserStreamDataSource* source) : source_(source) {}

  uint32_t HandleClientException(HANDLE process, WinVMAddress exception_information,
                                 WinVMAddress critical_section) override {
    ScopedProcessSuspend suspend(process);
    suspend.TolerateTermination();
    ProcessSnapshotWin snapshot;
    if (!snapshot.Initialize(process, ProcessSuspensionState::kSuspended, exception_information, critical_section)) {
      return kNoSnapshotExitCode;
    }
    // The source runs while the client is still suspended, because suspend lives until the method
    // returns.
    produced_ = source_->ProduceStreamData(&snapshot, &stream_type_, &data_);
    // This value is what the client exits with, so a test can tell a missing snapshot or exception
    // from the client's own code.
    return snapshot.Exception() ? snapshot.Exception()->Exception() : kNoSnapshotExitCode;
  }

  bool produced() const { return produced_; }
  uint32_t stream_type() const { return stream_type_; }
  const std::vector<uint8_t>& data() const { return data_; }

 private:
  UserStreamDataSource* source_;
  bool produced_ = false;
  uint32_t stream_type_ = 0;
  std::vector<uint8_t> data_;
};

}  // namespace skorrel::test

#endif  // SKORREL_MINIDUMP_TEST_USER_STREAM_CAPTURE_FOR_TESTING_H_
