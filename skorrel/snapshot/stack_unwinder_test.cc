// The unwinder over hand-made address spaces: an image whose exception directory and unwind
// information are written here code by code, and stacks laid out word by word.
#include "skorrel/snapshot/stack_unwinder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "skorrel/snapshot/pe_image_types.h"

namespace skorrel {
namespace {

using internal::RuntimeFunction;

// Memory of a pretend process: byte ranges at addresses, everything else unreadable. Counts the
// reads, which are what a capture pays for.
class FixtureMemory final : public ProcessMemory {
 public:
  void Map(uint64_t address, std::vector<uint8_t> bytes) { regions_[address] = std::move(bytes); }
  void Put64(uint64_t address, uint64_t value) { Put(address, &value, 8); }
  void Put32(uint64_t address, uint32_t value) { Put(address, &value, 4); }
  void Put(uint64_t address, const void* data, size_t size) {
    auto it = Find(address);
    ASSERT_NE(it, regions_.end());
    ASSERT_LE(address - it->first + size, it->second.size());
    std::memcpy(it->second.data() + (address - it->first), data, size);
  }
  uint64_t reads() const { return reads_; }

 private:
  std::map<uint64_t, std::vector<uint8_t>>::iterator Find(uint64_t address) {
    auto it = regions_.upper_bound(address);
    if (it == regions_.begin()) return regions_.end();
    --it;
    return address - it->first < it->second.size() ? it : regions_.end();
  }
  ssize_t ReadUpToImpl(WinVMAddress address, size_t size, void* buffer) const override {
    ++reads_;
    auto it = const_cast<FixtureMemory*>(this)->Find(address);
    if (it == regions_.end()) return -1;
    const size_t n = std::min(size, it->second.size() - static_cast<size_t>(address - it->first));
    std::memcpy(buffer, it->second.data() + (address - it->first), n);
    return static_cast<ssize_t>(n);
  }
  std::map<uint64_t, std::vector<uint8_t>> regions_;
  mutable uint64_t reads_ = 0;
};

constexpr uint64_t kBase = 0x140000000;
constexpr uint64_t kImageSize = 0x4000;
constexpr uint32_t kText = 0x1000;          // one executable section, [0x1000, 0x2000)
constexpr uint32_t kDirectory = 0x2000;     // the exception directory
constexpr uint32_t kUnwindInfo = 0x3000;    // unwind information, appended in order
constexpr uint64_t kStackLow = 0x10000;
constexpr uint64_t kStackHigh = 0x120000;

// Code slots of unwind information.
uint16_t Code(uint8_t offset, uint8_t op, uint8_t info) { return static_cast<uint16_t>(offset | (op << 8) | (info << 12)); }

// An x64 (or, with is_64_bit false, x86) image with one code section; its exception directory
// and unwind information are added function by function.
class ImageBuilder {
 public:
  explicit ImageBuilder(bool is_64_bit = true) : bytes_(kImageSize, 0xCC), is_64_bit_(is_64_bit) {
    std::memset(bytes_.data(), 0, kText);
    std::memset(bytes_.data() + kDirectory, 0, kImageSize - kDirectory);
    internal::ImageDosHeader dos = {};
    dos.e_magic = internal::kImageDosSignature;
    dos.e_lfanew = 0x80;
    std::memcpy(bytes_.data(), &dos, sizeof(dos));
    const uint32_t signature = internal::kImageNtSignature;
    std::memcpy(bytes_.data() + 0x80, &signature, 4);
    internal::ImageFileHeader file = {};
    file.Machine = is_64_bit ? 0x8664 : 0x14c;
    file.NumberOfSections = 1;
    file.SizeOfOptionalHeader = is_64_bit ? sizeof(internal::ImageOptionalHeader<internal::Traits64>)
                                          : sizeof(internal::ImageOptionalHeader<internal::Traits32>);
    std::memcpy(bytes_.data() + 0x84, &file, sizeof(file));
    if (is_64_bit) {
      internal::ImageOptionalHeader<internal::Traits64> optional = {};
      optional.Magic = 0x20b;
      optional.SizeOfImage = kImageSize;
      optional.NumberOfRvaAndSizes = 16;
      std::memcpy(bytes_.data() + 0x98, &optional, sizeof(optional));
    } else {
      internal::ImageOptionalHeader<internal::Traits32> optional = {};
      optional.Magic = 0x10b;
      optional.SizeOfImage = kImageSize;
      optional.NumberOfRvaAndSizes = 16;
      std::memcpy(bytes_.data() + 0x98, &optional, sizeof(optional));
    }
    internal::ImageSectionHeader text = {};
    std::memcpy(text.Name, ".text", 5);
    text.VirtualAddress = kText;
    text.VirtualSize = 0x1000;
    text.Characteristics = 0x60000020;
    std::memcpy(bytes_.data() + 0x98 + file.SizeOfOptionalHeader, &text, sizeof(text));
  }

