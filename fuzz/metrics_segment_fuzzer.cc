// A metrics file read back by a later handler or by the metrics reader: anyone may have written
// it. Decoding never writes, stays inside the bytes, and reports a segment's used size within
// its size; the same bytes decode the same way twice.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/logging.h"
#include "base/metrics/persistent_histogram_storage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  const base::metrics::MetricsSegmentContents contents = base::metrics::DecodeMetricsSegment(bytes.data(), size);
  CHECK(std::equal(bytes.begin(), bytes.end(), data));
  if (!contents.readable) {
    CHECK(contents.histograms.empty());
    return 0;
  }
  CHECK_LE(contents.size, size);
  CHECK_LE(contents.used, contents.size);
  const base::metrics::MetricsSegmentContents again = base::metrics::DecodeMetricsSegment(bytes.data(), size);
  CHECK_EQ(again.histograms.size(), contents.histograms.size());
  CHECK_EQ(again.corrupt, contents.corrupt);
  CHECK_EQ(again.used, contents.used);
  return 0;
}
