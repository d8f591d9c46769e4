/*
 * Tests the Windows context conversion. Each register group of a 64-bit context must be copied
 * only under its own flag, and only together with the architecture bit. A 32-bit context must take
 * its FXSAVE image when flagged, and otherwise convert its FSAVE area field by field. The two
 * tag-word conversions must also agree. Inputs are zero-filled context records with a recognizable
 * value set in each group.
 */
#include "skorrel/snapshot/cpu_context_win.h"

#include <gtest/gtest.h>

#include <cstring>

#include "testing/log_capture_for_testing.h"

namespace skorrel {
namespace {

// Each group gets a distinct value, and FltSave is filled with 0x77 so that fcw reads 0x7777 when
// copied; the caller chooses which flags to claim.
internal::Context64 FilledContext64(uint32_t flags) {
  internal::Context64 context;
  std::memset(&context, 0, sizeof(context));
  context.ContextFlags = flags;
  context.Rip = 0x1111;
  context.Rsp = 0x2222;
  context.EFlags = 0x246;
  context.SegCs = 0x33;
  context.Rax = 0xA;
  context.R15 = 0xF;
  context.SegFs = 0x53;
  context.SegGs = 0x2B;
  context.Dr0 = 0xD0;
  context.Dr6 = 0xD6;
  context.Dr7 = 0xD7;
  std::memset(context.FltSave, 0x77, sizeof(context.FltSave));
  return context;
}

TEST(CpuContextWin, X64GroupsAreCopiedOnlyWhenFlagged) {
  struct Case {
    uint32_t flags;
    bool control, integer, segments, debug, floating;
  };
  const Case cases[] = {
      {kContextAmd64Control, true, false, false, false, false},
      {kContextAmd64Integer, false, true, false, false, false},
      {kContextAmd64Segments, false, false, true, false, false},
      {kContextAmd64DebugRegisters, false, false, false, true, false},
      {kContextAmd64FloatingPoint, false, false, false, false, true},
      {0x10001F, true, true, true, true, true},
      // The group bits without the architecture bit are someone else's context.
      {0x1F, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    CpuContextX86_64 out;
    // Filling the output with 0xCC before each call shows that unflagged fields are reset to zero
    // rather than left as they were.
    std::memset(&out, 0xCC, sizeof(out));
    InitializeX64Context(FilledContext64(c.flags), &out);
    SCOPED_TRACE(testing::Message() << std::hex << c.flags);
    EXPECT_EQ(out.rip, c.control ? 0x1111u : 0u);
    EXPECT_EQ(out.rsp, c.control ? 0x2222u : 0u);
    EXPECT_EQ(out.rflags, c.control ? 0x246u : 0u);
    EXPECT_EQ(out.cs, c.control ? 0x33 : 0);
    EXPECT_EQ(out.rax, c.integer ? 0xAu : 0u);
    EXPECT_EQ(out.r15, c.integer ? 0xFu : 0u);
    EXPECT_EQ(out.fs, c.segments ? 0x53 : 0);
    EXPECT_EQ(out.gs, c.segments ? 0x2B : 0);
    EXPECT_EQ(out.dr0, c.debug ? 0xD0u : 0u);
    // dr4 and dr5 repeat dr6 and dr7.
    EXPECT_EQ(out.dr4, c.debug ? 0xD6u : 0u);
    EXPECT_EQ(out.dr5, c.debug ? 0xD7u : 0u);
    EXPECT_EQ(out.dr7, c.debug ? 0xD7u : 0u);
    EXPECT_EQ(out.fxsave.fcw, c.floating ? 0x7777 : 0);
    // InitializeX64Context never writes xstate, so it stays zero from the reset under every flag
    // combination.
    EXPECT_EQ(out.xstate.enabled_features, 0u);
  }
  // The log is captured around a separate call, since the table's 0x1F case also logs and would
  // otherwise be counted too.
  testing_support::LogCaptureForTesting log;
  CpuContextX86_64 out;
  InitializeX64Context(FilledContext64(0x1F), &out);
  EXPECT_EQ(log.Count("non-x64 context"), 1u);
}

TEST(CpuContextWin, X86ContextPrefersTheFxsaveImageAndConvertsFsaveOtherwise) {
  internal::ContextX86 context;
  std::memset(&context, 0, sizeof(context));
  // 0x1001F claims control, integer, segments, floating point and debug registers but not extended
  // registers (0x10020). So the FSAVE area must be converted even though ExtendedRegisters holds
  // 0x55 bytes.
  context.ContextFlags = 0x1001F;  // no extended registers
  context.Eip = 0x401000;
  context.Esp = 0x12FF00;
  context.Ebp = 0x12FF40;
  context.SegSs = 0x2B;
  context.Eax = 7;
  context.SegDs = 0x2B;
  context.Dr6 = 0x6;
  context.FloatSave.ControlWord = 0x037F;
  context.FloatSave.StatusWord = 0x3800;  // top of stack 7
  // Register 0 has tag 0 and the rest have tag 3, so the abridged word checked below is 0x01.
  context.FloatSave.TagWord = 0xFFFC;     // register 0 valid, the others empty
  context.FloatSave.ErrorOffset = 0x401234;
  // The opcode 0x1D9 sits in bits 16 and up, and the selector 0x23 in the low 16 bits; the
  // conversion splits them into fop and fpu_cs.
  context.FloatSave.ErrorSelector = (0x1D9 << 16) | 0x23;
  context.FloatSave.DataOffset = 0x500000;
  context.FloatSave.DataSelector = 0x2B;
  // Bytes 1 to 80 make register i run from i*10+1 at byte 0 to i*10+10 at byte 9, which checks the
  // 10-byte stride of the copy.
  for (int i = 0; i < 80; ++i) context.FloatSave.RegisterArea[i] = static_cast<uint8_t>(i + 1);
  std::memset(context.ExtendedRegisters, 0x55, sizeof(context.ExtendedRegisters));

  CpuContextX86 out;
  InitializeX86Context(context, &out);
  EXPECT_EQ(out.eip, 0x401000u);
  EXPECT_EQ(out.esp, 0x12FF00u);
  EXPECT_EQ(out.ebp, 0x12FF40u);
  EXPECT_EQ(out.ss, 0x2B);
  EXPECT_EQ(out.eax, 7u);
  EXPECT_EQ(out.ds, 0x2B);
  EXPECT_EQ(out.dr4, 0x6u);
  EXPECT_EQ(out.fxsave.fcw, 0x037F);
  EXPECT_EQ(out.fxsave.fsw, 0x3800);
  EXPECT_EQ(out.fxsave.ftw, 0x01);
  EXPECT_EQ(out.fxsave.fop, 0x1D9);
  EXPECT_EQ(out.fxsave.fpu_ip, 0x401234u);
  EXPECT_EQ(out.fxsave.fpu_cs, 0x23);
  EXPECT_EQ(out.fxsave.fpu_dp, 0x500000u);
  EXPECT_EQ(out.fxsave.fpu_ds, 0x2B);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(out.fxsave.st_mm[i][0], i * 10 + 1) << i;
    EXPECT_EQ(out.fxsave.st_mm[i][9], i * 10 + 10) << i;
    EXPECT_EQ(out.fxsave.st_mm[i][10], 0) << i;  // FXSAVE's padding of each register
  }

  // Adding 0x20 turns on extended registers, so the 0x55 image is copied whole and fcw reads
  // 0x5555.
  context.ContextFlags = 0x1003F;
  InitializeX86Context(context, &out);
  EXPECT_EQ(out.fxsave.fcw, 0x5555);

  testing_support::LogCaptureForTesting log;
  // 0x3F keeps the group bits but drops the architecture bit 0x10000, so the call logs and leaves
  // eip zero.
  context.ContextFlags = 0x3F;
  InitializeX86Context(context, &out);
  EXPECT_EQ(out.eip, 0u);
  EXPECT_EQ(log.Count("non-x86 context"), 1u);
}

TEST(CpuContext, TagWordsConvertBothWays) {
  EXPECT_EQ(FxsaveToAbridgedTagWord(0xFFFF), 0x00);
  EXPECT_EQ(FxsaveToAbridgedTagWord(0x0000), 0xFF);
  EXPECT_EQ(FxsaveToAbridgedTagWord(0x7FFF), 0x80);  // register 7 special
  EXPECT_EQ(FxsaveToAbridgedTagWord(0xFFF4), 0x03);  // register 0 valid, register 1 zero

  // Back again: each non-empty register is classified from its contents, found in stack order.
  uint8_t st_mm[8][16] = {};
  // Stack top is physical register 6: st(0) is register 6, st(1) register 7, st(2) register 0.
  const uint16_t fsw = 6 << 11;
  // st(0): 1.0 (valid); st(1): zero; st(2): an infinity (special).
  const uint64_t one_fraction = 0x8000000000000000ull;
  // 1.0 is a fraction holding only the integer bit with biased exponent 0x3FFF, stored
  // little-endian as 0xFF, 0x3F. The same fraction with exponent 0x7FFF is an infinity, and the
  // untouched st_mm[1] stays all zero.
  std::memcpy(st_mm[0], &one_fraction, 8);
  st_mm[0][8] = 0xFF;
  st_mm[0][9] = 0x3F;
  std::memcpy(st_mm[2], &one_fraction, 8);
  st_mm[2][8] = 0xFF;
  st_mm[2][9] = 0x7F;
  // Registers 6, 7 and 0 are non-empty (0xC1); the five others must come back as tag 3.
  const uint8_t abridged = 1 << 6 | 1 << 7 | 1 << 0;
  const uint16_t tags = FsaveFromFxsaveTagWord(fsw, abridged, st_mm);
  EXPECT_EQ((tags >> 12) & 3, 0);  // register 6 valid
  EXPECT_EQ((tags >> 14) & 3, 1);  // register 7 zero
  EXPECT_EQ(tags & 3, 2);          // register 0 special
  for (int r = 1; r < 6; ++r) EXPECT_EQ((tags >> (2 * r)) & 3, 3) << r;
  // The round trip restores the abridged word because any tag other than 3 maps back to a set bit.
  EXPECT_EQ(FxsaveToAbridgedTagWord(tags), abridged);
}

}  // namespace
}  // namespace skorrel
