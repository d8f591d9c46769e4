#ifndef SKORREL_SNAPSHOT_CLIENT_STREAMS_H_
#define SKORREL_SNAPSHOT_CLIENT_STREAMS_H_

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "skorrel/snapshot/module_snapshot.h"

namespace skorrel {

// Any process may register as a client and publish streams of any size it likes; the handler
// copies them into the dump, which is stored and uploaded. One stream may hold at most
// kMaxClientStreamSize bytes and all of one capture's client streams together at most
// kMaxClientStreamsTotal, so that a client's claims cannot make one report larger than an
// upload can carry (the rest of the dump, stacks and memory lists included, stays well below
// that).
constexpr uint64_t kMaxClientStreamSize = 4 * 1024 * 1024;
constexpr uint64_t kMaxClientStreamsTotal = 16 * 1024 * 1024;

// Keeps, in order, the streams of `streams` that fit the per-stream cap and what is left of the
// total (`*total_used`, which grows by what is kept), and whose bytes `readable` confirms. Each
// stream left out is logged with the reason; `source` names its module in those lines.
std::vector<UserMinidumpStream> SelectClientStreams(std::span<const UserMinidumpStream> streams,
                                                    const std::function<bool(const AddressRange&)>& readable,
                                                    const std::string& source, uint64_t* total_used);

}  // namespace skorrel

#endif  // SKORREL_SNAPSHOT_CLIENT_STREAMS_H_
