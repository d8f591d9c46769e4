#ifndef SANDBOX_WIN_SRC_TARGET_SERVICES_H_
#define SANDBOX_WIN_SRC_TARGET_SERVICES_H_

#include <windows.h>

#include <cstdint>

#include "sandbox/win/src/mitigation_flags.h"

namespace sandbox {

// Written by the broker into a suspended child for its token lowering.
extern uint32_t g_shared_delayed_integrity_level;  // IntegrityLevel; 7 leaves the label alone
extern MitigationFlags g_shared_delayed_mitigations;
extern MitigationFlags g_shared_startup_mitigations;

struct TargetState;

// The system calls of token lowering, so that each step's failure and its exit code can be
// shown where the system does not fail them.
class TargetLoweringSystem {
 public:
  virtual ~TargetLoweringSystem() = default;
  // Sets the mandatory label of the process's own token.
  virtual bool SetOwnIntegrityLabel(uint32_t rid) = 0;
  virtual bool RevertToSelf() = 0;
  // Opens the root key and closes it again, so that the cached handle is dropped; false when the
  // close fails.
  virtual bool FlushRegistryRoot(HKEY root) = 0;
  virtual bool DisablePredefinedCache() = 0;
  virtual bool WarmUpLocale() = 0;
  // Runs the handle closing; `csrss_connected` tells whether the client/server runtime is kept.
  virtual bool CloseHandles(const uint8_t (&config)[5], uint8_t* csrss_connected) = 0;
  virtual bool ApplyDelayedMitigations(MitigationFlags startup, MitigationFlags delayed) = 0;
};

struct LoweringInputs {
  uint32_t delayed_integrity_level;
  uint8_t scrub_config[5];
  MitigationFlags startup_mitigations;
  MitigationFlags delayed_mitigations;
};

// The lowering sequence. 0 when every step succeeded, else the exit code the process must end
// with at once (the steps after the failing one have not run).
uint32_t LowerToken(const LoweringInputs& inputs, TargetLoweringSystem* system, TargetState* state);

// What the broker wrote into this process.
LoweringInputs SharedLoweringInputs();

TargetLoweringSystem* RealTargetLoweringSystem();

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_TARGET_SERVICES_H_
