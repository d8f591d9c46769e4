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
  bool csrss_connected() const { return csrss_connected_; }

 protected:
  virtual ~SandboxTarget() = default;

 private:
  SandboxTarget() = default;

  uint32_t state_ = 0;
  bool csrss_connected_ = true;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_SANDBOX_H_
