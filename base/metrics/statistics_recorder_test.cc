#include "base/metrics/statistics_recorder.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "base/metrics/histogram.h"
#include "base/metrics/persistent_histogram_storage.h"
#include "base/win/scoped_handle.h"
#include "testing/temp_dir.h"
#include "testing/test_process.h"

namespace base::metrics {
namespace {

using testing_support::ReadFileToString;
using testing_support::WriteStringToFile;

bool Exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The whole rotation in one process, as the metrics file can be opened only once per process:
// a held active file is refused, then the previous active file becomes the base file and the
// spare file becomes the active one, mapped whole.
TEST(MetricsFile, RotatesTheFilesAndKeepsLaterHistogramsInTheActiveOne) {
  HistogramRegistry::Get()->ResetForTesting();
  testing_support::ScopedTempDir temp;
  const MetricsFilePaths paths = GetMetricsFilePaths(temp.path(), "TestMetrics");
  EXPECT_EQ(paths.base, temp.path() + L"\\TestMetrics.pma");
  EXPECT_EQ(paths.active, temp.path() + L"\\TestMetrics-active.pma");
  EXPECT_EQ(paths.spare, temp.path() + L"\\TestMetrics-spare.pma");

  ASSERT_TRUE(WriteStringToFile(paths.base, "older"));
  ASSERT_TRUE(WriteStringToFile(paths.active, "previous run"));
  ASSERT_TRUE(WriteStringToFile(paths.spare, std::string(8192, '\0')));
  RecordBoolean("Test.BeforeTheFile", true);

  {
    // Held by someone who does not let it be moved: the file is theirs, nothing changes here.
    base::win::ScopedHandle holder(::CreateFileW(paths.active.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                 OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(holder.is_valid());
    EXPECT_FALSE(OpenActiveMetricsFile(temp.path(), 0x10000, 0, "TestMetrics"));
    EXPECT_EQ(GetMetricsFileAllocator(), nullptr);
    EXPECT_EQ(ReadFileToString(paths.active), "previous run");
    EXPECT_TRUE(Exists(paths.spare));
  }
  ASSERT_TRUE(WriteStringToFile(paths.base, "older"));

  ASSERT_TRUE(OpenActiveMetricsFile(temp.path(), 0x10000, 0, "TestMetrics"));
  AddUsageHistogram("TestMetrics");
  EXPECT_EQ(ReadFileToString(paths.base), "previous run");
  EXPECT_FALSE(Exists(paths.spare));
  ASSERT_NE(GetMetricsFileAllocator(), nullptr);
  // The spare's own size, not the one asked for.
  EXPECT_EQ(GetMetricsFileAllocator()->size(), 8192u);
  EXPECT_EQ(GetMetricsFileAllocator()->Name(), "TestMetrics");

  RecordEnumeration("Test.AfterTheFile", 2, 4);
  RecordMetricsFileUsage();
  FlushMetricsFile();

  const std::string bytes = ReadFileToString(paths.active);
  ASSERT_EQ(bytes.size(), 8192u);
  const MetricsSegmentContents contents =
      DecodeMetricsSegment(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  ASSERT_TRUE(contents.readable);
  EXPECT_FALSE(contents.corrupt);
  std::map<std::string, PersistentHistogramSnapshot> by_name;
  for (const auto& histogram : contents.histograms) by_name[histogram.name] = histogram;
  // The histogram made before the file stays in memory; its number is recorded.
  EXPECT_EQ(by_name.count("Test.BeforeTheFile"), 0u);
  ASSERT_EQ(by_name.count("UMA.PersistentAllocator.EarlyHistograms.TestMetrics"), 1u);
  EXPECT_EQ(by_name["UMA.PersistentAllocator.EarlyHistograms.TestMetrics"].sum, 1);
  ASSERT_EQ(by_name.count("Test.AfterTheFile"), 1u);
  EXPECT_EQ(by_name["Test.AfterTheFile"].counts[2], 1);
  ASSERT_EQ(by_name.count("UMA.PersistentAllocator.TestMetrics.UsedPct"), 1u);
  EXPECT_EQ(by_name["UMA.PersistentAllocator.TestMetrics.UsedPct"].TotalCount(), 1);
  EXPECT_GT(by_name["UMA.PersistentAllocator.TestMetrics.UsedPct"].sum, 0);

  // Tests run after this one in the same process record on the heap again.
  HistogramRegistry::Get()->SetStorage(nullptr);
  HistogramRegistry::Get()->ResetForTesting();
}

}  // namespace
}  // namespace base::metrics
