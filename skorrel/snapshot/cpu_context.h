#ifndef SKORREL_SNAPSHOT_CPU_CONTEXT_H_
#define SKORREL_SNAPSHOT_CPU_CONTEXT_H_

#include <cstddef>
#include <cstdint>

namespace skorrel {

// Shared by the snapshots, the minidump writer and the minidump reader; the values are stored.
enum CpuArchitecture : uint32_t {
  kCpuArchitectureUnknown = 0,
  kCpuArchitectureX86 = 1,
  kCpuArchitectureX86_64 = 2,
  kCpuArchitectureARM = 3,
  kCpuArchitectureARM64 = 4,
  kCpuArchitectureMIPSEL = 5,
  kCpuArchitectureRISCV64 = 7,
};

// The 512-byte image that FXSAVE stores. The instruction and data pointers are shown in their
// 32-bit form; a 64-bit image keeps the same bytes.
struct CpuContextFxsave {
  uint16_t fcw;
  uint16_t fsw;
  uint8_t ftw;
  uint8_t reserved_1;
  uint16_t fop;
  uint32_t fpu_ip;
  uint16_t fpu_cs;
  uint16_t reserved_2;
  uint32_t fpu_dp;
  uint16_t fpu_ds;
  uint16_t reserved_3;
  uint32_t mxcsr;
  uint32_t mxcsr_mask;
  uint8_t st_mm[8][16];
  uint8_t xmm[16][16];
  uint8_t available[96];
};
static_assert(sizeof(CpuContextFxsave) == 512);
static_assert(offsetof(CpuContextFxsave, mxcsr) == 24);
static_assert(offsetof(CpuContextFxsave, st_mm) == 32);
static_assert(offsetof(CpuContextFxsave, xmm) == 160);

struct CpuContextX86 {
  uint32_t eax, ebx, ecx, edx, edi, esi, ebp, esp, eip, eflags;
  uint16_t cs, ds, es, fs, gs, ss;
  CpuContextFxsave fxsave;
  uint32_t dr0, dr1, dr2, dr3, dr4, dr5, dr6, dr7;
};

struct CpuContextX86_64 {
  uint64_t rax, rbx, rcx, rdx, rdi, rsi, rbp, rsp;
  uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
  uint64_t rip, rflags;
  uint16_t cs, fs, gs;
  CpuContextFxsave fxsave;
  uint64_t dr0, dr1, dr2, dr3, dr4, dr5, dr6, dr7;
  // The CET user state, present when enabled_features has kXStateCetUserState.
  struct {
    uint32_t enabled_features;
    uint64_t cetmsr;
    uint64_t ssp;
  } xstate;
};

// The extended-state feature bit of the CET user state.
constexpr uint32_t kXStateCetUserState = 0x800;

// A register context of either width: `architecture` tells which member is set.
struct CpuContext {
  CpuArchitecture architecture = kCpuArchitectureUnknown;
  union {
    CpuContextX86* x86;
    CpuContextX86_64* x86_64;
  };

  CpuContext() : x86(nullptr) {}

  uint64_t InstructionPointer() const;
  uint64_t StackPointer() const;
  bool Is64Bit() const { return architecture == kCpuArchitectureX86_64; }
};

// The x87 abridged tag word of FXSAVE from the full tag word of FSAVE: bit i is set when
// register i is not empty (tag 3).
uint8_t FxsaveToAbridgedTagWord(uint16_t fsave_tag);

// The full tag word of FSAVE from FXSAVE's abridged one and the registers, classifying each
// non-empty register as valid, zero or special.
uint16_t FsaveFromFxsaveTagWord(uint16_t fsw, uint8_t fxsave_tag, const uint8_t st_mm[8][16]);

}  // namespace skorrel

#endif  // SKORREL_SNAPSHOT_CPU_CONTEXT_H_
