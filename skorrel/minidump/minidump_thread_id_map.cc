/*
 * Builds the map in up to two passes over the ids, skipping repeats of an id in both.
 */
#include "skorrel/minidump/minidump_thread_id_map.h"

#include <set>

namespace skorrel {

MinidumpThreadIDMap BuildMinidumpThreadIDMap(const std::vector<uint64_t>& thread_ids) {
  MinidumpThreadIDMap map;
  std::set<uint32_t> used;
  bool collision = false;
  for (const uint64_t id : thread_ids) {
    if (map.count(id)) continue;
    const uint32_t low = static_cast<uint32_t>(id);
    // Ids 0x100000005 and 0x200000005 both give 5, so this insert fails and the second pass
    // numbers them 0 and 1.
    collision |= !used.insert(low).second;
    map[id] = low;
  }
  if (collision) {
    map.clear();
    uint32_t next = 0;
    for (const uint64_t id : thread_ids) {
      if (!map.count(id)) map[id] = next++;
    }
  }
  return map;
}

}  // namespace skorrel
