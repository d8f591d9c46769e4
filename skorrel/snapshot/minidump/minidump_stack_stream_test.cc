/*
 * Tests the stack stream's encoding, decoding and crash signature against a fixed byte layout.
 * TwoThreads builds a two-thread stream that encodes as a 32-byte header, two 16-byte thread
 * entries and three 32-byte frames. The tests use Patch to overwrite single fields of those bytes.
 * They then check that decoding either keeps the values or fails with the output emptied and an
 * error message set. The signature test recomputes the expected hash with its own Fnv rather than
 * through CrashSignature.
 */
#include "skorrel/snapshot/minidump/minidump_stack_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace skorrel {
namespace {

// The crashed thread has two frames, one outside any module, and the other thread has one. Their
// module indexes 0 and 1 need a module_count of 2.
StackStream TwoThreads() {
  StackStream stream;
  stream.signature_frame_count = 2;
  stream.crash_signature = 0x0123456789abcdefull;
  StackStreamThread crashed;
  crashed.thread_id = 10;
  crashed.flags = kMinidumpStackThreadCrashed;
  crashed.frames = {{0, 0, 0x1550, 0x140001550, 0x1000}, {kMinidumpStackNoModule, 3, 0, 0x1234, 0x1008}};
  StackStreamThread other;
  other.thread_id = 11;
  other.flags = kMinidumpStackThreadTruncated;
  other.frames = {{1, 1, 0x20, 0x7ff00020, 0x2000}};
  stream.threads = {crashed, other};
  return stream;
}

template <class T>
void Patch(std::vector<uint8_t>* bytes, size_t offset, T value) {
  std::memcpy(bytes->data() + offset, &value, sizeof(value));
}

TEST(StackStreamFormatTest, RoundTripWithTheFixedLayout) {
  const std::vector<uint8_t> bytes = EncodeStackStream(TwoThreads());
  // 32 + 32 + 96 = 160 bytes. Thread 1's first_frame is 2 because thread 0 holds two frames.
  ASSERT_EQ(bytes.size(), 32u + 2 * 16 + 3 * 32);
  MinidumpStackStreamHeader header;
  std::memcpy(&header, bytes.data(), sizeof(header));
  EXPECT_EQ(header.version, 1u);
  EXPECT_EQ(header.header_size, 32u);
  EXPECT_EQ(header.thread_count, 2u);
  EXPECT_EQ(header.thread_entry_size, 16u);
  EXPECT_EQ(header.frame_entry_size, 32u);
  MinidumpStackThread second;
  std::memcpy(&second, bytes.data() + 32 + 16, sizeof(second));
  EXPECT_EQ(second.first_frame, 2u);
  EXPECT_EQ(second.frame_count, 1u);

  StackStream decoded;
  std::string error;
  ASSERT_TRUE(DecodeStackStream(bytes.data(), bytes.size(), 2, &decoded, &error)) << error;
  EXPECT_EQ(decoded.crash_signature, 0x0123456789abcdefull);
  EXPECT_EQ(decoded.signature_frame_count, 2u);
  ASSERT_EQ(decoded.threads.size(), 2u);
  EXPECT_EQ(decoded.threads[0].thread_id, 10u);
  ASSERT_EQ(decoded.threads[0].frames.size(), 2u);
  EXPECT_EQ(decoded.threads[0].frames[1].module_index, kMinidumpStackNoModule);
  EXPECT_EQ(decoded.threads[0].frames[1].instruction_pointer, 0x1234u);
  EXPECT_EQ(decoded.threads[1].frames[0].stack_pointer, 0x2000u);
}

// A newer writer's larger header and entries are skipped over, not misread.
TEST(StackStreamFormatTest, LargerHeaderAndEntriesAreSkipped) {
  const std::vector<uint8_t> plain = EncodeStackStream(TwoThreads());
  // Rebuilds the stream with each part widened: a 40-byte header, 20-byte thread entries and
  // 40-byte frames. Each part is padded with filler bytes the decoder must skip.
  std::vector<uint8_t> bytes(plain.begin(), plain.begin() + 32);
  bytes.resize(40, 0xAA);
  for (int t = 0; t < 2; ++t) {
    bytes.insert(bytes.end(), plain.begin() + 32 + 16 * t, plain.begin() + 48 + 16 * t);
    bytes.resize(bytes.size() + 4, 0xBB);
  }
  for (int f = 0; f < 3; ++f) {
    bytes.insert(bytes.end(), plain.begin() + 64 + 32 * f, plain.begin() + 96 + 32 * f);
    bytes.resize(bytes.size() + 8, 0xCC);
  }
  // Offsets 4, 12 and 16 hold header_size, thread_entry_size and frame_entry_size. The 200-byte
  // result puts frames at byte 80 and gives a frame array of 3.
  Patch<uint32_t>(&bytes, 4, 40);
  Patch<uint32_t>(&bytes, 12, 20);
  Patch<uint32_t>(&bytes, 16, 40);
  StackStream decoded;
  std::string error;
  ASSERT_TRUE(DecodeStackStream(bytes.data(), bytes.size(), 2, &decoded, &error)) << error;
  ASSERT_EQ(decoded.threads.size(), 2u);
  EXPECT_EQ(decoded.threads[1].frames[0].instruction_pointer, 0x7ff00020u);
}

TEST(StackStreamFormatTest, EveryCountAndIndexIsBounded) {
  const std::vector<uint8_t> good = EncodeStackStream(TwoThreads());
  struct Case {
    const char* name;
    size_t offset;  // where the patch goes; ~0 to cut the stream to `value` bytes
    uint32_t value;
    size_t module_count;
  } cases[] = {
      {"shorter than the header", ~size_t{0}, 31, 2},
      {"header_size beyond the stream", 4, 10000, 2},
      {"header_size below the format's", 4, 16, 2},
      {"thread entries smaller than the format's", 12, 8, 2},
      {"frame entries smaller than the format's", 16, 16, 2},
      {"thread_count beyond the stream", 8, 0x10000000, 2},
      {"frame_count beyond the frame array", 32 + 16 + 8, 3, 2},
      {"first_frame beyond the frame array", 32 + 16 + 12, 0xFFFFFFFF, 2},
      {"threads sharing frames", 32 + 8, 3, 2},
      {"module_index beyond the module list", 64 + 32, 2, 2},
      {"a module list smaller than the stream's indexes", 0, 1, 1},
      {"unknown trust", 64 + 4, 4, 2},
      {"version 0", 0, 0, 2},
  };
  // In "threads sharing frames", thread 0 claims 3 frames, which fit alone, but thread 1 adds one
  // to make 4 of 3. In "frame_count beyond the frame array", 3 frames from first_frame 2 pass the
  // third frame.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = good;
    if (c.offset == ~size_t{0}) {
      bytes.resize(c.value);
    } else if (!(c.offset == 0 && c.value == 1)) {
      Patch<uint32_t>(&bytes, c.offset, c.value);
    }
    StackStream decoded;
    // A nonzero signature shows that a failed decode resets the whole output, not only the
    // threads.
    decoded.crash_signature = 7;
    std::string error;
    EXPECT_FALSE(DecodeStackStream(bytes.data(), bytes.size(), c.module_count, &decoded, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(decoded.threads.empty());
    EXPECT_EQ(decoded.crash_signature, 0u);
  }
}

// A thread of 257 frames is refused even when the bytes hold them all; 256 are taken.
TEST(StackStreamFormatTest, AtMost256FramesAThread) {
  // All frames lie outside any module and module_count is 0, so only the per-thread frame limit
  // can fail.
  for (const size_t count : {size_t{256}, size_t{257}}) {
    StackStream stream;
    stream.threads.resize(1);
    stream.threads[0].frames.assign(count, MinidumpStackFrame{kMinidumpStackNoModule, 3, 0, 0x1000, 0x2000});
    const std::vector<uint8_t> bytes = EncodeStackStream(stream);
    StackStream decoded;
    std::string error;
    EXPECT_EQ(DecodeStackStream(bytes.data(), bytes.size(), 0, &decoded, &error), count == 256) << count;
  }
}

// FNV-1a 64 over the text the format names, computed here from its definition.
uint64_t Fnv(const std::string& text) {
  // The decimal FNV-1a 64 offset basis and prime, written independently of CrashSignature.
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

TEST(StackStreamFormatTest, SignatureOfTheFirstFiveFrames) {
  // The mixed separators and letter cases exercise ModuleBaseName and the lowercasing. The sixth
  // frame lies beyond the five that are hashed.
  const std::vector<std::string> modules = {"C:\\Program Files\\Harrowind\\Crash_Target.EXE", "Z:/lib/ntdll.dll"};
  std::vector<MinidumpStackFrame> frames = {
      {0, 0, 0x1550, 0x140001550, 0},        {kMinidumpStackNoModule, 3, 0, 0xDEADBEEF, 0},
      {1, 1, 0xABC, 0x7FF000ABC, 0},         {0, 1, 0x20, 0x140000020, 0},
      {1, 1, 0x10, 0x7FF000010, 0},          {0, 1, 0x999, 0x140000999, 0},
  };
  uint32_t count = 0;
  const uint64_t signature = CrashSignature(frames, modules, &count);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(signature, Fnv("crash_target.exe+0x1550\n?+0xdeadbeef\nntdll.dll+0xabc\ncrash_target.exe+0x20\n"
                           "ntdll.dll+0x10\n"));
  EXPECT_EQ(CrashSignatureText(0x00ab), "00000000000000ab");
  // One frame hashes one line, and an empty list gives 0 with a count of 0.
  frames.resize(1);
  EXPECT_EQ(CrashSignature(frames, modules, &count), Fnv("crash_target.exe+0x1550\n"));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(CrashSignature({}, modules, &count), 0u);
  EXPECT_EQ(count, 0u);
}

}  // namespace
}  // namespace skorrel
