// What another process and the system hand a crash capture about that process: its PEB and
// loader list read out of its memory (see fixture_memory.h), its memory map, and the system's
// handle, object type and process/thread answers as raw buffers. The flags byte picks the
// decoder (low three bits) and, for the PEB, the target's bitness (bit 3).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "base/logging.h"
#include "fuzz/fixture_memory.h"
#include "skorrel/snapshot/target_decoders.h"

namespace {

using namespace skorrel::internal;
using skorrel::AddressRange;

constexpr uint64_t kBase = 0x7ff000000000;

// The memory map the fuzzer describes: one region per 48 bytes, answered for any address
// inside it; past the last region, the end of the address space.
class FixtureQuery final : public MemoryQuery {
 public:
  explicit FixtureQuery(std::span<const uint8_t> bytes) {
    for (size_t i = 0; i + sizeof(MemoryBasicInformation64) <= bytes.size() && regions_.size() < 256;
         i += sizeof(MemoryBasicInformation64)) {
      MemoryBasicInformation64 info;
      std::memcpy(&info, bytes.data() + i, sizeof(info));
      regions_.push_back(info);
    }
  }
  uint32_t Query(uint64_t address, MemoryBasicInformation64* info) const override {
    if (++queries_ > 4096) return kErrorInvalidParameter;
    for (const MemoryBasicInformation64& region : regions_) {
      if (address >= region.BaseAddress && address - region.BaseAddress < region.RegionSize) {
        *info = region;
        return 0;
      }
    }
    return kErrorInvalidParameter;
  }
  const std::vector<MemoryBasicInformation64>& regions() const { return regions_; }

 private:
  std::vector<MemoryBasicInformation64> regions_;
  mutable size_t queries_ = 0;
};

void CheckRanges(std::span<const MemoryBasicInformation64> map, const AddressRange& range) {
  // The system's maps are ascending, disjoint and without empty regions; only for such a map
  // must the runs be non-empty and touching ones merged.
  bool ordered = true;
  for (const MemoryBasicInformation64& info : map) ordered &= info.RegionSize > 0;
  for (size_t i = 1; i < map.size(); ++i) {
    ordered &= map[i - 1].RegionSize <= ~map[i - 1].BaseAddress &&
               map[i - 1].BaseAddress + map[i - 1].RegionSize <= map[i].BaseAddress;
  }
  const std::vector<AddressRange> runs = ReadableRangesOf(map, range);
  for (size_t i = 0; i < runs.size(); ++i) {
    // An empty range is at most one empty run, there when a readable region holds its start.
    if (ordered) CHECK(runs[i].size > 0 || range.size == 0);
    if (ordered && range.size == 0) CHECK_LE(runs.size(), 1u);
    CHECK_GE(runs[i].base, range.base);
    CHECK_LE(runs[i].base - range.base, range.size);
    CHECK_LE(runs[i].size, range.size - (runs[i].base - range.base));
    // Merged: two runs never touch.
    if (i > 0 && ordered) CHECK_GT(runs[i].base, runs[i - 1].base + runs[i - 1].size);
  }
  LoggingRangeIsFullyReadable(map, range);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  const uint8_t flags = data[0];
  uint64_t id;
  std::memcpy(&id, data + 1, sizeof(id));
  const std::span<const uint8_t> rest(data + 9, size - 9);

  switch (flags & 7) {
    case 0: {
      const std::vector<HandleTableEntry> handles = HandlesOfProcess(rest, id);
      CHECK_LE(handles.size(), rest.size() / sizeof(SystemHandleTableEntryInfoEx));
      break;
    }
    case 1: {
      // The answer's address in this process, as the system would have written it.
      const std::wstring name = ObjectTypeName(rest, id);
      CHECK_LE(name.size() * 2, rest.size());
      break;
    }
    case 2: {
      std::vector<ThreadEntry> threads;
      if (!ThreadsOfProcess(rest, id, &threads)) CHECK(threads.empty());
      CHECK_LE(threads.size(), rest.size() / sizeof(SystemThreadInformation));
      break;
    }
    case 3: {
      const fuzz::FixtureMemory memory(rest.data(), rest.size(), kBase);
      ProcessData process;
      if (flags & 8) {
        ReadProcessData<Traits32>(memory, kBase + (id & 0xFFFF), &process);
      } else {
        ReadProcessData<Traits64>(memory, kBase + (id & 0xFFFF), &process);
      }
      CHECK_LE(process.modules.size(), kMaxLoaderModules);
      break;
    }
    case 4: {
      const FixtureQuery query(rest);
      std::vector<MemoryBasicInformation64> map;
      ReadMemoryMap(query, !(flags & 8), &map);
      CheckRanges(map, {id & 0xFFFFFFFFFFFF, id >> 40});
      CheckRanges(query.regions(), {id, ~id >> 20});
      break;
    }
    case 5: {
      const fuzz::FixtureMemory memory(rest.data(), rest.size(), kBase);
      const ThreadMemory thread = ReadThreadMemory(memory, kBase + (id & 0xFFFF), flags & 8);
      CHECK_GE(thread.stack_region_address + thread.stack_region_size, thread.stack_region_address);
      break;
    }
    default: {
      const fuzz::FixtureMemory memory(rest.data(), rest.size(), kBase);
      char buffer[64];
      const int64_t read = ReadUpTo(memory, kBase + (id & 0xFFFF), sizeof(buffer), buffer);
      CHECK(read == -1 || (read >= 0 && static_cast<size_t>(read) <= sizeof(buffer)));
      break;
    }
  }
  return 0;
}
