// A crashed thread's stack and the image its code lives in, both the fuzzer's (see
// fixture_memory.h): the image at 0x140000000 (0x400000 for a 32-bit target, flags bit 0), the
// stack in the upper half of the same range, and the context's pc, stack and frame pointers in
// the input's first bytes after the flags. Whatever the bytes, the walk keeps its bounds: at most
// 256 frames, each stack pointer above the last and inside the stack, a bounded number of reads.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/logging.h"
#include "fuzz/fixture_memory.h"
#include "skorrel/snapshot/stack_unwinder.h"

namespace {

// Counts what the walk asks of the target.
class CountingMemory final : public skorrel::ProcessMemory {
 public:
  explicit CountingMemory(const fuzz::FixtureMemory* memory) : memory_(memory) {}
  uint64_t reads = 0;

 private:
  ssize_t ReadUpToImpl(uint64_t address, size_t size, void* buffer) const override {
    ++const_cast<CountingMemory*>(this)->reads;
    return memory_->ReadUpTo(address, size, buffer);
  }
  const fuzz::FixtureMemory* memory_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kHeader = 1 + 3 * 4;
  if (size < kHeader) return 0;
  const bool is_64_bit = !(data[0] & 1);
  const uint64_t base = is_64_bit ? 0x140000000 : 0x400000;
  constexpr uint64_t kImageSize = 0x100000;
  const uint64_t stack_low = base + 0x80000, stack_high = base + kImageSize;
  uint32_t offsets[3];
  std::memcpy(offsets, data + 1, sizeof(offsets));
  const fuzz::FixtureMemory fixture(data + kHeader, size - kHeader, base);
  CountingMemory memory(&fixture);
  skorrel::StackUnwinder unwinder(&memory, {{base, kImageSize / 2}});
  skorrel::StackWalk walk;
  if (is_64_bit) {
    skorrel::CpuContextX86_64 context = {};
    context.rip = base + offsets[0] % kImageSize;
    context.rsp = base + offsets[1] % kImageSize;
    context.rbp = base + offsets[2] % kImageSize;
    walk = unwinder.Walk64(context, stack_low, stack_high);
  } else {
    skorrel::CpuContextX86 context = {};
    context.eip = static_cast<uint32_t>(base + offsets[0] % kImageSize);
    context.esp = static_cast<uint32_t>(base + offsets[1] % kImageSize);
    context.ebp = static_cast<uint32_t>(base + offsets[2] % kImageSize);
    walk = unwinder.Walk32(context, stack_low, stack_high);
  }
  CHECK_GE(walk.frames.size(), 1u);
  CHECK_LE(walk.frames.size(), skorrel::kMaxStackFrames);
  for (size_t i = 1; i < walk.frames.size(); ++i) {
    CHECK_GT(walk.frames[i].stack_pointer, walk.frames[i - 1].stack_pointer);
    CHECK_LE(walk.frames[i].stack_pointer, stack_high);
  }
  // Headers, directory, one stack read, and per frame at most a chain of information reads and a
  // few code pages.
  CHECK_LE(memory.reads, 8 + walk.frames.size() * (skorrel::kMaxUnwindChainDepth + 4) + 1024);
  return 0;
}
