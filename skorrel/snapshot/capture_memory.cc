#include "skorrel/snapshot/capture_memory.h"

#include <algorithm>
#include <cstring>

#include "base/logging.h"

namespace skorrel {

namespace {

// The window kept around a pointer: a little before it and more after, where the object's
// fields are.
constexpr uint64_t kBytesBefore = 128;
constexpr uint64_t kWindowSize = 512;

// Small values are counts and flags; the top 64 KiB of the address space is never mapped.
constexpr uint64_t kSmallestPointer = 0x10000;
constexpr uint64_t kTopOf64BitSpace = 0xFFFFFFFFFFFF0000ull;
constexpr uint64_t kTopOf32BitSpace = 0xFFFF0000ull;

}  // namespace

void CaptureMemory::MaybeCaptureMemoryAround(Delegate* delegate, uint64_t value) {
  if (value < kSmallestPointer) return;
  if (value >= (delegate->Is64Bit() ? kTopOf64BitSpace : kTopOf32BitSpace)) return;
  for (const AddressRange& run : delegate->GetReadableRanges({value - kBytesBefore, kWindowSize})) {
    delegate->AddNewMemorySnapshot(run);
  }
}

void CaptureMemory::PointedToByContext(const CpuContext& context, Delegate* delegate) {
  if (context.architecture == kCpuArchitectureX86_64) {
    const CpuContextX86_64& c = *context.x86_64;
    for (const uint64_t value : {c.rip, c.rax, c.rbx, c.rcx, c.rdx, c.rdi, c.rsi, c.rbp, c.r8, c.r9, c.r10, c.r11,
                                 c.r12, c.r13, c.r14, c.r15}) {
      if (delegate->BudgetSpent()) return;
      MaybeCaptureMemoryAround(delegate, value);
    }
  } else if (context.architecture == kCpuArchitectureX86) {
    const CpuContextX86& c = *context.x86;
    for (const uint32_t value : {c.eip, c.eax, c.ebx, c.ecx, c.edx, c.edi, c.esi, c.ebp}) {
      if (delegate->BudgetSpent()) return;
      MaybeCaptureMemoryAround(delegate, value);
    }
  }
}

void CaptureMemory::PointedToByMemoryRange(const MemorySnapshot& memory, Delegate* delegate) {
  if (memory.Size() == 0) return;
  const size_t pointer_size = delegate->Is64Bit() ? 8 : 4;
  if (memory.Address() % pointer_size != 0 || memory.Size() % pointer_size != 0) {
    LOG(ERROR) << "unaligned range";
    return;
  }
  // The range's size is the target's claim (a stack's bounds); the buffer is one piece.
  std::vector<uint8_t> buffer(std::min(memory.Size(), kMemorySnapshotPieceSize));
  for (size_t done = 0; done < memory.Size() && !delegate->BudgetSpent();) {
    const size_t piece = std::min(buffer.size(), memory.Size() - done);
    if (!delegate->ReadMemory(memory.Address() + done, piece, buffer.data())) {
      LOG(ERROR) << "ReadMemory";
      return;
    }
    for (size_t offset = 0; offset < piece && !delegate->BudgetSpent(); offset += pointer_size) {
      uint64_t value = 0;
      std::memcpy(&value, &buffer[offset], pointer_size);  // little-endian: the low bytes
      MaybeCaptureMemoryAround(delegate, value);
    }
    done += piece;
  }
}

}  // namespace skorrel
