/*
 * Filters the streams a client asks to add to its dump and keeps their given order. A stream that
 * is too large on its own, too large for what is left of the shared total, or not readable is
 * logged with its type, range and source, and then dropped. Each kept stream adds its size to
 * *total_used, which the caller carries across calls.
 */
#include "skorrel/snapshot/client_streams.h"

#include "absl/strings/str_format.h"
#include "base/logging.h"

namespace skorrel {

std::vector<UserMinidumpStream> SelectClientStreams(std::span<const UserMinidumpStream> streams,
                                                    const std::function<bool(const AddressRange&)>& readable,
                                                    const std::string& source, uint64_t* total_used) {
  std::vector<UserMinidumpStream> kept;
  for (const UserMinidumpStream& stream : streams) {
    const std::string what = absl::StrFormat("client stream of type 0x%x at 0x%llx, size 0x%llx from %s",
                                             stream.stream_type, stream.range.base, stream.range.size, source);
    if (stream.range.size > kMaxClientStreamSize) {
      LOG(ERROR) << "dropping " << what << ": larger than " << kMaxClientStreamSize << " bytes";
      continue;
    }
    // The check is written as a subtraction so no sum can overflow, which requires *total_used to
    // start at no more than kMaxClientStreamsTotal.
    if (stream.range.size > kMaxClientStreamsTotal - *total_used) {
      LOG(ERROR) << "dropping " << what << ": client streams would exceed " << kMaxClientStreamsTotal << " bytes";
      continue;
    }
    // Readability is asked last, and only for streams that fit both size limits.
    if (!readable(stream.range)) {
      LOG(ERROR) << "dropping " << what << ": not readable";
      continue;
    }
    *total_used += stream.range.size;
    kept.push_back(stream);
  }
  return kept;
}

}  // namespace skorrel
