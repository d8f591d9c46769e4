#ifndef COMPONENTS_VARN_ASAN_CRASH_HANDLER_CRASH_HANDLER_H_
#define COMPONENTS_VARN_ASAN_CRASH_HANDLER_CRASH_HANDLER_H_

#include <cstdint>
#include <vector>

#include "components/varn_asan/crash_handler/crash_analyzer.h"
#include "skorrel/minidump/user_stream_data_source.h"

namespace varn_asan {

constexpr uint32_t kAllocatorCrashStreamType = 0x4B6B0004;

// Facts of the crash as the analysis takes them; exposed for tests.
CrashFacts CrashFactsFromSnapshot(const skorrel::ProcessSnapshot& snapshot);

// Adds a varn_asan.Crash stream to the dump of a crash that one of the client's sampling
// allocators or its use-after-free detector caused; nothing for any other crash.
class VarnAsanUserStreamDataSource final : public skorrel::UserStreamDataSource {
 public:
  bool ProduceStreamData(const skorrel::ProcessSnapshot* snapshot, uint32_t* stream_type,
                         std::vector<uint8_t>* data) override;
};

}  // namespace varn_asan

#endif  // COMPONENTS_VARN_ASAN_CRASH_HANDLER_CRASH_HANDLER_H_