  // Unwind information at the next free place; its offset into the image.
  uint32_t AddInfo(uint8_t prolog, const std::vector<uint16_t>& codes, uint8_t flags = 0, uint8_t frame = 0,
                   const RuntimeFunction* chained = nullptr) {
    const uint32_t at = next_info_;
    bytes_[at] = static_cast<uint8_t>(1 | (flags << 3));
    bytes_[at + 1] = prolog;
    bytes_[at + 2] = static_cast<uint8_t>(codes.size());
    bytes_[at + 3] = frame;
    std::memcpy(&bytes_[at + 4], codes.data(), codes.size() * 2);
    uint32_t end = at + 4 + static_cast<uint32_t>((codes.size() + (codes.size() & 1)) * 2);
    if (chained) {
      std::memcpy(&bytes_[end], chained, sizeof(*chained));
      end += sizeof(*chained);
    }
    next_info_ = (end + 3) & ~3u;
    return at;
  }
  void AddFunction(uint32_t begin, uint32_t end, uint32_t info) { functions_.push_back({begin, end, info}); }
  // Puts a call instruction (E8 rel32) right before `return_offset`.
  void PutCall(uint32_t return_offset) {
    bytes_[return_offset - 5] = 0xE8;
    std::memset(&bytes_[return_offset - 4], 0, 4);
  }

  void MapInto(FixtureMemory* memory, uint64_t base = kBase) {
    if (is_64_bit_ && !functions_.empty()) {
      const uint32_t size = static_cast<uint32_t>(functions_.size() * sizeof(RuntimeFunction));
      std::memcpy(&bytes_[kDirectory], functions_.data(), size);
      const internal::ImageDataDirectory directory = {kDirectory, size};
      std::memcpy(&bytes_[0x98 + offsetof(internal::ImageOptionalHeader<internal::Traits64>, DataDirectory) + 3 * 8],
                  &directory, sizeof(directory));
    }
    memory->Map(base, bytes_);
  }

 private:
  std::vector<uint8_t> bytes_;
  bool is_64_bit_;
  std::vector<RuntimeFunction> functions_;
  uint32_t next_info_ = kUnwindInfo;
};

struct ExpectedFrame {
  uint64_t ip;
  uint64_t sp;
  FrameTrust trust;
};

void ExpectFrames(const StackWalk& walk, const std::vector<ExpectedFrame>& expected) {
  ASSERT_EQ(walk.frames.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(walk.frames[i].instruction_pointer, expected[i].ip);
    EXPECT_EQ(walk.frames[i].stack_pointer, expected[i].sp);
    EXPECT_EQ(walk.frames[i].trust, expected[i].trust);
  }
}

class StackUnwinderTest : public testing::Test {
 protected:
  void SetUp() override { memory_.Map(kStackLow, std::vector<uint8_t>(kStackHigh - kStackLow, 0)); }

  StackWalk Walk(const CpuContextX86_64& context) {
    image_.MapInto(&memory_);
    StackUnwinder unwinder(&memory_, {{kBase, kImageSize}});
    return unwinder.Walk64(context, kStackLow, kStackHigh);
  }

