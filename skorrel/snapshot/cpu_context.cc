/*
 * Reads the instruction and stack pointers from whichever register set a CpuContext's architecture
 * selects. Also converts the x87 tag word between FSAVE's full form, two bits per physical
 * register, and FXSAVE's abridged form, one bit per register.
 */
#include "skorrel/snapshot/cpu_context.h"

#include <cstring>

#include "base/logging.h"

namespace skorrel {

// Only x86 and x86-64 are handled here and in StackPointer; any other architecture hits NOTREACHED
// and yields 0.
uint64_t CpuContext::InstructionPointer() const {
  switch (architecture) {
    case kCpuArchitectureX86:
      return x86->eip;
    case kCpuArchitectureX86_64:
      return x86_64->rip;
    default:
      NOTREACHED();
      return 0;
  }
}

uint64_t CpuContext::StackPointer() const {
  switch (architecture) {
    case kCpuArchitectureX86:
      return x86->esp;
    case kCpuArchitectureX86_64:
      return x86_64->rsp;
    default:
      NOTREACHED();
      return 0;
  }
}

// Example: 0xFFF4 gives register 0 tag 0 and register 1 tag 1, and all others tag 3, so bits 0 and
// 1 are set and the result is 0x03.
uint8_t FxsaveToAbridgedTagWord(uint16_t fsave_tag) {
  uint8_t abridged = 0;
  for (int i = 0; i < 8; ++i) {
    constexpr uint16_t kTagEmpty = 3;
    if (((fsave_tag >> (2 * i)) & 3) != kTagEmpty) abridged |= static_cast<uint8_t>(1 << i);
  }
  return abridged;
}

uint16_t FsaveFromFxsaveTagWord(uint16_t fsw, uint8_t fxsave_tag, const uint8_t st_mm[8][16]) {
  enum : uint16_t { kValid = 0, kZero = 1, kSpecial = 2, kEmpty = 3 };
  // The tags are per physical register; the images in st_mm are in stack order from the top.
  const int top = (fsw >> 11) & 7;
  uint16_t tag_word = 0;
  for (int physical = 0; physical < 8; ++physical) {
    uint16_t tag = kEmpty;
    if (fxsave_tag & (1 << physical)) {
      // Maps a physical register to its stack slot. With top 6, register 6 is st_mm[0], register 7
      // is st_mm[1] and register 0 is st_mm[2]; adding 8 keeps the modulus non-negative.
      const uint8_t* st = st_mm[(physical - top + 8) % 8];
      uint64_t fraction;
      std::memcpy(&fraction, st, sizeof(fraction));
      uint16_t sign_exponent;
      std::memcpy(&sign_exponent, st + 8, sizeof(sign_exponent));
      const uint16_t exponent = sign_exponent & 0x7FFF;
      const bool integer_bit = (fraction >> 63) != 0;
      // An all-ones exponent (infinity or NaN) is special. A zero exponent is zero only with a
      // zero fraction. Any other exponent needs the explicit integer bit to count as valid.
      if (exponent == 0x7FFF) {
        tag = kSpecial;
      } else if (exponent == 0) {
        tag = fraction == 0 ? kZero : kSpecial;
      } else {
        tag = integer_bit ? kValid : kSpecial;
      }
    }
    tag_word |= static_cast<uint16_t>(tag << (2 * physical));
  }
  return tag_word;
}

}  // namespace skorrel
