/*
 * Checks two memory snapshots' ranges and computes one range covering both, which
 * MergeWithOtherSnapshot implementations use to build a merged snapshot. Each range is validated
 * on its own before the two are required to overlap or abut.
 */
#include "skorrel/snapshot/memory_snapshot.h"

#include <algorithm>

#include "absl/strings/str_format.h"
#include "base/logging.h"

namespace skorrel {

namespace {

// Logs and rejects a zero size, and a range whose end wraps past 2^64, such as address
// 0xFFFFFFFFFFFFF000 with size 0x2000.
bool CheckRange(const MemorySnapshot& snapshot) {
  if (snapshot.Size() == 0) {
    LOG(ERROR) << absl::StrFormat("invalid empty range at 0x%llx", snapshot.Address());
    return false;
  }
  if (snapshot.Address() + snapshot.Size() < snapshot.Address()) {
    LOG(ERROR) << absl::StrFormat("invalid range at 0x%llx, size %zu", snapshot.Address(), snapshot.Size());
    return false;
  }
  return true;
}

}  // namespace

std::optional<AddressRange> DetermineMergedRange(const MemorySnapshot& a, const MemorySnapshot& b) {
  if (!CheckRange(a) || !CheckRange(b)) return std::nullopt;
  const uint64_t a_end = a.Address() + a.Size();
  const uint64_t b_end = b.Address() + b.Size();
  // The strict comparisons let abutting ranges through: [0x1000, 0x1100) and [0x1100, 0x1200)
  // merge into base 0x1000, size 0x200.
  if (a.Address() > b_end || b.Address() > a_end) {
    LOG(ERROR) << absl::StrFormat("ranges not overlapping or abutting: (0x%llx, size %zu) and (0x%llx, size %zu)",
                                  a.Address(), a.Size(), b.Address(), b.Size());
    return std::nullopt;
  }
  const uint64_t base = std::min(a.Address(), b.Address());
  return AddressRange{base, std::max(a_end, b_end) - base};
}

}  // namespace skorrel
