/*
 * Drops the target process's startup privileges in a fixed order and reports the first step that
 * fails. LowerToken drives every step through the TargetLoweringSystem interface, so RealSystem's
 * Win32 calls can be replaced. The steps are an optional integrity label, reverting impersonation,
 * reopening and disabling cached registry roots, preloading locale data, optional handle scrubbing
 * and optional delayed mitigations. SharedLoweringInputs copies the shared globals into a
 * LoweringInputs value, and RealTargetLoweringSystem hands out one process-wide RealSystem. A zero
 * return means all steps succeeded; otherwise the failing step's SBOX_FATAL code is returned and
 * later steps are skipped.
 */
#include "sandbox/win/src/target_services.h"

#include <cstring>

#include "base/logging.h"
#include "base/win/scoped_handle.h"
#include "sandbox/win/src/handle_scrubber.h"
#include "sandbox/win/src/process_mitigations.h"
#include "sandbox/win/src/sandbox.h"
#include "sandbox/win/src/sandbox_types.h"

namespace sandbox {

// INTEGRITY_LEVEL_LAST and zero mitigations are the defaults that make LowerToken skip the label
// and mitigation steps.
uint32_t g_shared_delayed_integrity_level = INTEGRITY_LEVEL_LAST;
MitigationFlags g_shared_delayed_mitigations = 0;
MitigationFlags g_shared_startup_mitigations = 0;

namespace {

// Indexed by delayed_integrity_level; LowerToken checks that the index is below the array's seven
// entries before reading.
constexpr uint32_t kIntegrityRids[] = {0x4000, 0x3000, 0x2000, 0x1800, 0x1000, 0x800, 0};

class RealSystem final : public TargetLoweringSystem {
 public:
  bool SetOwnIntegrityLabel(uint32_t rid) override {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_DEFAULT | TOKEN_QUERY, &token)) return false;
    base::win::ScopedHandle owned(token);
    SID_IDENTIFIER_AUTHORITY mandatory = SECURITY_MANDATORY_LABEL_AUTHORITY;
    uint8_t sid_bytes[SECURITY_MAX_SID_SIZE];
    PSID sid = sid_bytes;
    if (!::InitializeSid(sid, &mandatory, 1)) return false;
    *::GetSidSubAuthority(sid, 0) = rid;
    TOKEN_MANDATORY_LABEL label = {};
    label.Label.Attributes = SE_GROUP_INTEGRITY;
    label.Label.Sid = sid;
    return ::SetTokenInformation(token, TokenIntegrityLevel, &label,
                                 sizeof(label) + ::GetLengthSid(sid)) != FALSE;
  }

  bool RevertToSelf() override { return ::RevertToSelf() != FALSE; }

  bool FlushRegistryRoot(HKEY root) override {
    HKEY key = nullptr;
    // A root that cannot be opened counts as success; only a failed close of an opened key fails
    // the step.
    if (::RegOpenKeyExW(root, nullptr, 0, MAXIMUM_ALLOWED, &key) != ERROR_SUCCESS) return true;
    return ::RegCloseKey(key) == ERROR_SUCCESS;
  }

  bool DisablePredefinedCache() override { return ::RegDisablePredefinedCache() == ERROR_SUCCESS; }

  bool WarmUpLocale() override {
    ::GetUserDefaultLangID();
    ::GetUserDefaultLCID();
    wchar_t name[LOCALE_NAME_MAX_LENGTH];
    // Only the locale-name call decides success; the two earlier calls are made for their effect
    // of loading the data.
    return ::GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH) != 0;
  }

  bool CloseHandles(const uint8_t (&config)[5], uint8_t* csrss_connected) override {
    HandleScrubber scrubber(config, RealHandleScrubberSystem());
    const bool closed = scrubber.CloseHandles();
    *csrss_connected = scrubber.csrss_connected();
    return closed;
  }

  bool ApplyDelayedMitigations(MitigationFlags startup, MitigationFlags delayed) override {
    return ApplyToCurrentProcess(startup, delayed);
  }
};

}  // namespace

uint32_t LowerToken(const LoweringInputs& inputs, TargetLoweringSystem* system, TargetState* state) {
  if (inputs.delayed_integrity_level != INTEGRITY_LEVEL_LAST) {
    CHECK_LT(inputs.delayed_integrity_level, std::size(kIntegrityRids)) << "delayed integrity level";
    if (!system->SetOwnIntegrityLabel(kIntegrityRids[inputs.delayed_integrity_level])) return SBOX_FATAL_INTEGRITY;
  }

  // Advances state to 2 only from 1 or below, so a state already past 2 is never moved back.
  if (state->state <= 1) state->state = 2;

  // After this, the registry and locale steps below run under the process token, not an
  // impersonation token.
  if (!system->RevertToSelf()) return SBOX_FATAL_DROPTOKEN;

  // Handles to the roots opened under the impersonation token would keep its access.
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT, HKEY_USERS}) {
    if (!system->FlushRegistryRoot(root)) return SBOX_FATAL_FLUSHANDLES;
  }
  if (!system->DisablePredefinedCache()) return SBOX_FATAL_CACHEDISABLE;

  // Locale data read now, while the files behind it can still be opened.
  if (!system->WarmUpLocale()) return SBOX_FATAL_WARMUP;

  // Stays 1 when scrub_config[0] is not 1, because scrubbing is then skipped and CloseHandles
  // never writes it.
  uint8_t csrss_connected = 1;
  if (inputs.scrub_config[0] == 1 && !system->CloseHandles(inputs.scrub_config, &csrss_connected)) {
    return SBOX_FATAL_CLOSEHANDLES;
  }
  // Reached only when every earlier step succeeded; an early return leaves state->csrss_connected
  // untouched.
  state->csrss_connected = csrss_connected;

  if (inputs.delayed_mitigations) {
    // Bits outside kDelayedMitigationMask fail the step without calling ApplyDelayedMitigations.
    if ((inputs.delayed_mitigations & ~kDelayedMitigationMask) ||
        !system->ApplyDelayedMitigations(inputs.startup_mitigations, inputs.delayed_mitigations)) {
      return SBOX_FATAL_MITIGATION;
    }
  }
  return 0;
}

LoweringInputs SharedLoweringInputs() {
  LoweringInputs inputs = {};
  inputs.delayed_integrity_level = g_shared_delayed_integrity_level;
  // The scrub configuration is copied by value, so later changes to g_scrub_config do not reach
  // inputs already taken.
  std::memcpy(inputs.scrub_config, g_scrub_config, sizeof(inputs.scrub_config));
  inputs.startup_mitigations = g_shared_startup_mitigations;
  inputs.delayed_mitigations = g_shared_delayed_mitigations;
  return inputs;
}

TargetLoweringSystem* RealTargetLoweringSystem() {
  // Constructed on the first call and shared by every caller afterwards.
  static RealSystem system;
  return &system;
}

}  // namespace sandbox
