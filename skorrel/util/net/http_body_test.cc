/*
 * Checks the body streams and GzipBody through their Read calls. ReadAll pulls a body in pieces of
 * a fixed size. ScriptedBody and GrowingFile produce chosen results and errors. Inflate decodes a
 * gzip stream with zlib, so compressed output is compared with its input byte for byte.
 */
#include "skorrel/util/net/http_body.h"

#include <zlib.h>

#include <random>

#include "gtest/gtest.h"
#include "skorrel/util/net/http_body_gzip.h"
#include "skorrel/util/string_file.h"

namespace skorrel {
namespace {

// Reads until the body returns 0 or less. EXPECT_GE flags an error without stopping, and the bytes
// gathered so far are still returned.
std::string ReadAll(BodyStream* body, size_t piece) {
  std::string result;
  std::string buffer(piece, '\0');
  while (true) {
    const int64_t count = body->Read(reinterpret_cast<uint8_t*>(buffer.data()), piece);
    EXPECT_GE(count, 0);
    if (count <= 0) return result;
    result.append(buffer.data(), static_cast<size_t>(count));
  }
}

// Returns its script of results, one per read, then the end.
class ScriptedBody final : public BodyStream {
 public:
  explicit ScriptedBody(std::vector<int64_t> results) : results_(std::move(results)) {}
  int64_t Read(uint8_t* buffer, size_t max_size) override {
    // Once the script is used up, every read reports the end.
    if (next_ == results_.size()) return 0;
    const int64_t result = results_[next_++];
    for (int64_t i = 0; i < result && static_cast<size_t>(i) < max_size; ++i) buffer[i] = 'x';
    return result;
  }

 private:
  std::vector<int64_t> results_;
  size_t next_ = 0;
};

// A file that gains bytes after its end was read once.
class GrowingFile final : public FileReaderInterface {
 public:
  // The first read reports the end, and every later read yields one 'z'. That later byte only
  // appears if FileBodyPart reads again after seeing the end.
  int64_t Read(void* buffer, size_t size) override {
    if (reads_++ == 0 || size == 0) return 0;
    static_cast<char*>(buffer)[0] = 'z';
    return 1;
  }
  int64_t Seek(int64_t, FileSeekWhence) override { return 0; }

