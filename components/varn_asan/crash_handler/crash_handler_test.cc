/*
 * Checks the stream source end to end and on hand-built snapshots. The fixture runs the guard-page
 * client under a crash server whose delegate captures what `VarnAsanUserStreamDataSource`
 * produces. The tests decode the captured `Crash` message and compare it with the values the
 * client reports through `server_`. Histogram samples show which analysis ran and what it found.
 * The snapshot tests call `ProduceStreamData` directly to pin down how annotations are chosen and
 * how a 32-bit context is handled.
 */
#include "components/varn_asan/crash_handler/crash_handler.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/metrics/histogram.h"
#include "components/varn_asan/crash_handler/crash.pb.h"
#include "skorrel/minidump/test/user_stream_capture_for_testing.h"
#include "skorrel/snapshot/test/crash_target_for_testing.h"
#include "skorrel/snapshot/test/test_snapshots.h"

namespace varn_asan {
namespace {

constexpr char kMallocHistogram[] = "Security.VarnAsan.CrashAnalysisResult.Malloc";
constexpr char kBlockHistogram[] = "Security.VarnAsan.CrashAnalysisResult.PartAlloc";

// A histogram that was never created counts 0, the same as one with no sample in that bucket.
int32_t Samples(const char* histogram, AnalysisResult result) {
  base::metrics::Histogram* found = base::metrics::HistogramRegistry::Get()->Find(histogram);
  return found ? found->CountFor(static_cast<int32_t>(result)) : 0;
}

int64_t TotalSamples(const char* histogram) {
  base::metrics::Histogram* found = base::metrics::HistogramRegistry::Get()->Find(histogram);
  return found ? found->TotalCount() : 0;
}

// Parses the comma-separated hex the client prints: "1a,ff" gives {0x1a, 0xff}, and an empty
// string gives an empty list.
std::vector<uint64_t> HexList(const std::string& text) {
  std::vector<uint64_t> values;
  std::stringstream stream(text);
  for (std::string item; std::getline(stream, item, ',');) values.push_back(std::stoull(item, nullptr, 16));
  return values;
}

std::vector<uint64_t> Frames(const Crash::AllocationInfo& info) {
  return std::vector<uint64_t>(info.stack_trace().begin(), info.stack_trace().end());
}

class AllocatorCrashTest : public ::testing::Test {
 protected:
  // The registry is global, so each test starts from zero counts; the plain `TEST`s below reset it
  // themselves.
  void SetUp() override { base::metrics::HistogramRegistry::Get()->ResetForTesting(); }

  Crash Decoded() const {
    Crash crash;
    // A failed parse is reported as a test failure, and the default message is still returned.
    EXPECT_TRUE(crash.ParseFromArray(delegate_.data().data(), static_cast<int>(delegate_.data().size())));
    return crash;
  }

