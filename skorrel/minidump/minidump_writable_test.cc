#include "skorrel/minidump/minidump_writable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "skorrel/minidump/minidump_string_writer.h"
#include "skorrel/util/string_file.h"
#include "testing/log_capture_for_testing.h"

namespace skorrel {
namespace {

// A piece of `size` bytes of `fill`, with its own alignment and phase, that records the places
// that refer to it.
class TestWritable : public MinidumpWritable {
 public:
  TestWritable(size_t size, char fill, size_t alignment = 4, Phase phase = kPhaseEarly)
      : size_(size), fill_(fill), alignment_(alignment), phase_(phase) {}

  void AddChild(std::unique_ptr<TestWritable> child) { children_.push_back(std::move(child)); }
  TestWritable* child(size_t i) { return children_[i].get(); }

  RVA rva = 0;
  MinidumpLocationDescriptor location = {};
  RVA64 rva64 = 0;
  bool fail_write = false;

  void RegisterOwnPlaces(TestWritable* target) {
    target->RegisterRVA(&rva);
    target->RegisterLocationDescriptor(&location);
    target->RegisterRVA(&rva64);
  }

 protected:
  size_t SizeOfObject() override { return size_; }
  size_t Alignment() override { return alignment_; }
  Phase WritePhase() override { return phase_; }
  std::vector<MinidumpWritable*> Children() override {
    std::vector<MinidumpWritable*> children;
    for (const auto& child : children_) children.push_back(child.get());
    return children;
  }
  bool WriteObject(FileWriterInterface* file_writer) override {
    if (fail_write) return false;
    const std::string bytes(std::min<size_t>(size_, 1 << 20), fill_);
    for (size_t left = size_; left != 0;) {
      const size_t piece = std::min(left, bytes.size());
      if (!file_writer->Write(bytes.data(), piece)) return false;
      left -= piece;
    }
    return true;
  }

 private:
  size_t size_;
  char fill_;
  size_t alignment_;
  Phase phase_;
  std::vector<std::unique_ptr<TestWritable>> children_;
};

TEST(MinidumpWritable, EarlyPiecesDepthFirstThenLatePiecesAlignedWithZeroPadding) {
  TestWritable root(3, 'r');
  root.AddChild(std::make_unique<TestWritable>(5, 'a'));
  root.child(0)->AddChild(std::make_unique<TestWritable>(2, 'L', 16, TestWritable::kPhaseLate));
  root.child(0)->AddChild(std::make_unique<TestWritable>(1, 'b'));
  root.AddChild(std::make_unique<TestWritable>(0, 'z', 16));  // empty: takes no padding
  root.AddChild(std::make_unique<TestWritable>(4, 'c', 8));
  // The root refers to the late piece, which is laid out last.
  root.RegisterOwnPlaces(root.child(0)->child(0));

  StringFile file;
  ASSERT_TRUE(root.WriteEverything(&file));
  // r at 0; a at 4; b at 12; empty at 13; c at 16; late piece at 32.
  const std::string expected = std::string("rrr") + '\0' + "aaaaa" + std::string(3, '\0') + "b" + std::string(3, '\0') +
                               "cccc" + std::string(12, '\0') + "LL";
  EXPECT_EQ(file.string(), expected);
  EXPECT_EQ(root.rva, 32u);
  EXPECT_EQ(root.location.Rva, 32u);
  EXPECT_EQ(root.location.DataSize, 2u);
  EXPECT_EQ(root.rva64, 32u);
}

TEST(MinidumpWritable, AWriteFailureFailsTheWhole) {
  TestWritable root(4, 'r');
  root.AddChild(std::make_unique<TestWritable>(4, 'a'));
  root.child(0)->fail_write = true;
  StringFile file;
  EXPECT_FALSE(root.WriteEverything(&file));
}

// Keeps only the count of bytes written: a file of more than 4 GiB for a test to lay out.
class CountingFile final : public FileWriterInterface {
 public:
  bool Write(const void*, size_t size) override {
    position_ += size;
    end_ = std::max(end_, position_);
    return true;
  }
  int64_t Seek(int64_t offset, FileSeekWhence whence) override {
    const uint64_t base = whence == FileSeekWhence::kBegin ? 0 : whence == FileSeekWhence::kCurrent ? position_ : end_;
    position_ = base + offset;
    return static_cast<int64_t>(position_);
  }
  uint64_t end() const { return end_; }

 private:
  uint64_t position_ = 0;
  uint64_t end_ = 0;
};

TEST(MinidumpWritable, OffsetsBeyond32BitsFailOnlyWhere32BitPlacesReferToThem) {
  // A piece that claims 4 GiB pushes the next one past what a 32-bit RVA can hold.
  struct Case {
    const char* name;
    bool refer_32;
    bool refer_64;
    bool fits;
  } cases[] = {
      {"a 32-bit RVA refers to it", true, false, false},
      {"a 32-bit and a 64-bit RVA", true, true, false},
      {"only a 64-bit RVA refers to it", false, true, true},
      {"nothing refers to it", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestWritable root(0, 'r');
    root.AddChild(std::make_unique<TestWritable>(uint64_t{1} << 32, 'h'));
    root.AddChild(std::make_unique<TestWritable>(4, 'a'));
    TestWritable referrer(4, 'x');
    if (c.refer_32) root.child(1)->RegisterRVA(&referrer.rva);
    if (c.refer_64) root.child(1)->RegisterRVA(&referrer.rva64);
    testing_support::LogCaptureForTesting log;
    CountingFile file;
    EXPECT_EQ(root.WriteEverything(&file), c.fits);
    EXPECT_EQ(log.Count("offset 4294967296 out of range"), c.fits ? 0u : 1u);
    // Layout fails before anything is written; what fits is written whole.
    EXPECT_EQ(file.end(), c.fits ? (uint64_t{1} << 32) + 4 : 0u);
    if (c.fits && c.refer_64) EXPECT_EQ(referrer.rva64, uint64_t{1} << 32);
  }
}

TEST(MinidumpStringWriter, UTF16AndUTF8Layouts) {
  MinidumpUTF16StringWriter utf16("h\xC3\xA9");  // "hé"
  StringFile file16;
  ASSERT_TRUE(utf16.WriteEverything(&file16));
  EXPECT_EQ(file16.string(), std::string("\x04\0\0\0h\0\xE9\0\0\0", 10));

  MinidumpUTF8StringWriter utf8("h\xC3\xA9");
  StringFile file8;
  ASSERT_TRUE(utf8.WriteEverything(&file8));
  EXPECT_EQ(file8.string(), std::string("\x03\0\0\0h\xC3\xA9\0", 8));

  // Ill-formed UTF-8 is replaced, not refused.
  MinidumpUTF16StringWriter replaced("a\xFF");
  EXPECT_EQ(replaced.string(), std::u16string(u"a\uFFFD"));
}

}  // namespace
}  // namespace skorrel
