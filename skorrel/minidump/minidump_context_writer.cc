/*
 * Turns a snapshot's CPU context into the fixed register record the minidump stores for x86 or
 * x86-64. CreateFromSnapshot picks the writer by architecture. Each constructor zeroes its record
 * and fills it once, so writing it is a single block copy. When the CET user state is enabled, the
 * x86-64 writer also appends an extended area: a locator block, zero padding, an XSAVE header and
 * the CET registers, at the offsets fixed by the header's constants.
 */
#include "skorrel/minidump/minidump_context_writer.h"

#include <cstring>

#include "base/logging.h"
#include "skorrel/snapshot/cpu_context_win.h"

namespace skorrel {

namespace {

constexpr uint32_t kContextX86All = 0x1003F;
constexpr uint32_t kContextAMD64Full = 0x10001F;
constexpr uint32_t kContextAMD64FullWithXState = 0x10005F;
// Only the top bit is set; it is combined with the CET feature bit in the XSAVE header's
// compaction mask.
constexpr uint64_t kXStateCompactionEnabled = 0x8000000000000000ull;

}  // namespace

// Any architecture other than these two yields null, and the exception writer then reports failure
// so that its stream is left out.
std::unique_ptr<MinidumpContextWriter> MinidumpContextWriter::CreateFromSnapshot(const CpuContext* context) {
  switch (context->architecture) {
    case kCpuArchitectureX86:
      return std::make_unique<MinidumpContextX86Writer>(*context->x86);
    case kCpuArchitectureX86_64:
      return std::make_unique<MinidumpContextAMD64Writer>(*context->x86_64);
    default:
      LOG(ERROR) << "unknown context architecture " << context->architecture;
      return nullptr;
  }
}

MinidumpContextX86Writer::MinidumpContextX86Writer(const CpuContextX86& c) {
  // Zeroing first leaves every field not copied below, padding included, at zero in the file.
  std::memset(&context_, 0, sizeof(context_));
  context_.ContextFlags = kContextX86All;
  context_.Dr0 = c.dr0;
  context_.Dr1 = c.dr1;
  context_.Dr2 = c.dr2;
  context_.Dr3 = c.dr3;
  context_.Dr6 = c.dr6;
  context_.Dr7 = c.dr7;
  // FSAVE's form of the x87 state, from the FXSAVE image.
  internal::FloatingSaveArea& fsave = context_.FloatSave;
  fsave.ControlWord = c.fxsave.fcw;
  fsave.StatusWord = c.fxsave.fsw;
  // FSAVE keeps a full tag per register, so the tag word is rebuilt from the status word, the
  // FXSAVE tag and the register contents.
  fsave.TagWord = FsaveFromFxsaveTagWord(c.fxsave.fsw, c.fxsave.ftw, c.fxsave.st_mm);
  fsave.ErrorOffset = c.fxsave.fpu_ip;
  // The code segment fills the low 16 bits and the opcode the high 16, e.g. cs 0x23 and fop 0x5D9
  // give 0x05D90023.
  fsave.ErrorSelector = c.fxsave.fpu_cs | uint32_t{c.fxsave.fop} << 16;
  fsave.DataOffset = c.fxsave.fpu_dp;
  fsave.DataSelector = c.fxsave.fpu_ds;
  // Eight registers of 10 bytes each fill the 80-byte area; only the first 10 bytes of each st_mm
  // entry are copied.
  for (size_t i = 0; i < 8; ++i) std::memcpy(&fsave.RegisterArea[i * 10], c.fxsave.st_mm[i], 10);
  context_.SegGs = c.gs;
  context_.SegFs = c.fs;
  context_.SegEs = c.es;
  context_.SegDs = c.ds;
  context_.Edi = c.edi;
  context_.Esi = c.esi;
  context_.Ebx = c.ebx;
  context_.Edx = c.edx;
  context_.Ecx = c.ecx;
  context_.Eax = c.eax;
  context_.Ebp = c.ebp;
  context_.Eip = c.eip;
  context_.SegCs = c.cs;
  context_.EFlags = c.eflags;
  context_.Esp = c.esp;
  context_.SegSs = c.ss;
  static_assert(sizeof(context_.ExtendedRegisters) == sizeof(c.fxsave));
  // Besides the FSAVE form above, the whole FXSAVE image goes into the extended registers.
  std::memcpy(context_.ExtendedRegisters, &c.fxsave, sizeof(c.fxsave));
}

bool MinidumpContextX86Writer::WriteObject(FileWriterInterface* file_writer) {
  return file_writer->Write(&context_, sizeof(context_));
}

MinidumpContextAMD64Writer::MinidumpContextAMD64Writer(const CpuContextX86_64& c) {
  std::memset(&context_, 0, sizeof(context_));
  // This one bit decides both the flags the record carries and whether the extended area is
  // written and counted in the size.
  has_cet_user_state_ = (c.xstate.enabled_features & kXStateCetUserState) != 0;
  context_.ContextFlags = has_cet_user_state_ ? kContextAMD64FullWithXState : kContextAMD64Full;
  context_.MxCsr = c.fxsave.mxcsr;
  context_.SegCs = c.cs;
  context_.SegFs = c.fs;
  context_.SegGs = c.gs;
  // The record's flags field is 32 bits, so the upper half of rflags is dropped.
  context_.EFlags = static_cast<uint32_t>(c.rflags);
  context_.Dr0 = c.dr0;
  context_.Dr1 = c.dr1;
  context_.Dr2 = c.dr2;
  context_.Dr3 = c.dr3;
  context_.Dr6 = c.dr6;
  context_.Dr7 = c.dr7;
  context_.Rax = c.rax;
  context_.Rcx = c.rcx;
  context_.Rdx = c.rdx;
  context_.Rbx = c.rbx;
  context_.Rsp = c.rsp;
  context_.Rbp = c.rbp;
  context_.Rsi = c.rsi;
  context_.Rdi = c.rdi;
  context_.R8 = c.r8;
  context_.R9 = c.r9;
  context_.R10 = c.r10;
  context_.R11 = c.r11;
  context_.R12 = c.r12;
  context_.R13 = c.r13;
  context_.R14 = c.r14;
  context_.R15 = c.r15;
  context_.Rip = c.rip;
  static_assert(sizeof(context_.FltSave) == sizeof(c.fxsave));
  std::memcpy(context_.FltSave, &c.fxsave, sizeof(c.fxsave));
  // Kept outside the record and written only when has_cet_user_state_ is set.
  cet_.Ia32CetUMsr = c.xstate.cetmsr;
  cet_.Ia32Pl3SspMsr = c.xstate.ssp;
}

size_t MinidumpContextAMD64Writer::SizeOfObject() {
  // 1376 bytes with the CET area and 1232 without; WriteObject must write exactly these counts.
  return has_cet_user_state_ ? kMinidumpContextAMD64WithCetSize : kMinidumpContextAMD64Size;
}

bool MinidumpContextAMD64Writer::WriteObject(FileWriterInterface* file_writer) {
  if (!file_writer->Write(&context_, sizeof(context_))) return false;
  if (!has_cet_user_state_) return true;

  constexpr uint32_t kFeatureBytes = sizeof(internal::CetUserState);
  MinidumpContextEx context_ex;
  // Offsets are relative to this block, which starts at 1232. All starts at -1232, the context's
  // start, and runs 1360 + 16 = 1376 bytes. Legacy covers the first 1232. XState starts 1296 -
  // 1232 = 64 bytes later and runs 1360 - 1296 + 16 = 80 bytes.
  context_ex.All = {-static_cast<int32_t>(kMinidumpContextAMD64Size),
                    static_cast<uint32_t>(kMinidumpContextAMD64FeaturesOffset + kFeatureBytes)};
  context_ex.Legacy = {-static_cast<int32_t>(kMinidumpContextAMD64Size), kMinidumpContextAMD64Size};
  context_ex.XState = {static_cast<int32_t>(kMinidumpContextAMD64XStateOffset - kMinidumpContextAMD64Size),
                       static_cast<uint32_t>(kMinidumpContextAMD64FeaturesOffset -
                                             kMinidumpContextAMD64XStateOffset + kFeatureBytes)};
  // Zero bytes run from the end of the locator block up to 1296, where the XSAVE header must
  // begin.
  uint8_t gap[kMinidumpContextAMD64XStateOffset - kMinidumpContextAMD64Size - sizeof(context_ex)] = {};
  MinidumpXSaveHeader xsave = {};
  xsave.Mask = kXStateCetUserState;
  // The compaction mask repeats the CET bit and adds the top bit, e.g. 0x800 becomes
  // 0x8000000000000800.
  xsave.CompactionMask = kXStateCompactionEnabled | kXStateCetUserState;
  // The CET registers follow the header at 1360, which brings the total to the 1376 that
  // SizeOfObject reported.
  return file_writer->Write(&context_ex, sizeof(context_ex)) && file_writer->Write(gap, sizeof(gap)) &&
         file_writer->Write(&xsave, sizeof(xsave)) && file_writer->Write(&cet_, sizeof(cet_));
}

}  // namespace skorrel
