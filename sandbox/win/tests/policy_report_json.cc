// Prints the JSON reports of two policies, one per line, for a reader written apart from the
// C++ code: a policy using most settings (with a lowbox container, which needs a newer system
// than Wine reports), and one left at its defaults.

#include <cstdio>

#include "base/win/windows_version.h"
#include "sandbox/win/src/policy_report.h"
#include "sandbox/win/src/sandbox_policy_base.h"

int main() {
  using namespace sandbox;
  base::win::ScopedBuildNumberForTesting build(10, 19041);

  PolicyConfig shared;
  SandboxPolicy full("utility", &shared);
  PolicyConfig* config = full.Config();
  if (config->SetTokenLevels(USER_RESTRICTED_SAME_ACCESS, USER_LOCKDOWN) != SBOX_ALL_OK ||
      config->SetJob(JobLevel::kInteractive, 0) != SBOX_ALL_OK ||
      config->SetStartupMitigations(kMitForceRelocate | kMitWin32kDisable | kMitComponentFilter) != SBOX_ALL_OK ||
      config->SetDelayedMitigations(kMitHeapTerminate) != SBOX_ALL_OK ||
      config->SetLowbox(L"S-1-15-2-10-20") != SBOX_ALL_OK ||
      config->PermitFileAccess(FileSemantics::kAllowReadonly, L"C:\\data\\*") != SBOX_ALL_OK ||
      config->FakeWindowSystemInit() != SBOX_ALL_OK) {
    std::fprintf(stderr, "a setter failed\n");
    return 1;
  }
  config->SetDelayedIntegrity(INTEGRITY_LEVEL_LOW);
  config->AppContainerOf()->AddCapability(std::wstring_view(L"internetClient"));
  config->CloseHandleKindAtStart(HandleCloseKind::kDeviceApi);
  if (!config->Freeze()) {
    std::fprintf(stderr, "the rules did not compile\n");
    return 1;
  }
  SandboxPolicy bare("", nullptr);

  for (auto [pid, policy] : {std::pair{4242u, &full}, std::pair{17u, &bare}}) {
    PolicyReport report(pid, policy);
    std::printf("%s\n", report.ToJson().c_str());
  }
  return 0;
}
