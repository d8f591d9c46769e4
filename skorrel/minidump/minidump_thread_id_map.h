#ifndef SKORREL_MINIDUMP_MINIDUMP_THREAD_ID_MAP_H_
#define SKORREL_MINIDUMP_MINIDUMP_THREAD_ID_MAP_H_

#include <cstdint>
#include <map>
#include <vector>

namespace skorrel {

using MinidumpThreadIDMap = std::map<uint64_t, uint32_t>;

// The 32-bit ids the file uses for 64-bit thread ids: their low halves, unless two ids share one;
// then 0, 1, 2, ... in thread order.
MinidumpThreadIDMap BuildMinidumpThreadIDMap(const std::vector<uint64_t>& thread_ids);

}  // namespace skorrel

#endif  // SKORREL_MINIDUMP_MINIDUMP_THREAD_ID_MAP_H_
