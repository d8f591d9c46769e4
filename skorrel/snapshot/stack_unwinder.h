#ifndef SKORREL_SNAPSHOT_STACK_UNWINDER_H_
#define SKORREL_SNAPSHOT_STACK_UNWINDER_H_

// Walks the stacks of a suspended or captured process from each thread's register context,
// reading everything (stack words, image headers, the exception directory, unwind information
// and code bytes) through a ProcessMemory. It decodes outside bytes only: no system call, so the
// native fuzz build links it, and whatever the bytes say the walk ends within fixed bounds.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "skorrel/snapshot/cpu_context.h"
#include "skorrel/snapshot/process_memory.h"

namespace skorrel {

// How a frame was found, as the stack stream stores it.
enum class FrameTrust : uint32_t {
  kContext = 0,       // the thread's (or the exception's) register context
  kUnwind = 1,        // the image's unwind information, or the leaf rule
  kFramePointer = 2,  // the saved frame pointer chain
  kScan = 3,          // a stack word that follows a call instruction in a module's code
};

struct StackFrame {
  uint64_t instruction_pointer = 0;
  uint64_t stack_pointer = 0;
  FrameTrust trust = FrameTrust::kContext;
  // Index into the module list given to the unwinder; -1 when no module holds the address.
  int module_index = -1;
};

struct StackWalk {
  std::vector<StackFrame> frames;
  // The walk stopped at one of its bounds rather than at the stack's end.
  bool truncated = false;
};

// A loaded image as the walk knows it: where it is mapped.
struct UnwindModule {
  uint64_t address = 0;
  uint64_t size = 0;
};

namespace internal {

#pragma pack(push, 4)
// The exception directory's entries and the head of the unwind information they point to, as
// the x64 image format lays them out.
struct RuntimeFunction {
  uint32_t BeginAddress;
  uint32_t EndAddress;
  uint32_t UnwindData;
};
struct UnwindInfoHeader {
  uint8_t VersionAndFlags;  // version in bits 0-2, flags in bits 3-7
  uint8_t SizeOfProlog;
  uint8_t CountOfCodes;
  uint8_t FrameRegisterAndOffset;  // register in bits 0-3, scaled offset in bits 4-7
};
#pragma pack(pop)
static_assert(sizeof(RuntimeFunction) == 12);
static_assert(offsetof(RuntimeFunction, UnwindData) == 8);
static_assert(sizeof(UnwindInfoHeader) == 4);
static_assert(offsetof(UnwindInfoHeader, CountOfCodes) == 2);

constexpr uint8_t kUnwindFlagChainInfo = 0x4;

enum UnwindOp : uint8_t {
  kUwopPushNonvol = 0,
  kUwopAllocLarge = 1,
  kUwopAllocSmall = 2,
  kUwopSetFpreg = 3,
  kUwopSaveNonvol = 4,
  kUwopSaveNonvolFar = 5,
  kUwopEpilogOrSaveXmm = 6,
  kUwopSpareOrSaveXmmFar = 7,
  kUwopSaveXmm128 = 8,
  kUwopSaveXmm128Far = 9,
  kUwopPushMachframe = 10,
};

}  // namespace internal

// The walk's bounds; fixed, whatever the target claims.
constexpr size_t kMaxStackFrames = 256;
constexpr uint32_t kMaxUnwindChainDepth = 32;
// Exception directories larger than this (about 350,000 functions) are not read.
constexpr uint32_t kMaxExceptionDirectoryBytes = 4u << 20;
// All the directories one capture keeps: a client that maps many modules with large directories
// does not make the handler hold each of them.
constexpr uint64_t kMaxExceptionDirectoryBytesPerCapture = 32u << 20;
// The part of a stack above the stack pointer that is read, at most.
constexpr uint64_t kMaxStackBytes = 8u << 20;
// Words one scan looks at, and words all scans of one thread look at.
constexpr uint64_t kMaxScanWordsPerFrame = 2048;
constexpr uint64_t kMaxScanWordsPerThread = 64 * 1024;

// One unwinder per capture: what it reads of each image (headers, exception directory, unwind
// information, code pages) is read once and kept for every thread of that capture.
class StackUnwinder {
 public:
  // `directory_budget` bounds the exception directories kept, all modules together; a module
  // whose directory no longer fits is walked as one without unwind data.
  StackUnwinder(const ProcessMemory* memory, std::vector<UnwindModule> modules,
                uint64_t directory_budget = kMaxExceptionDirectoryBytesPerCapture);
  ~StackUnwinder();
  StackUnwinder(const StackUnwinder&) = delete;
  StackUnwinder& operator=(const StackUnwinder&) = delete;

  // A 64-bit thread from `context`, whose stack is [stack_low, stack_high).
  StackWalk Walk64(const CpuContextX86_64& context, uint64_t stack_low, uint64_t stack_high);
  // A 32-bit thread: frame pointer chain, then scan.
  StackWalk Walk32(const CpuContextX86& context, uint64_t stack_low, uint64_t stack_high);

  // The module holding `address`, or -1.
  int ModuleIndexFor(uint64_t address) const;

  // Reads made through the memory reader so far (for the benchmark).
  uint64_t reads() const { return reads_; }

 private:
  struct ModuleData;
  class StackBytes;
  struct Registers64;

  ModuleData* LoadModule(int index);
  bool ReadTarget(uint64_t address, size_t size, void* buffer);
  // The exception-directory entry covering `address`, if its module has one.
  bool LookupFunction(uint64_t address, int* module_index, internal::RuntimeFunction* function);
  // One step of the image's unwind rules; false when the information cannot be used.
  bool UnwindWithInfo(int module_index, const internal::RuntimeFunction& function, bool in_prolog_possible,
                      const StackBytes& stack, Registers64* registers, bool* machine_frame);
  // Whether `address` is in an executable section of a module.
  bool IsInModuleCode(uint64_t address);
  // Whether the bytes before `return_address` end in a call instruction.
  bool FollowsCall(uint64_t return_address);
  // Reads `size` bytes of a module's image, through the page cache.
  bool ReadCode(uint64_t address, size_t size, uint8_t* buffer);
  // A stack word above `*scan_from` that passes FollowsCall; its slot's address.
  bool Scan(const StackBytes& stack, uint64_t scan_from, size_t pointer_size, uint64_t* budget, uint64_t* slot,
            uint64_t* value);

  const ProcessMemory* memory_;
  std::vector<UnwindModule> modules_;
  std::vector<std::unique_ptr<ModuleData>> module_data_;
  // Unwind information by its address: the header and its codes as read.
  std::map<uint64_t, std::vector<uint8_t>> unwind_info_;
  std::map<uint64_t, std::vector<uint8_t>> code_pages_;
  uint64_t directory_budget_;
  uint64_t reads_ = 0;
};

}  // namespace skorrel

#endif  // SKORREL_SNAPSHOT_STACK_UNWINDER_H_
