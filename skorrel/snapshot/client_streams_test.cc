// What a client may publish as streams: the caps, the running total and the readability check,
// each a reason to leave one stream out and keep the rest.
#include "skorrel/snapshot/client_streams.h"

#include <gtest/gtest.h>

#include "testing/log_capture_for_testing.h"

namespace skorrel {
namespace {

// Each case runs SelectClientStreams on its own starting total and log capture. It then checks the
// kept stream types in order and the final total. When a drop is expected, it checks that exactly
// one line has the expected reason and names the source.
TEST(SelectClientStreams, EachStreamOutsideTheCapsOrUnreadableIsDroppedAloneAndLogged) {
  constexpr uint64_t kUnmapped = 0x7000'0000;
  // Readability depends only on the base address: a range starting at kUnmapped is unreadable and
  // every other range is readable.
  const auto readable = [](const AddressRange& range) { return range.base != kUnmapped; };
  struct Case {
    const char* name;
    std::vector<UserMinidumpStream> streams;
    uint64_t used_before;
    std::vector<uint32_t> kept_types;
    uint64_t used_after;
    const char* logged;  // null: nothing dropped
  } cases[] = {
      {"within every cap", {{1, {0x1000, 10}}, {2, {0x2000, kMaxClientStreamSize}}}, 0, {1, 2},
       10 + kMaxClientStreamSize, nullptr},
      {"one byte over the stream cap", {{1, {0x1000, kMaxClientStreamSize + 1}}, {2, {0x2000, 8}}}, 0, {2}, 8,
       "larger than 4194304 bytes"},
      {"a 1 GiB claim at an unmapped address", {{1, {kUnmapped, 1ull << 30}}}, 0, {}, 0, "larger than"},
      {"a size that would wrap the total", {{1, {0x1000, ~0ull}}}, 0, {}, 0, "larger than"},
      {"the total is reached exactly", {{1, {0x1000, 16}}}, kMaxClientStreamsTotal - 16, {1}, kMaxClientStreamsTotal,
       nullptr},
      {"one byte past the total", {{1, {0x1000, 17}}, {2, {0x2000, 16}}}, kMaxClientStreamsTotal - 16, {2},
       kMaxClientStreamsTotal, "would exceed 16777216 bytes"},
      {"unreadable though small", {{1, {kUnmapped, 64}}, {2, {0x2000, 64}}}, 0, {2}, 64, "not readable"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    testing_support::LogCaptureForTesting log;
    uint64_t used = test.used_before;
    // The 1 GiB claim at kUnmapped expects a single line, and that line gives the size reason, so
    // a stream over the cap is dropped for its size without a second message about readability.
    const std::vector<UserMinidumpStream> kept = SelectClientStreams(test.streams, readable, "client.dll", &used);
    std::vector<uint32_t> kept_types;
    for (const UserMinidumpStream& stream : kept) kept_types.push_back(stream.stream_type);
    EXPECT_EQ(kept_types, test.kept_types);
    // In the one-byte-past case the dropped stream adds nothing to the total, and the later stream
    // of 16 still fits, landing exactly on kMaxClientStreamsTotal.
    EXPECT_EQ(used, test.used_after);
    if (test.logged) {
      EXPECT_EQ(log.Count(test.logged), 1u);
      EXPECT_EQ(log.Count("from client.dll"), 1u);
    } else {
      // A case that keeps every stream must log no line containing "dropping".
      EXPECT_EQ(log.Count("dropping"), 0u);
    }
  }
}

}  // namespace
}  // namespace skorrel
