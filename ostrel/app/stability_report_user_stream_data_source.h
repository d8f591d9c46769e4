#ifndef OSTREL_APP_STABILITY_REPORT_USER_STREAM_DATA_SOURCE_H_
#define OSTREL_APP_STABILITY_REPORT_USER_STREAM_DATA_SOURCE_H_

#include <cstdint>
#include <vector>

#include "skorrel/minidump/user_stream_data_source.h"

namespace ostrel {

constexpr uint32_t kStabilityReportStreamType = 0x4B6B0002;

// Adds to every dump the memory and handle counts of the crashed process and of the system, and
// for an out-of-memory termination the size that could not be allocated: a serialized
// stability_report.StabilityReport.
class StabilityReportUserStreamDataSource final : public skorrel::UserStreamDataSource {
 public:
  // Always produces the stream; fields whose query failed are left out.
  bool ProduceStreamData(const skorrel::ProcessSnapshot* snapshot, uint32_t* stream_type,
                         std::vector<uint8_t>* data) override;
};

}  // namespace ostrel

#endif  // OSTREL_APP_STABILITY_REPORT_USER_STREAM_DATA_SOURCE_H_
