#include "skorrel/minidump/minidump_writable.h"

#include <gtest/gtest.h>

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
    const std::string bytes(size_, fill_);
    return file_writer->Write(bytes.data(), bytes.size());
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

TEST(MinidumpWritable, OffsetsBeyond32BitsFailOnlyWhere32BitPlacesReferToThem) {
  // A piece that claims 4 GiB pushes the next one past what a 32-bit RVA can hold; layout fails
  // before anything is written.
  TestWritable root(0, 'r');
  root.AddChild(std::make_unique<TestWritable>(uint64_t{1} << 32, 'h'));
  root.AddChild(std::make_unique<TestWritable>(4, 'a'));
  TestWritable referrer(4, 'x');
  root.child(1)->RegisterRVA(&referrer.rva);
  testing_support::LogCaptureForTesting log;
  StringFile file;
  EXPECT_FALSE(root.WriteEverything(&file));
  EXPECT_EQ(log.Count("offset 4294967296 out of range"), 1u);
  EXPECT_TRUE(file.string().empty());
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
