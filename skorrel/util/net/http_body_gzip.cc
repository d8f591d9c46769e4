#include "skorrel/util/net/http_body_gzip.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/logging.h"

namespace skorrel {
namespace {

// What deflate may refer back to: the window of the format.
constexpr size_t kDictionarySize = 32 * 1024;
constexpr size_t kMaximumThreads = 4;

// The fixed gzip member header: deflate, no flags, no time, no extra flags, unknown system.
constexpr uint8_t kGzipHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};

// zlib's message for a stream, or the code's name when the stream has none.
const char* ZlibMessage(const z_stream* stream, int code) {
  return stream && stream->msg ? stream->msg : zError(code);
}

size_t ThreadsFor(size_t requested) {
  if (requested != 0) return std::min(requested, kMaximumThreads);
  return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaximumThreads);
}

}  // namespace

struct GzipBody::Block {
  enum class State { kQueued, kWorking, kDone, kFailed };

  std::vector<uint8_t> input;
  std::vector<uint8_t> dictionary;
  // The last block finishes the stream; the others end on a byte boundary so the next joins on.
  bool last = false;
  std::vector<uint8_t> output;
  State state = State::kQueued;
};

namespace {

// Deflates one block with a raw stream that was reset for it; false on a zlib failure.
bool CompressBlock(z_stream* stream, const std::vector<uint8_t>& dictionary, const std::vector<uint8_t>& input,
                   bool last, std::vector<uint8_t>* output) {
  int result = deflateReset(stream);
  if (result == Z_OK && !dictionary.empty()) {
    result = deflateSetDictionary(stream, dictionary.data(), static_cast<uInt>(dictionary.size()));
  }
  if (result != Z_OK) {
    LOG(ERROR) << "deflate set-up: " << ZlibMessage(stream, result) << " (" << result << ")";
    return false;
  }
  // Room for incompressible input and the flush's marker; grown should the estimate fall short.
  output->resize(deflateBound(stream, static_cast<uLong>(input.size())) + 16);
  stream->next_in = const_cast<Bytef*>(input.data());
  stream->avail_in = static_cast<uInt>(input.size());
  size_t produced = 0;
  const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
  while (true) {
    stream->next_out = output->data() + produced;
    stream->avail_out = static_cast<uInt>(output->size() - produced);
    result = deflate(stream, flush);
    produced = output->size() - stream->avail_out;
    if (result == Z_STREAM_END) break;
    // With room left and the stream not finished, no progress means zlib is stuck.
    if ((result != Z_OK && result != Z_BUF_ERROR) || (result == Z_BUF_ERROR && stream->avail_out != 0)) {
      LOG(ERROR) << "deflate: " << ZlibMessage(stream, result) << " (" << result << ")";
      return false;
    }
    // A sync flush is complete once deflate leaves room unused with all input taken.
    if (!last && stream->avail_in == 0 && stream->avail_out != 0) break;
    if (stream->avail_out == 0) output->resize(output->size() + output->size() / 2 + 64);
  }
  output->resize(produced);
  return true;
}

}  // namespace

GzipBody::GzipBody(std::unique_ptr<BodyStream> source, size_t threads)
    : source_(std::move(source)), thread_count_(ThreadsFor(threads)) {}

GzipBody::~GzipBody() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  // A worker ends after the block in its hands, a few milliseconds of work at most.
  for (std::thread& worker : workers_) worker.join();
}

void GzipBody::StartWorkers() {
  for (size_t i = 0; i < thread_count_; ++i) workers_.emplace_back([this] { WorkerLoop(); });
}

