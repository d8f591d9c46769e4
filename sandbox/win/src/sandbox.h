#ifndef SANDBOX_WIN_SRC_SANDBOX_H_
#define SANDBOX_WIN_SRC_SANDBOX_H_

#include <windows.h>

#include <atomic>

#include "sandbox/win/src/sandbox_interface_info.h"
#include "sandbox/win/src/mitigation_flags.h"

namespace sandbox {

// The broker's handle of the shared channel section, written into a sandboxed child by its
// broker while the child is still suspended. Zero in every other process.
extern HANDLE g_shared_channel_section;

// True exactly in a sandboxed child.
bool IsSandboxedProcess();

// The target's state in a sandboxed child (0 before the target exists); never allocates, so
// interceptors may ask before the runtime is ready.
uint32_t TargetState();

// Fills `info` for this process; see SandboxInterfaceInfo.
void FillSandboxInterface(SandboxInterfaceInfo* info, MitigationFlags starting_mitigations);

// The broker side, one per process that is not a sandboxed child. Created empty on first use and
// destroyed when the process exits.
class SandboxBroker {
 public:
  static SandboxBroker* GetInstance();

  virtual ~SandboxBroker();
  SandboxBroker(const SandboxBroker&) = delete;
  SandboxBroker& operator=(const SandboxBroker&) = delete;

  // Records what was applied to this process before the sandbox existed.
  virtual void NoteAppliedMitigations(MitigationFlags flags);
  // Applies `flags` to this process on top of what is already applied. False for bits that
  // may not be applied after start.
  virtual bool TightenOwnMitigations(MitigationFlags flags);

  MitigationFlags applied_mitigations() const { return applied_mitigations_.load(std::memory_order_acquire); }

 private:
  SandboxBroker() = default;

  std::atomic<MitigationFlags> applied_mitigations_{0};
};

// The child side, one per sandboxed child; never destroyed.
class SandboxTarget {
 public:
  static SandboxTarget* GetInstance();

  SandboxTarget(const SandboxTarget&) = delete;
  SandboxTarget& operator=(const SandboxTarget&) = delete;

  uint32_t state() const { return state_; }
  // Set as the target starts (1) and lowers its token (2); the interceptors forward calls only
  // from 1 on.
  void set_state(uint32_t state) { state_ = state; }
  bool csrss_connected() const { return csrss_connected_; }

  friend uint32_t TargetState();

 protected:
  virtual ~SandboxTarget() = default;

 private:
  SandboxTarget() = default;

  uint32_t state_ = 0;
  bool csrss_connected_ = true;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_SANDBOX_H_
