/*
 * Provides the parts of sending a request that do not depend on the platform. These are a strict
 * Content-Length parser, the request target with any fragment removed, and a loop that pulls a
 * body in 32 KiB pieces. The loop passes each piece to a caller's write function, either as it is
 * or framed as an HTTP chunk.
 */
#include "skorrel/util/net/http_transport.h"

#include <limits>
#include <vector>

#include "absl/strings/str_format.h"
#include "base/logging.h"

namespace skorrel {

std::optional<uint64_t> ParseContentLength(const std::string& value) {
  size_t i = 0;
  if (i < value.size() && value[i] == '+') ++i;
  // Both an empty value and a lone "+" are rejected, because no digits follow.
  if (i == value.size()) return std::nullopt;
  uint64_t result = 0;
  for (; i < value.size(); ++i) {
    const char c = value[i];
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checks that result * 10 + digit stays within the maximum before computing it. For
    // "18446744073709551616", the last step has result 1844674407370955161, digit 6 and a bound of
    // 1844674407370955160, so it is rejected. With digit 5 the bound is 1844674407370955161, so it
    // is accepted.
    if (result > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    result = result * 10 + digit;
  }
  return result;
}

std::string RequestTarget(const std::string& path, const std::string& extra_info) {
  // With no '#', find returns npos, and substr keeps all of extra_info.
  return path + extra_info.substr(0, extra_info.find('#'));
}

bool SendBodyPieces(BodyStream* body, bool chunked, const std::function<bool(const void*, size_t)>& write) {
  constexpr size_t kBufferSize = 32768;
  // Room for the chunk's length line before the data and its line end after it.
  constexpr size_t kChunkHeaderRoom = 16 + 2;
  // 18 bytes of room before the data and 2 after, so a chunk's length line and its CRLF go out
  // with the data in one write.
  std::vector<uint8_t> buffer(kChunkHeaderRoom + kBufferSize + 2);
  uint8_t* const data = buffer.data() + kChunkHeaderRoom;

  while (true) {
    const int64_t count = body->Read(data, kBufferSize);
    if (count < 0) {
      LOG(ERROR) << "reading the request body failed";
      return false;
    }
    const size_t size = static_cast<size_t>(count);
    if (!chunked) {
      if (size == 0) return true;
      if (!write(data, size)) return false;
      continue;
    }
    // A piece is at most 0x8000 bytes, so its length line is at most "8000\r\n", 6 bytes, which
    // fits the room reserved before the data.
    const std::string header = absl::StrFormat("%x\r\n", size);
    uint8_t* const start = data - header.size();
    std::copy(header.begin(), header.end(), start);
    data[size] = '\r';
    data[size + 1] = '\n';
    if (!write(start, header.size() + size + 2)) return false;
    // A zero-size read has just been sent as the final "0\r\n\r\n" chunk.
    if (size == 0) return true;
  }
}

}  // namespace skorrel
