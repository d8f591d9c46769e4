#ifndef SKORREL_SNAPSHOT_CPU_CONTEXT_WIN_H_
#define SKORREL_SNAPSHOT_CPU_CONTEXT_WIN_H_

#include "skorrel/snapshot/cpu_context.h"
#include "skorrel/snapshot/process_types.h"

namespace skorrel {

// Context flags of the two layouts: the architecture bit and the register groups.
constexpr uint32_t kContextAmd64 = 0x100000;
constexpr uint32_t kContextAmd64Control = 0x100001;
constexpr uint32_t kContextAmd64Integer = 0x100002;
constexpr uint32_t kContextAmd64Segments = 0x100004;
constexpr uint32_t kContextAmd64FloatingPoint = 0x100008;
constexpr uint32_t kContextAmd64DebugRegisters = 0x100010;
constexpr uint32_t kContextAmd64XState = 0x100040;
constexpr uint32_t kContextX86 = 0x10000;
constexpr uint32_t kContextX86Control = 0x10001;
constexpr uint32_t kContextX86Integer = 0x10002;
constexpr uint32_t kContextX86Segments = 0x10004;
constexpr uint32_t kContextX86FloatingPoint = 0x10008;
constexpr uint32_t kContextX86DebugRegisters = 0x10010;
constexpr uint32_t kContextX86ExtendedRegisters = 0x10020;

// Copies the register groups whose flags the context carries; the rest of `out` stays zero.
// A context without its architecture bit is logged and gives an all-zero result.
void InitializeX64Context(const internal::Context64& context, CpuContextX86_64* out);
void InitializeX86Context(const internal::ContextX86& context, CpuContextX86* out);

// The FXSAVE image of an FSAVE area.
void FxsaveFromFsave(const internal::FloatingSaveArea& fsave, CpuContextFxsave* fxsave);

}  // namespace skorrel

#endif  // SKORREL_SNAPSHOT_CPU_CONTEXT_WIN_H_