void GzipBody::WorkerLoop() {
  z_stream stream = {};
  // Window bits negative: raw deflate, the gzip wrapper is written around the joined blocks.
  const int init_result = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  if (init_result != Z_OK) {
    LOG(ERROR) << "deflateInit2: " << ZlibMessage(&stream, init_result) << " (" << init_result << ")";
  }
  std::unique_lock<std::mutex> hold(lock_);
  while (true) {
    Block* block = nullptr;
    work_ready_.wait(hold, [&] {
      if (stopping_) return true;
      for (const auto& candidate : blocks_) {
        if (candidate->state == Block::State::kQueued) {
          block = candidate.get();
          return true;
        }
      }
      return false;
    });
    if (stopping_) break;
    block->state = Block::State::kWorking;
    hold.unlock();
    const bool compressed =
        init_result == Z_OK && CompressBlock(&stream, block->dictionary, block->input, block->last, &block->output);
    hold.lock();
    block->state = compressed ? Block::State::kDone : Block::State::kFailed;
    block_done_.notify_all();
  }
  hold.unlock();
  if (init_result == Z_OK) deflateEnd(&stream);
}

bool GzipBody::FillPipeline() {
  // Enough queued that no worker waits while the reader is away sending.
  const size_t in_flight = 2 * thread_count_;
  while (!input_ended_) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (blocks_.size() >= in_flight) return true;
    }
    auto block = std::make_unique<Block>();
    block->input.resize(kBlockSize);
    size_t filled = 0;
    while (filled < kBlockSize) {
      const int64_t count = source_->Read(block->input.data() + filled, kBlockSize - filled);
      if (count < 0) return false;
      if (count == 0) {
        input_ended_ = true;
        break;
      }
      filled += static_cast<size_t>(count);
    }
    block->input.resize(filled);
    block->last = input_ended_;
    block->dictionary = previous_input_;
    crc_ = crc32(crc_, block->input.data(), static_cast<uInt>(filled));
    input_size_ += filled;
    if (filled >= kDictionarySize) {
      previous_input_.assign(block->input.end() - kDictionarySize, block->input.end());
    } else {
      previous_input_.insert(previous_input_.end(), block->input.begin(), block->input.end());
      if (previous_input_.size() > kDictionarySize) {
        previous_input_.erase(previous_input_.begin(), previous_input_.end() - kDictionarySize);
      }
    }
    {
      std::lock_guard<std::mutex> hold(lock_);
      blocks_.push_back(std::move(block));
    }
    work_ready_.notify_one();
  }
  return true;
}

int64_t GzipBody::Read(uint8_t* buffer, size_t max_size) {
  if (failed_) return -1;
  if (!started_) {
    started_ = true;
    crc_ = crc32(0, nullptr, 0);
    pending_.assign(std::begin(kGzipHeader), std::end(kGzipHeader));
    StartWorkers();
  }

  size_t written = 0;
  while (written < max_size) {
    if (pending_offset_ < pending_.size()) {
      const size_t count = std::min(max_size - written, pending_.size() - pending_offset_);
      std::memcpy(buffer + written, pending_.data() + pending_offset_, count);
      written += count;
      pending_offset_ += count;
      continue;
    }
    if (!FillPipeline()) {
      LOG(ERROR) << "reading the body to compress failed";
      failed_ = true;
      return -1;
    }
    std::unique_lock<std::mutex> hold(lock_);
    if (blocks_.empty()) {
      hold.unlock();
      if (trailer_queued_) break;  // all handed out
      // The trailer: the CRC-32 and the length modulo 2^32 of the input, little-endian.
      trailer_queued_ = true;
      pending_.clear();
      pending_offset_ = 0;
      const uint32_t crc = static_cast<uint32_t>(crc_);
      const uint32_t size = static_cast<uint32_t>(input_size_);
      for (int shift = 0; shift < 32; shift += 8) pending_.push_back(static_cast<uint8_t>(crc >> shift));
      for (int shift = 0; shift < 32; shift += 8) pending_.push_back(static_cast<uint8_t>(size >> shift));
      continue;
    }
    Block* const front = blocks_.front().get();
    block_done_.wait(hold, [front] {
      return front->state == Block::State::kDone || front->state == Block::State::kFailed;
    });
    if (front->state == Block::State::kFailed) {
      failed_ = true;
      return -1;
    }
    pending_ = std::move(front->output);
    pending_offset_ = 0;
    blocks_.pop_front();
  }
  return static_cast<int64_t>(written);
}

}  // namespace skorrel