 private:
  int reads_ = 0;
};

std::string Inflate(const std::string& compressed) {
  z_stream stream = {};
  // Adding 16 to the window bits makes inflate expect a gzip header and trailer instead of a zlib
  // wrapper.
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  std::string result;
  char buffer[8192];
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  int status;
  do {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof(buffer);
    status = inflate(&stream, Z_NO_FLUSH);
    result.append(buffer, sizeof(buffer) - stream.avail_out);
  } while (status == Z_OK);
  // Any status other than Z_OK stops the loop, and only Z_STREAM_END means the whole stream was
  // decoded.
  EXPECT_EQ(status, Z_STREAM_END);
  // One member and nothing after it.
  EXPECT_EQ(stream.avail_in, 0u);
  inflateEnd(&stream);
  return result;
}

std::unique_ptr<BodyStream> ThreeParts(StringFile* file) {
  std::vector<std::unique_ptr<BodyStream>> parts;
  parts.push_back(std::make_unique<StringBodyPart>("head:"));
  // An empty part sits between two others, so the composite has to step past a 0 in the middle.
  parts.push_back(std::make_unique<StringBodyPart>(""));
  parts.push_back(std::make_unique<FileBodyPart>(file));
  parts.push_back(std::make_unique<StringBodyPart>(":tail"));
  return std::make_unique<CompositeBody>(std::move(parts));
}

TEST(HttpBodyTest, CompositeJoinsItsPartsWhateverTheReadSize) {
  const std::string file_bytes(10000, 'f');
  // Sizes of 1 and 3 bytes force reads to cross part boundaries; 65536 is larger than the whole
  // body.
  for (const size_t piece : {size_t{1}, size_t{3}, size_t{4096}, size_t{65536}}) {
    SCOPED_TRACE(piece);
    StringFile file(file_bytes);
    auto body = ThreeParts(&file);
    EXPECT_EQ(ReadAll(body.get(), piece), "head:" + file_bytes + ":tail");
    uint8_t byte;
    // After the end, current_part_ stays past the last part, so Read keeps returning 0.
    EXPECT_EQ(body->Read(&byte, 1), 0) << "the end stays the end";
  }
}

TEST(HttpBodyTest, AnErrorOfAPartEndsTheBodyAtOnce) {
  std::vector<std::unique_ptr<BodyStream>> parts;
  parts.push_back(std::make_unique<StringBodyPart>("ab"));
  parts.push_back(std::make_unique<ScriptedBody>(std::vector<int64_t>{-1}));
  CompositeBody body(std::move(parts));
  uint8_t buffer[16];
  // The two bytes of "ab" are already in the buffer, but the composite returns -1 and drops them.
  EXPECT_EQ(body.Read(buffer, sizeof(buffer)), -1);
}

TEST(HttpBodyTest, AFilePartStaysAtItsEndOnceReached) {
  GrowingFile file;
  FileBodyPart part(&file);
  uint8_t buffer[16];
  EXPECT_EQ(part.Read(buffer, sizeof(buffer)), 0);
  // Without the end flag, this second read would return the 'z' that GrowingFile now yields.
  EXPECT_EQ(part.Read(buffer, sizeof(buffer)), 0);
}

TEST(GzipBodyTest, CompressesToGzipThatInflatesBackWhateverTheReadSize) {
  std::mt19937 random(7);
  std::string input;
  // Compressible and incompressible stretches, so output runs ahead of and behind the input.
  for (int i = 0; i < 40; ++i) {
    // 40 rounds of 3000 repeated bytes plus 2000 random bytes give 200000 bytes. That is more than
    // one 128 KiB block, so at least two blocks must join.
    input += std::string(3000, static_cast<char>('a' + i % 26));
    for (int j = 0; j < 2000; ++j) input += static_cast<char>(random());
  }
  // A 1-byte read hands out the header, each block's output and the trailer one byte at a time.
  for (const size_t piece : {size_t{1}, size_t{100}, size_t{32768}}) {
    SCOPED_TRACE(piece);
    StringFile file(input);
    GzipBody body(std::make_unique<FileBodyPart>(&file));
    const std::string compressed = ReadAll(&body, piece);
    ASSERT_GE(compressed.size(), 2u);
    // 0x1f 0x8b are the two magic bytes that open every gzip member.
    EXPECT_EQ(static_cast<uint8_t>(compressed[0]), 0x1f);
    EXPECT_EQ(static_cast<uint8_t>(compressed[1]), 0x8b);
    EXPECT_EQ(Inflate(compressed), input);
  }
}

// Blocks are compressed apart and joined: every size around a block's edge, with one worker and
// with several, must give one stream that inflates to the input.
TEST(GzipBodyTest, BlocksJoinIntoOneStreamWhateverTheSizeAndWorkers) {
  std::mt19937 random(11);
  std::string pattern(5000, '\0');
  for (char& c : pattern) c = static_cast<char>(random());
  std::string source;
  while (source.size() < 3 * GzipBody::kBlockSize + 10) source += pattern;
  const size_t block = GzipBody::kBlockSize;
  for (const size_t threads : {size_t{1}, size_t{3}}) {
    // Sizes of 0, one below, at and one above a block boundary, and several blocks, each with one
    // worker and with three.
    for (const size_t size : {size_t{0}, size_t{1}, block - 1, block, block + 1, 2 * block, 3 * block + 7}) {
      SCOPED_TRACE(testing::Message() << threads << " workers, " << size << " bytes");
      const std::string input = source.substr(0, size);
      StringFile file(input);
      GzipBody body(std::make_unique<FileBodyPart>(&file), threads);
      EXPECT_EQ(Inflate(ReadAll(&body, 32768)), input);
    }
  }
}

// Each block may refer back into the one before it, so a dump of repeated pages compresses as
// well as it would in one piece.
TEST(GzipBodyTest, ABlockReachesBackIntoTheOneBeforeIt) {
  std::mt19937 random(5);
  std::string pattern(20000, '\0');
  for (char& c : pattern) c = static_cast<char>(random());
  std::string input;
  while (input.size() < 8 * GzipBody::kBlockSize) input += pattern;
  StringFile file(input);
  GzipBody body(std::make_unique<FileBodyPart>(&file), 2);
  const std::string compressed = ReadAll(&body, 32768);
  EXPECT_EQ(Inflate(compressed), input);
  // Without the previous block's bytes each block would carry the random pattern anew.
  EXPECT_LT(compressed.size(), 2 * pattern.size());
}

TEST(GzipBodyTest, ASourceErrorAfterSeveralBlocksEndsTheStreamWithAnError) {
  // Forty reads of 32768 bytes make 1310720 bytes, which is ten full blocks, before the source
  // fails.
  std::vector<int64_t> script(40, static_cast<int64_t>(GzipBody::kBlockSize / 4));
  script.push_back(-1);
  GzipBody body(std::make_unique<ScriptedBody>(script), 3);
  uint8_t buffer[4096];
  int64_t result;
  int reads = 0;
  do {
    result = body.Read(buffer, sizeof(buffer));
  } while (result > 0 && ++reads < 100000);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(body.Read(buffer, sizeof(buffer)), -1);
}

TEST(GzipBodyTest, ABodyLeftHalfReadEndsItsWorkers) {
  // Six blocks with four workers: the first Read starts the workers and queues every block,
  // because the pipeline holds up to eight.
  std::string input(6 * GzipBody::kBlockSize, 'q');
  StringFile file(input);
  auto body = std::make_unique<GzipBody>(std::make_unique<FileBodyPart>(&file), 4);
  uint8_t buffer[64];
  ASSERT_GT(body->Read(buffer, sizeof(buffer)), 0);
  // Blocks are still queued or in a worker's hands; destruction must neither hang nor crash.
  body.reset();
}

TEST(GzipBodyTest, EmptyInputIsAValidGzipStream) {
  GzipBody body(std::make_unique<StringBodyPart>(""));
  // Even with no input there is a header, one final empty block and a trailer, and these must
  // inflate to nothing.
  EXPECT_EQ(Inflate(ReadAll(&body, 64)), "");
}

TEST(GzipBodyTest, ASourceErrorIsAnErrorFromThenOn) {
  GzipBody body(std::make_unique<ScriptedBody>(std::vector<int64_t>{100, -1}));
  uint8_t buffer[4096];
  int64_t result;
  do {
    // The first Read already returns -1: the source fails while the first block is gathered, even
    // though the header was copied into the buffer.
    result = body.Read(buffer, sizeof(buffer));
  } while (result > 0);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(body.Read(buffer, sizeof(buffer)), -1);
}

}  // namespace
}  // namespace skorrel
