#ifndef SANDBOX_WIN_SRC_SANDBOX_H_
#define SANDBOX_WIN_SRC_SANDBOX_H_

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

#include "sandbox/win/src/broker_services.h"
#include "sandbox/win/src/sandbox_interface_info.h"
#include "sandbox/win/src/mitigation_flags.h"
#include "sandbox/win/src/sandbox_types.h"

namespace sandbox {

// The broker's handle of the shared channel section, written into a sandboxed child by its
// broker while the child is still suspended. Zero in every other process.
extern HANDLE g_shared_channel_section;

// True exactly in a sandboxed child.
bool IsSandboxedProcess();

// A sandboxed child's progress: 0 not started, 1 started, 2 token lowered; and whether it still
// talks to the client/server runtime process.
struct TargetState {
  uint32_t state = 0;
  uint8_t csrss_connected = 1;
};

// The target's state in a sandboxed child (0 before the target exists); never allocates, so
// interceptors may ask before the runtime is ready.
uint32_t CurrentTargetState();

// Fills `info` for this process; see SandboxInterfaceInfo.
void FillSandboxInterface(SandboxInterfaceInfo* info, MitigationFlags starting_mitigations);

// The child side, one per sandboxed child; never destroyed. The main library calls the four
// operations through this table, in this order.
class SandboxTarget {
 public:
  static SandboxTarget* GetInstance();

  SandboxTarget(const SandboxTarget&) = delete;
  SandboxTarget& operator=(const SandboxTarget&) = delete;

  // The child starts its own work: from now on interceptors may call the broker.
  virtual SandboxResult Start();
  // The bytes the broker's policy attached for this child, once Start has run.
  virtual std::optional<std::span<const uint8_t>> BrokerPayload();
  // Lowers the child to its lockdown token for good; a step that fails ends the process with
  // its exit code.
  virtual void DropPrivileges();
  virtual TargetState* StateRecord();

  uint32_t state() const { return state_.state; }
  void set_state(uint32_t state) { state_.state = state; }
  bool csrss_connected() const { return state_.csrss_connected != 0; }

  friend uint32_t CurrentTargetState();

 protected:
  ~SandboxTarget() = default;

 private:
  SandboxTarget() = default;

  TargetState state_;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_SANDBOX_H_