  FixtureMemory memory_;
  ImageBuilder image_;
};

// F0 pushes rbx and allocates 0x28; F1 pushes rbp, allocates 0x1000, sets rbp as its frame
// register and then moves the stack pointer itself (alloca); F2 has an empty prolog and returns
// to 0, the stack's end.
TEST_F(StackUnwinderTest, UnwindsPushesAllocationsAndAFrameRegister) {
  image_.AddFunction(0x1000, 0x1100,
                     image_.AddInfo(8, {Code(8, internal::kUwopAllocSmall, 4), Code(1, internal::kUwopPushNonvol, 3)}));
  image_.AddFunction(0x1100, 0x1200,
                     image_.AddInfo(12,
                                    {Code(12, internal::kUwopSetFpreg, 0), Code(8, internal::kUwopAllocLarge, 0), 0x200,
                                     Code(1, internal::kUwopPushNonvol, 5)},
                                    0, 5));
  image_.AddFunction(0x1200, 0x1300, image_.AddInfo(0, {}));
  const uint64_t s0 = 0x18000, s1 = s0 + 0x38, rbp = s1 + 0x80, s2 = rbp + 0x1000 + 0x10;
  memory_.Put64(s0 + 0x28, 0xB0B0);           // rbx
  memory_.Put64(s0 + 0x30, kBase + 0x1150);   // into F1
  memory_.Put64(rbp + 0x1000, 0x5555);        // F1's caller's rbp
  memory_.Put64(rbp + 0x1008, kBase + 0x1210);  // into F2
  memory_.Put64(s2, 0);

  CpuContextX86_64 context = {};
  context.rip = kBase + 0x1050;
  context.rsp = s0;
  context.rbp = rbp;
  const StackWalk walk = Walk(context);
  ExpectFrames(walk, {{kBase + 0x1050, s0, FrameTrust::kContext},
                      {kBase + 0x1150, s1, FrameTrust::kUnwind},
                      {kBase + 0x1210, s2, FrameTrust::kUnwind}});
  EXPECT_FALSE(walk.truncated);
}

// The exception directories a capture keeps are bounded all modules together: once the budget
// is spent, a further module is walked as one without unwind data.
TEST_F(StackUnwinderTest, ExceptionDirectoriesBeyondTheCapturesBudgetAreNotKept) {
  constexpr uint64_t kOtherBase = kBase + 0x100000;
  image_.AddFunction(0x1000, 0x1100, image_.AddInfo(4, {Code(4, internal::kUwopAllocSmall, 4)}));
  image_.MapInto(&memory_);
  ImageBuilder other;
  other.AddFunction(0x1000, 0x1100, other.AddInfo(4, {Code(4, internal::kUwopAllocSmall, 4)}));
  other.MapInto(&memory_, kOtherBase);
  const uint64_t s0 = 0x18000, s1 = s0 + 0x30, s2 = s1 + 0x30;
  memory_.Put64(s0 + 0x28, kOtherBase + 0x1050);  // into the other module's function
  memory_.Put64(s1, 0);                           // where a leaf's return address would be
  memory_.Put64(s1 + 0x28, kBase + 0x1080);       // where the other function's rules lead
  memory_.Put64(s2 + 0x28, 0);
  CpuContextX86_64 context = {};
  context.rip = kBase + 0x1050;
  context.rsp = s0;
  const std::vector<UnwindModule> modules = {{kBase, kImageSize}, {kOtherBase, kImageSize}};

  const uint64_t one_directory = sizeof(RuntimeFunction);
  for (const uint64_t budget : {2 * one_directory, one_directory}) {
    SCOPED_TRACE(budget);
    StackUnwinder unwinder(&memory_, modules, budget);
    const StackWalk walk = unwinder.Walk64(context, kStackLow, kStackHigh);
    if (budget == 2 * one_directory) {
      ExpectFrames(walk, {{kBase + 0x1050, s0, FrameTrust::kContext},
                          {kOtherBase + 0x1050, s1, FrameTrust::kUnwind},
                          {kBase + 0x1080, s2, FrameTrust::kUnwind}});
    } else {
      ExpectFrames(walk, {{kBase + 0x1050, s0, FrameTrust::kContext},
                          {kOtherBase + 0x1050, s1, FrameTrust::kUnwind}});
    }
  }
}

// A context inside the prolog undoes only what the prolog has done so far; a return address is
// looked up by the call before it, so a call that ends its function stays with that function.
TEST_F(StackUnwinderTest, PrologProgressAndACallAtTheFunctionsEnd) {
  image_.AddFunction(0x1000, 0x1100,
                     image_.AddInfo(8, {Code(8, internal::kUwopAllocSmall, 4), Code(1, internal::kUwopPushNonvol, 3)}));
  // F1 ends with its call: its return address is F2's first byte.
  image_.AddFunction(0x1100, 0x1200, image_.AddInfo(4, {Code(4, internal::kUwopAllocSmall, 1)}));
  image_.AddFunction(0x1200, 0x1300, image_.AddInfo(1, {Code(1, internal::kUwopPushNonvol, 6)}));
  const uint64_t s0 = 0x18000;
  memory_.Put64(s0, 0xB0B0);               // rbx, just pushed
  memory_.Put64(s0 + 8, kBase + 0x1200);   // returns to F2's first byte, after F1's last call
  memory_.Put64(s0 + 0x10 + 0x10, 0);      // F1 allocated 0x10: the stack's end
  memory_.Put64(s0 + 0x18, kBase + 0x1250);  // where F2's rules would lead instead
  CpuContextX86_64 context = {};
  context.rip = kBase + 0x1002;  // past the push, before the allocation
  context.rsp = s0;
  ExpectFrames(Walk(context), {{kBase + 0x1002, s0, FrameTrust::kContext},
                               {kBase + 0x1200, s0 + 0x10, FrameTrust::kUnwind}});
}

// Chained information: the primary allocates, the chained entry's information pushes rsi.
TEST_F(StackUnwinderTest, FollowsChainedInformation) {
  const uint32_t parent = image_.AddInfo(1, {Code(1, internal::kUwopPushNonvol, 6)});
  const RuntimeFunction chained = {0x1000, 0x1080, parent};
  image_.AddFunction(0x1000, 0x1080, parent);
  image_.AddFunction(0x1080, 0x1100, image_.AddInfo(0, {Code(0, internal::kUwopAllocSmall, 1)},
                                                    internal::kUnwindFlagChainInfo, 0, &chained));
  const uint64_t s0 = 0x18000;
  memory_.Put64(s0 + 0x10, 0x5151);  // rsi
  memory_.Put64(s0 + 0x18, 0);       // the stack's end
  CpuContextX86_64 context = {};
  context.rip = kBase + 0x1090;
  context.rsp = s0;
  // The return address 0 ends the walk after the context frame; what matters is that it was
  // read from where the two pieces of information together put it.
  const StackWalk walk = Walk(context);
  ExpectFrames(walk, {{kBase + 0x1090, s0, FrameTrust::kContext}});
  memory_.Put64(s0 + 0x18, kBase + 0x1808);
  image_.PutCall(0x1808);
  const StackWalk again = Walk(context);
  ASSERT_GE(again.frames.size(), 2u);
  EXPECT_EQ(again.frames[1].instruction_pointer, kBase + 0x1808);
  EXPECT_EQ(again.frames[1].stack_pointer, s0 + 0x20);
}

// A machine frame gives the interrupted pc and stack pointer; the interrupted function without
// information is then a leaf, unwound by its return address.
TEST_F(StackUnwinderTest, MachineFrameThenALeaf) {
  image_.AddFunction(0x1000, 0x1100, image_.AddInfo(1, {Code(1, internal::kUwopPushMachframe, 0)}));
  image_.AddFunction(0x1200, 0x1300, image_.AddInfo(0, {}));
  const uint64_t s0 = 0x18000, interrupted_sp = 0x19000;
  memory_.Put64(s0, kBase + 0x1800);        // the interrupted pc, in code without information
  memory_.Put64(s0 + 24, interrupted_sp);
  memory_.Put64(interrupted_sp, kBase + 0x1250);  // the leaf's return address, into F2
  memory_.Put64(interrupted_sp + 8, 0);
  CpuContextX86_64 context = {};
  context.rip = kBase + 0x1010;
  context.rsp = s0;
  ExpectFrames(Walk(context), {{kBase + 0x1010, s0, FrameTrust::kContext},
                               {kBase + 0x1800, interrupted_sp, FrameTrust::kUnwind},
                               {kBase + 0x1250, interrupted_sp + 8, FrameTrust::kUnwind}});
}

// Without information: the leaf rule first (here [rsp] is not code), then the frame pointer
// chain, then a scan that takes only words that follow a call.
TEST_F(StackUnwinderTest, FramePointerThenScanWhereThereIsNoInformation) {
  image_.AddFunction(0x1200, 0x1300, image_.AddInfo(0, {}));
  image_.PutCall(0x1905);
  const uint64_t s0 = 0x18000, rbp = s0 + 0x40;
  memory_.Put64(s0, 0x1234);                // not code: no leaf
  memory_.Put64(rbp, 0x77);                 // a saved rbp that leads nowhere
  memory_.Put64(rbp + 8, kBase + 0x1880);   // code without information, no call before it
  memory_.Put64(rbp + 0x18, kBase + 0x1850);  // code, but not after a call: skipped by the scan
  memory_.Put64(rbp + 0x20, kBase + 0x1905);  // after a call
  CpuContextX86_64 context = {};
  context.rip = kBase + 0x1800;
  context.rsp = s0;
  context.rbp = rbp;
  const StackWalk walk = Walk(context);
  ExpectFrames(walk, {{kBase + 0x1800, s0, FrameTrust::kContext},
                      {kBase + 0x1880, rbp + 0x10, FrameTrust::kFramePointer},
                      {kBase + 0x1905, rbp + 0x28, FrameTrust::kScan}});
  EXPECT_FALSE(walk.truncated);
}

// Damaged information and stacks end the walk with the frames found so far.
TEST_F(StackUnwinderTest, DamagedInformationGivesAPartialStack) {
  struct Case {
    const char* name;
    std::vector<uint16_t> codes;
    uint8_t flags;
    bool chain_to_itself;
    uint32_t unwind_data;  // overrides the information's place when not 0
  } cases[] = {
      {"chain that loops", {Code(0, internal::kUwopAllocSmall, 0)}, internal::kUnwindFlagChainInfo, true, 0},
      {"information outside the image", {}, 0, false, 0x7FFFFFF0},
      {"codes that claim more slots than there are", {Code(0, internal::kUwopAllocLarge, 1)}, 0, false, 0},
      {"unknown operation", {Code(0, 11, 0)}, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureMemory memory;
    memory.Map(kStackLow, std::vector<uint8_t>(kStackHigh - kStackLow, 0));
    ImageBuilder image;
    // The chained entry is written after the codes, where the information's own entry points.
    const RuntimeFunction self = {0x1000, 0x1100, kUnwindInfo};
    const uint32_t info = image.AddInfo(0, c.codes, c.flags, 0, c.chain_to_itself ? &self : nullptr);
    image.AddFunction(0x1000, 0x1100, c.unwind_data ? c.unwind_data : info);
    image.MapInto(&memory);
    memory.Put64(0x18000, kBase + 0x1250);
    CpuContextX86_64 context = {};
    context.rip = kBase + 0x1010;
    context.rsp = 0x18000;
    StackUnwinder unwinder(&memory, {{kBase, kImageSize}});
    const StackWalk walk = unwinder.Walk64(context, kStackLow, kStackHigh);
    ExpectFrames(walk, {{kBase + 0x1010, 0x18000, FrameTrust::kContext}});
    EXPECT_LT(memory.reads(), 64u);
  }
}

// A machine frame that claims a stack pointer below the current one: the walk keeps the frames
// above and stops.
TEST_F(StackUnwinderTest, StackPointerGoingDownEndsTheWalk) {
  image_.AddFunction(0x1000, 0x1100, image_.AddInfo(0, {}));
  image_.AddFunction(0x1100, 0x1200, image_.AddInfo(1, {Code(1, internal::kUwopPushMachframe, 0)}));
  const uint64_t s0 = 0x18000;
  memory_.Put64(s0, kBase + 0x1150);   // into the machine frame's function
  memory_.Put64(s0 + 8, kBase + 0x1800);
  memory_.Put64(s0 + 8 + 24, s0 - 0x100);  // below where the walk already is
  CpuContextX86_64 context = {};
  context.rip = kBase + 0x1010;
  context.rsp = s0;
  ExpectFrames(Walk(context), {{kBase + 0x1010, s0, FrameTrust::kContext},
                               {kBase + 0x1150, s0 + 8, FrameTrust::kUnwind}});
}

// 100,000 words on the stack that each look like a return address: the walk stops at its frame
// bound, reading the stack once.
TEST_F(StackUnwinderTest, AStackFullOfCandidatesStopsAtTheFrameBound) {
  image_.PutCall(0x1905);
  const uint64_t s0 = 0x20000;
  for (uint64_t i = 0; i < 100000; ++i) memory_.Put64(s0 + i * 8, kBase + 0x1905);
  CpuContextX86_64 context = {};
  context.rip = 0;  // a call through a null pointer
  context.rsp = s0;
  const StackWalk walk = Walk(context);
  ASSERT_EQ(walk.frames.size(), kMaxStackFrames);
  EXPECT_TRUE(walk.truncated);
  EXPECT_EQ(walk.frames[1].trust, FrameTrust::kUnwind);  // the leaf rule
  for (size_t i = 2; i < walk.frames.size(); ++i) {
    EXPECT_EQ(walk.frames[i].trust, FrameTrust::kScan);
    EXPECT_EQ(walk.frames[i].stack_pointer, walk.frames[i - 1].stack_pointer + 8);
  }
  EXPECT_LT(memory_.reads(), 16u);
}

// The same image's information serves every thread of a capture: read once.
TEST_F(StackUnwinderTest, ImageInformationIsReadOncePerCapture) {
  image_.AddFunction(0x1000, 0x1100, image_.AddInfo(1, {Code(1, internal::kUwopPushNonvol, 3)}));
  image_.MapInto(&memory_);
  const uint64_t s0 = 0x18000;
  memory_.Put64(s0 + 8, 0);
  CpuContextX86_64 context = {};
  context.rip = kBase + 0x1010;
  context.rsp = s0;
  StackUnwinder unwinder(&memory_, {{kBase, kImageSize}});
  unwinder.Walk64(context, kStackLow, kStackHigh);
  const uint64_t first = memory_.reads();
  for (int i = 0; i < 20; ++i) unwinder.Walk64(context, kStackLow, kStackHigh);
  // One read of the live stack per walk; headers, directory and information are not read again.
  EXPECT_EQ(memory_.reads() - first, 20u);
}

// 32-bit: the ebp chain while it leads into code, then a scan.
TEST(StackUnwinder32Test, FramePointerChainThenScan) {
  constexpr uint64_t kBase32 = 0x400000;
  FixtureMemory memory;
  memory.Map(0x100000, std::vector<uint8_t>(0x10000, 0));
  ImageBuilder image(false);
  image.PutCall(0x1905);
  image.MapInto(&memory, kBase32);
  memory.Put32(0x108010, 0x108040);             // saved ebp
  memory.Put32(0x108014, kBase32 + 0x1100);     // return address
  memory.Put32(0x108040, 0);                    // the chain ends
  memory.Put32(0x108044, kBase32 + 0x1200);
  memory.Put32(0x108050, kBase32 + 0x1850);     // code, not after a call
  memory.Put32(0x108054, kBase32 + 0x1905);     // after a call
  CpuContextX86 context = {};
  context.eip = kBase32 + 0x1010;
  context.esp = 0x108000;
  context.ebp = 0x108010;
  StackUnwinder unwinder(&memory, {{kBase32, kImageSize}});
  const StackWalk walk = unwinder.Walk32(context, 0x100000, 0x110000);
  ExpectFrames(walk, {{kBase32 + 0x1010, 0x108000, FrameTrust::kContext},
                      {kBase32 + 0x1100, 0x108018, FrameTrust::kFramePointer},
                      {kBase32 + 0x1200, 0x108048, FrameTrust::kFramePointer},
                      {kBase32 + 0x1905, 0x108058, FrameTrust::kScan}});
}

// A stack pointer outside the thread's stack gives the context frame alone.
TEST(StackUnwinderBoundsTest, ContextOutsideTheStackGivesOneFrame) {
  FixtureMemory memory;
  StackUnwinder unwinder(&memory, {});
  CpuContextX86_64 context = {};
  context.rip = 0x1234;
  context.rsp = 0x5000;
  const StackWalk walk = unwinder.Walk64(context, 0x10000, 0x20000);
  ASSERT_EQ(walk.frames.size(), 1u);
  EXPECT_EQ(walk.frames[0].module_index, -1);
  EXPECT_EQ(memory.reads(), 0u);
}

}  // namespace
}  // namespace skorrel
