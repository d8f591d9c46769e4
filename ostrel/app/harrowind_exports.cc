// Functions other modules of the process find in the executable's export table.
#include <windows.h>

#include <cstdint>

#include "base/win/handle_verifier.h"
#include "ostrel/app/pak_file_hashes.h"
#include "sandbox/win/src/sandbox.h"

extern "C" {

__declspec(dllexport) void GetPakFileHashes(const uint8_t** first, const uint8_t** second, const uint8_t** third) {
  *first = ostrel::kPakFileHashes[0];
  *second = ostrel::kPakFileHashes[1];
  *third = ostrel::kPakFileHashes[2];
}

__declspec(dllexport) bool IsSandboxedProcess() { return sandbox::IsSandboxedProcess(); }

__declspec(dllexport) base::win::HandleVerifier* GetHandleVerifier() {
  return base::win::GetHandleVerifierInstance();
}

}  // extern "C"
