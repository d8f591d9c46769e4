#include "skorrel/util/net/http_body_gzip.h"

#include <algorithm>
#include <limits>

#include "base/logging.h"

namespace skorrel {
namespace {

// zlib's message for a stream, or the code's name when the stream has none.
const char* ZlibMessage(const z_stream* stream, int code) {
  return stream && stream->msg ? stream->msg : zError(code);
}

}  // namespace

GzipBody::GzipBody(std::unique_ptr<BodyStream> source) : source_(std::move(source)) {}

GzipBody::~GzipBody() {
  if (state_ == State::kOperating || state_ == State::kInputEOF) deflateEnd(z_stream_.get());
}

int64_t GzipBody::Read(uint8_t* buffer, size_t max_size) {
  if (state_ == State::kError) return -1;
  if (state_ == State::kFinished) return 0;

  if (state_ == State::kUninitialized) {
    z_stream_ = std::make_unique<z_stream>();
    // Window bits 15 plus 16 selects the gzip wrapper.
    const int result = deflateInit2(z_stream_.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                                    Z_DEFAULT_STRATEGY);
    if (result != Z_OK) {
      LOG(ERROR) << "deflateInit2: " << ZlibMessage(z_stream_.get(), result) << " (" << result << ")";
      state_ = State::kError;
      return -1;
    }
    state_ = State::kOperating;
  }

  // zlib counts in 32 bits.
  const size_t room = std::min<size_t>(max_size, std::numeric_limits<uInt>::max());
  z_stream_->next_out = buffer;
  z_stream_->avail_out = static_cast<uInt>(room);

  while (z_stream_->avail_out > 0) {
    if (state_ != State::kInputEOF && z_stream_->avail_in == 0) {
      const int64_t count = source_->Read(input_, kInputBufferSize);
      if (count < 0) {
        deflateEnd(z_stream_.get());
        state_ = State::kError;
        return -1;
      }
      if (count == 0) state_ = State::kInputEOF;
      z_stream_->next_in = input_;
      z_stream_->avail_in = static_cast<uInt>(count);
    }

    const int result = deflate(z_stream_.get(), state_ == State::kInputEOF ? Z_FINISH : Z_NO_FLUSH);
    if (state_ == State::kInputEOF && result == Z_STREAM_END) {
      const int end_result = deflateEnd(z_stream_.get());
      if (end_result != Z_OK) {
        LOG(ERROR) << "deflateEnd: " << ZlibMessage(z_stream_.get(), end_result) << " (" << end_result << ")";
      }
      state_ = State::kFinished;
      break;
    }
    // Z_BUF_ERROR only says that no progress was possible this time; more room or input follows.
    if (result != Z_OK && result != Z_BUF_ERROR) {
      LOG(ERROR) << "deflate: " << ZlibMessage(z_stream_.get(), result) << " (" << result << ")";
      deflateEnd(z_stream_.get());
      state_ = State::kError;
      return -1;
    }
  }

  return static_cast<int64_t>(room - z_stream_->avail_out);
}

}  // namespace skorrel
