/*
 * Converts Windows thread context records of both widths into the snapshot's register structures.
 * Only the register groups that the context flags announce are copied, and everything else is left
 * zero. A 32-bit context without an FXSAVE image gets one built from its older FSAVE area, with
 * the tag word converted by FxsaveToAbridgedTagWord.
 */
#include "skorrel/snapshot/cpu_context_win.h"

#include <cstring>

#include "base/logging.h"

namespace skorrel {

namespace {

// Each group flag includes the architecture bit, so requiring all of its bits also rejects a
// context of the other width. For example, kContextAmd64Control (0x100001) fails against flags
// 0x1F.
bool HasFlags(uint32_t context_flags, uint32_t flags) { return (context_flags & flags) == flags; }

// Both context layouts name their debug registers alike.
template <class Context, class CpuContext>
void CopyDebugRegisters(const Context& context, CpuContext* out) {
  out->dr0 = context.Dr0;
  out->dr1 = context.Dr1;
  out->dr2 = context.Dr2;
  out->dr3 = context.Dr3;
  // dr4 and dr5 are the old names of dr6 and dr7.
  out->dr4 = context.Dr6;
  out->dr5 = context.Dr7;
  out->dr6 = context.Dr6;
  out->dr7 = context.Dr7;
}

}  // namespace

void InitializeX64Context(const internal::Context64& context, CpuContextX86_64* out) {
  *out = {};
  const uint32_t flags = context.ContextFlags;
  if (!HasFlags(flags, kContextAmd64)) {
    LOG(ERROR) << "non-x64 context";
    return;
  }
  if (HasFlags(flags, kContextAmd64Control)) {
    out->cs = context.SegCs;
    out->rflags = context.EFlags;
    out->rip = context.Rip;
    out->rsp = context.Rsp;
  }
  if (HasFlags(flags, kContextAmd64Integer)) {
    out->rax = context.Rax;
    out->rbx = context.Rbx;
    out->rcx = context.Rcx;
    out->rdx = context.Rdx;
    out->rdi = context.Rdi;
    out->rsi = context.Rsi;
    out->rbp = context.Rbp;
    out->r8 = context.R8;
    out->r9 = context.R9;
    out->r10 = context.R10;
    out->r11 = context.R11;
    out->r12 = context.R12;
    out->r13 = context.R13;
    out->r14 = context.R14;
    out->r15 = context.R15;
  }
  if (HasFlags(flags, kContextAmd64Segments)) {
    out->fs = context.SegFs;
    out->gs = context.SegGs;
  }
  if (HasFlags(flags, kContextAmd64DebugRegisters)) CopyDebugRegisters(context, out);
  if (HasFlags(flags, kContextAmd64FloatingPoint)) {
    // The assertion ties the byte copy to the 512-byte image, so the whole FltSave area lands in
    // fxsave and nothing more.
    static_assert(sizeof(out->fxsave) == sizeof(context.FltSave));
    std::memcpy(&out->fxsave, context.FltSave, sizeof(out->fxsave));
  }
}

void InitializeX86Context(const internal::ContextX86& context, CpuContextX86* out) {
  *out = {};
  const uint32_t flags = context.ContextFlags;
  if (!HasFlags(flags, kContextX86)) {
    LOG(ERROR) << "non-x86 context";
    return;
  }
  if (HasFlags(flags, kContextX86Control)) {
    out->ebp = context.Ebp;
    out->eip = context.Eip;
    out->cs = static_cast<uint16_t>(context.SegCs);
    out->eflags = context.EFlags;
    out->esp = context.Esp;
    out->ss = static_cast<uint16_t>(context.SegSs);
  }
  if (HasFlags(flags, kContextX86Integer)) {
    out->eax = context.Eax;
    out->ebx = context.Ebx;
    out->ecx = context.Ecx;
    out->edx = context.Edx;
    out->edi = context.Edi;
    out->esi = context.Esi;
  }
  if (HasFlags(flags, kContextX86Segments)) {
    out->ds = static_cast<uint16_t>(context.SegDs);
    out->es = static_cast<uint16_t>(context.SegEs);
    out->fs = static_cast<uint16_t>(context.SegFs);
    out->gs = static_cast<uint16_t>(context.SegGs);
  }
  if (HasFlags(flags, kContextX86DebugRegisters)) CopyDebugRegisters(context, out);
  // The native FXSAVE image wins when the context carries both; the FSAVE area is converted only
  // when the extended registers are absent.
  if (HasFlags(flags, kContextX86ExtendedRegisters)) {
    static_assert(sizeof(out->fxsave) == sizeof(context.ExtendedRegisters));
    std::memcpy(&out->fxsave, context.ExtendedRegisters, sizeof(out->fxsave));
  } else if (HasFlags(flags, kContextX86FloatingPoint)) {
    FxsaveFromFsave(context.FloatSave, &out->fxsave);
  }
}

void FxsaveFromFsave(const internal::FloatingSaveArea& fsave, CpuContextFxsave* fxsave) {
  *fxsave = {};
  // FSAVE carries no SSE state, so mxcsr, mxcsr_mask and the xmm registers keep the zero from the
  // reset.
  fxsave->fcw = static_cast<uint16_t>(fsave.ControlWord);
  fxsave->fsw = static_cast<uint16_t>(fsave.StatusWord);
  fxsave->ftw = FxsaveToAbridgedTagWord(static_cast<uint16_t>(fsave.TagWord));
  // In protected mode the opcode sits in bits 16 to 26 of the instruction pointer selector.
  fxsave->fop = static_cast<uint16_t>((fsave.ErrorSelector >> 16) & 0x7FF);
  fxsave->fpu_ip = fsave.ErrorOffset;
  fxsave->fpu_cs = static_cast<uint16_t>(fsave.ErrorSelector);
  fxsave->fpu_dp = fsave.DataOffset;
  fxsave->fpu_ds = static_cast<uint16_t>(fsave.DataSelector);
  // FSAVE packs the registers at 10 bytes each; FXSAVE gives each 16.
  for (size_t i = 0; i < 8; ++i) std::memcpy(fxsave->st_mm[i], &fsave.RegisterArea[i * 10], 10);
}

}  // namespace skorrel
