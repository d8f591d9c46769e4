#include "ostrel/app/stability_report_user_stream_data_source.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ostrel/app/stability_report.pb.h"
#include "skorrel/minidump/test/user_stream_capture_for_testing.h"
#include "skorrel/snapshot/test/crash_target_for_testing.h"
#include "skorrel/snapshot/test/test_snapshots.h"
#include "testing/test_process.h"

namespace ostrel {
namespace {

stability_report::StabilityReport Decode(const std::vector<uint8_t>& data) {
  stability_report::StabilityReport report;
  EXPECT_TRUE(report.ParseFromArray(data.data(), static_cast<int>(data.size())));
  return report;
}

// What the source writes for a client that crashed against a pipe server of this process.
class CrashedClientStabilityTest : public ::testing::Test {
 protected:
  std::optional<DWORD> RunClient(const std::wstring& mode) { return server_.RunClient(mode); }

  StabilityReportUserStreamDataSource source_;
  skorrel::test::StreamCapturingDelegate delegate_{&source_};
  skorrel::test::CrashTargetServer server_{&delegate_};
};

// The client ended as the launcher does when an allocation of 5 GiB fails; it wrote its own
// counters just before.
TEST_F(CrashedClientStabilityTest, OutOfMemoryEndReportsTheSaturatedSizeAndTheClientsCounters) {
  ASSERT_EQ(RunClient(L"out-of-memory"), std::optional<DWORD>(0xE0000008));
  ASSERT_TRUE(delegate_.produced());
  EXPECT_EQ(delegate_.stream_type(), 0x4B6B0002u);
  const stability_report::StabilityReport report = Decode(delegate_.data());

  ASSERT_EQ(report.process_states_size(), 1);
  const stability_report::ProcessState& process = report.process_states(0);
  EXPECT_EQ(process.process_id(), server_.Dec("pid"));
  ASSERT_TRUE(process.memory_state().has_windows_memory());
  const auto& memory = process.memory_state().windows_memory();
  EXPECT_EQ(memory.process_allocation_attempt(), 0xFFFFFFFFu);

  // Counted in pages. The peaks cannot have fallen since the client wrote them; the crash itself
  // adds a few MiB under Wine, far less than a count in bytes would be. Wine gives another process's private bytes as 0; on Windows they
  // stay near what the client saw.
  ASSERT_TRUE(memory.has_process_private_usage());
  ASSERT_TRUE(memory.has_process_peak_workingset_size());
  ASSERT_TRUE(memory.has_process_peak_pagefile_usage());
  const uint64_t peak_working_set = server_.Dec("peak_working_set") >> 12;
  EXPECT_GE(memory.process_peak_workingset_size(), peak_working_set);
  EXPECT_LE(memory.process_peak_workingset_size(), peak_working_set + 4096);
  const uint64_t peak_pagefile = server_.Dec("peak_pagefile_usage") >> 12;
  EXPECT_GE(memory.process_peak_pagefile_usage(), peak_pagefile);
  EXPECT_LE(memory.process_peak_pagefile_usage(), peak_pagefile + 4096);
  const uint64_t private_usage = server_.Dec("private_usage") >> 12;
  if (memory.process_private_usage() != 0) {
    EXPECT_GE(memory.process_private_usage() + 4096, private_usage);
    EXPECT_LE(memory.process_private_usage(), private_usage + 4096);
  }

  // Wine counts no handles for any process; Windows counts the client's own and a few more.
  ASSERT_TRUE(process.file_system_state().has_windows_file_system_state());
  EXPECT_FALSE(process.file_system_state().has_posix_file_system_state());
  const uint32_t handles = process.file_system_state().windows_file_system_state().process_handle_count();
  EXPECT_GE(handles, server_.Dec("handle_count"));
  EXPECT_LE(handles, server_.Dec("handle_count") + 64);

  ASSERT_TRUE(report.system_memory_state().has_windows_memory());
  const auto& system = report.system_memory_state().windows_memory();
  EXPECT_GT(system.system_commit_limit(), 0u);
  EXPECT_LE(system.system_commit_remaining(), system.system_commit_limit());
  EXPECT_TRUE(system.has_system_handle_count());
}

TEST_F(CrashedClientStabilityTest, AccessViolationHasNoAllocationSize) {
  ASSERT_EQ(RunClient(L"crash"), std::optional<DWORD>(EXCEPTION_ACCESS_VIOLATION));
  ASSERT_TRUE(delegate_.produced());
  const stability_report::StabilityReport report = Decode(delegate_.data());
  ASSERT_EQ(report.process_states_size(), 1);
  EXPECT_EQ(report.process_states(0).process_id(), server_.Dec("pid"));
  EXPECT_FALSE(report.process_states(0).memory_state().windows_memory().has_process_allocation_attempt());
  EXPECT_TRUE(report.process_states(0).memory_state().windows_memory().has_process_peak_workingset_size());
}

// The out-of-memory size as raised, against what the stream holds.
TEST(StabilityReport, AllocationSizeIsSaturatedAndNeedsTheOutOfMemoryCode) {
  const struct {
    uint32_t code;
    std::vector<uint64_t> parameters;
    bool present;
    uint32_t size;
  } kCases[] = {
      {0xE0000008, {5ull << 30, ~0ull, ~0ull}, true, 0xFFFFFFFF},
      {0xE0000008, {0xFFFFFFFF}, true, 0xFFFFFFFF},
      {0xE0000008, {4096, 1, 2}, true, 4096},
      {0xE0000008, {0}, true, 0},
      {0xE0000008, {}, false, 0},
      {0xC0000005, {1, 4096}, false, 0},
  };
  for (const auto& c : kCases) {
    skorrel::test::TestProcessSnapshot snapshot;
    snapshot.process_id_ = ::GetCurrentProcessId();
    snapshot.exception_ = std::make_unique<skorrel::test::TestExceptionSnapshot>();
    snapshot.exception_->code_ = c.code;
    snapshot.exception_->codes_ = c.parameters;
    StabilityReportUserStreamDataSource source;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    ASSERT_TRUE(source.ProduceStreamData(&snapshot, &type, &data));
    const stability_report::StabilityReport report = Decode(data);
    const auto& memory = report.process_states(0).memory_state().windows_memory();
    EXPECT_EQ(memory.has_process_allocation_attempt(), c.present) << std::hex << c.code;
    EXPECT_EQ(memory.process_allocation_attempt(), c.size) << std::hex << c.code;
  }
}

// A process that cannot be opened (ended, or never there) leaves only its id and the system's
// state.
TEST(StabilityReport, ProcessThatCannotBeOpenedLeavesOnlyItsIdAndTheSystemState) {
  constexpr DWORD pid = 0xFFFFFFFC;
  ASSERT_EQ(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid), nullptr);

  skorrel::test::TestProcessSnapshot snapshot;
  snapshot.process_id_ = pid;
  StabilityReportUserStreamDataSource source;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  ASSERT_TRUE(source.ProduceStreamData(&snapshot, &type, &data));
  EXPECT_EQ(type, 0x4B6B0002u);
  const stability_report::StabilityReport report = Decode(data);
  ASSERT_EQ(report.process_states_size(), 1);
  EXPECT_EQ(report.process_states(0).process_id(), pid);
  EXPECT_FALSE(report.process_states(0).has_memory_state());
  EXPECT_FALSE(report.process_states(0).has_file_system_state());
  EXPECT_TRUE(report.system_memory_state().windows_memory().has_system_commit_limit());
}

}  // namespace
}  // namespace ostrel
