#ifndef SKORREL_UTIL_NET_HTTP_BODY_GZIP_H_
#define SKORREL_UTIL_NET_HTTP_BODY_GZIP_H_

#include <zlib.h>

#include <memory>

#include "skorrel/util/net/http_body.h"

namespace skorrel {

// Compresses another body on the fly into the gzip format.
class GzipBody final : public BodyStream {
 public:
  explicit GzipBody(std::unique_ptr<BodyStream> source);
  GzipBody(const GzipBody&) = delete;
  GzipBody& operator=(const GzipBody&) = delete;
  ~GzipBody() override;

  int64_t Read(uint8_t* buffer, size_t max_size) override;

 private:
  enum class State { kUninitialized, kOperating, kInputEOF, kFinished, kError };

  static constexpr size_t kInputBufferSize = 4096;

  uint8_t input_[kInputBufferSize];
  std::unique_ptr<BodyStream> source_;
  std::unique_ptr<z_stream> z_stream_;
  State state_ = State::kUninitialized;
};

}  // namespace skorrel

#endif  // SKORREL_UTIL_NET_HTTP_BODY_GZIP_H_
