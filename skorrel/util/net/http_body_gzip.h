#ifndef SKORREL_UTIL_NET_HTTP_BODY_GZIP_H_
#define SKORREL_UTIL_NET_HTTP_BODY_GZIP_H_

#include <zlib.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "skorrel/util/net/http_body.h"

namespace skorrel {

// Compresses another body on the fly into the gzip format (one member, one deflate stream).
//
// The source is read on the caller's thread in blocks; each block is deflated on a worker thread
// with the 32 KiB of input before it as its dictionary and ends on a byte boundary, so the
// blocks join into one deflate stream while several are compressed at once and while the caller
// is busy sending what came before. A few blocks are in flight at most, so memory stays bounded
// whatever the size of the source.
class GzipBody final : public BodyStream {
 public:
  static constexpr size_t kBlockSize = 128 * 1024;

  // `threads` compressing workers; 0 means one per processor, at most 4.
  explicit GzipBody(std::unique_ptr<BodyStream> source, size_t threads = 0);
  GzipBody(const GzipBody&) = delete;
  GzipBody& operator=(const GzipBody&) = delete;
  ~GzipBody() override;

  int64_t Read(uint8_t* buffer, size_t max_size) override;

 private:
  struct Block;

  // Reads blocks of the source until the pipeline is full or the source has ended; false when the
  // source failed.
  bool FillPipeline();
  void StartWorkers();
  void WorkerLoop();

  std::unique_ptr<BodyStream> source_;
  const size_t thread_count_;
  std::vector<std::thread> workers_;

  std::mutex lock_;
  std::condition_variable work_ready_;
  std::condition_variable block_done_;
  bool stopping_ = false;  // under lock_
  // In input order; pushed and popped by the reader, taken for work by the workers. Under lock_,
  // except a block's input and output, which belong to the one worker that took it until it is
  // marked done.
  std::deque<std::unique_ptr<Block>> blocks_;

  // The reader's own.
  bool started_ = false;
  bool failed_ = false;
  bool input_ended_ = false;
  bool trailer_queued_ = false;
  std::vector<uint8_t> pending_;  // bytes ready to hand out: the header, a block's output, the trailer
  size_t pending_offset_ = 0;
  std::vector<uint8_t> previous_input_;  // the last 32 KiB read, the next block's dictionary
  uLong crc_ = 0;
  uint64_t input_size_ = 0;
};

}  // namespace skorrel

#endif  // SKORREL_UTIL_NET_HTTP_BODY_GZIP_H_