  // Members are built in declaration order, so `delegate_` gets a constructed source and `server_`
  // gets a constructed delegate.
  VarnAsanUserStreamDataSource source_;
  skorrel::test::StreamCapturingDelegate delegate_{&source_};
  skorrel::test::CrashTargetServer server_{&delegate_};
};

// A client whose own guard-page allocator caught a read of a freed object.
TEST_F(AllocatorCrashTest, UseAfterFreeInAClientBecomesAStreamWithBothStacks) {
  ASSERT_EQ(server_.RunClient(L"use-after-free", L"allocator_crash_target.exe"),
            std::optional<DWORD>(EXCEPTION_ACCESS_VIOLATION));
  ASSERT_TRUE(delegate_.produced());
  // Written as a literal so that a change to `kAllocatorCrashStreamType` makes this test fail.
  EXPECT_EQ(delegate_.stream_type(), 0x4B6B0004u);
  const Crash crash = Decoded();
  EXPECT_EQ(crash.error_type(), Crash::USE_AFTER_FREE);
  EXPECT_EQ(crash.allocation_address(), server_.Hex("allocation"));
  EXPECT_EQ(crash.allocation_size(), 64u);
  EXPECT_EQ(crash.allocation().thread_id(), server_.Dec("thread"));
  EXPECT_EQ(Frames(crash.allocation()), HexList(server_.Text("allocation_trace")));
  EXPECT_EQ(crash.deallocation().thread_id(), server_.Dec("thread"));
  EXPECT_EQ(Frames(crash.deallocation()), HexList(server_.Text("deallocation_trace")));
  EXPECT_EQ(crash.region_start(), server_.Hex("region_start"));
  EXPECT_EQ(crash.region_size(), server_.Hex("region_size"));
  EXPECT_FALSE(crash.missing_metadata());
  // The flag must be present and not merely false, because the handler writes no stream when it is
  // unset.
  EXPECT_TRUE(crash.has_missing_metadata());
  EXPECT_FALSE(crash.has_internal_error());
  EXPECT_FALSE(crash.has_free_invalid_address());
  EXPECT_EQ(crash.allocator(), Crash::SYSTEM_ALLOCATOR);
  EXPECT_EQ(crash.mode(), Crash::GUARD_PAGE_SAMPLING);
  EXPECT_EQ(Samples(kMallocHistogram, AnalysisResult::kAnalyzed), 1);
  // The malloc analysis claimed the crash, so the block-allocator analysis was never asked.
  EXPECT_EQ(TotalSamples(kBlockHistogram), 0);
  // The shape readers of the stored histograms expect: maximum 18, 19 buckets.
  const base::metrics::Histogram* histogram = base::metrics::HistogramRegistry::Get()->Find(kMallocHistogram);
  ASSERT_NE(histogram, nullptr);
  EXPECT_EQ(histogram->description().maximum, 18);
  EXPECT_EQ(histogram->description().bucket_count, 19u);
}

// The 64-byte object ends at its page's end, so a write one byte past it lands in the guard page.
// The object was never freed, so there is no deallocation.
TEST_F(AllocatorCrashTest, WriteIntoTheGuardPageIsAnOverflowOfALiveAllocation) {
  ASSERT_EQ(server_.RunClient(L"buffer-overflow", L"allocator_crash_target.exe"),
            std::optional<DWORD>(EXCEPTION_ACCESS_VIOLATION));
  ASSERT_TRUE(delegate_.produced());
  const Crash crash = Decoded();
  EXPECT_EQ(crash.error_type(), Crash::BUFFER_OVERFLOW);
  EXPECT_EQ(crash.allocation_address(), server_.Hex("allocation"));
  EXPECT_EQ(Frames(crash.allocation()), HexList(server_.Text("allocation_trace")));
  EXPECT_FALSE(crash.has_deallocation());
}

// Nothing published: no stream, nothing recorded.
TEST_F(AllocatorCrashTest, CrashOfAClientWithoutTheAnnotationsAddsNothing) {
  ASSERT_EQ(server_.RunClient(L"crash"), std::optional<DWORD>(EXCEPTION_ACCESS_VIOLATION));
  EXPECT_FALSE(delegate_.produced());
  EXPECT_EQ(TotalSamples(kMallocHistogram), 0);
  EXPECT_EQ(TotalSamples(kBlockHistogram), 0);
}

skorrel::AnnotationSnapshot StringAnnotation(const std::string& name, const std::string& value, uint16_t type = 1) {
  return {name, type, std::vector<uint8_t>(value.begin(), value.end())};
}

TEST(AllocatorCrashSnapshot, OnlyTheFirstStringAnnotationOfTheNameCounts) {
  base::metrics::HistogramRegistry::Get()->ResetForTesting();
  skorrel::test::TestProcessSnapshot snapshot;
  snapshot.exception_ = std::make_unique<skorrel::test::TestExceptionSnapshot>();
  snapshot.exception_->code_ = EXCEPTION_ACCESS_VIOLATION;
  snapshot.exception_->codes_ = {0, 0x10003000};
  // The first module's object is not a string: there is no address, whatever follows.
  snapshot.AddModule()->annotation_objects_ = {StringAnnotation("varn-asan-malloc", "0x5000", 0x8001)};
  snapshot.AddModule()->annotation_objects_ = {StringAnnotation("varn-asan-malloc", "0x6000")};
  VarnAsanUserStreamDataSource source;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  // Nothing is recorded: the malloc analysis gets no address, and neither later analysis finds an
  // annotation.
  EXPECT_FALSE(source.ProduceStreamData(&snapshot, &type, &data));
  EXPECT_EQ(TotalSamples(kMallocHistogram), 0);

  // A readable address with nothing at it: the state is unreadable, and that is recorded.
  snapshot.modules_.erase(snapshot.modules_.begin());
  // The address "0x6000" is now the first one found. The analysis gives a result but does not
  // claim the crash, so no stream is written.
  EXPECT_FALSE(source.ProduceStreamData(&snapshot, &type, &data));
  EXPECT_EQ(Samples(kMallocHistogram, AnalysisResult::kStateUnreadable), 1);
}

TEST(AllocatorCrashSnapshot, ThirtyTwoBitClientIsRecordedAndAddsNoStream) {
  base::metrics::HistogramRegistry::Get()->ResetForTesting();
  skorrel::test::TestProcessSnapshot snapshot;
  snapshot.exception_ = std::make_unique<skorrel::test::TestExceptionSnapshot>();
  // An x86 context becomes `ContextKind::k32Bit` in the facts.
  snapshot.exception_->context_.architecture = skorrel::kCpuArchitectureX86;
  snapshot.exception_->context_.x86 = &snapshot.exception_->x86_;
  snapshot.exception_->code_ = EXCEPTION_ACCESS_VIOLATION;
  // Only the block-allocator annotation is published, so the 32-bit result is expected in that
  // histogram.
  snapshot.AddModule()->annotation_objects_ = {StringAnnotation("varn-asan-partalloc", "5000")};
  VarnAsanUserStreamDataSource source;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  EXPECT_FALSE(source.ProduceStreamData(&snapshot, &type, &data));
  EXPECT_EQ(Samples(kBlockHistogram, AnalysisResult::kProcess32Bit), 1);
  // A null snapshot is refused before any analysis runs.
  EXPECT_FALSE(source.ProduceStreamData(nullptr, &type, &data));
}

}  // namespace
}  // namespace varn_asan
