#ifndef BASE_WIN_HANDLE_VERIFIER_H_
#define BASE_WIN_HANDLE_VERIFIER_H_

#include <windows.h>

#include <cstdint>

namespace base::win {

// What a verifier report is about. Other modules pass their own codes to OnHandleBeingClosed.
enum class HandleVerifierOperation : uint32_t {
  kAlreadyTracked = 0,
  kNotTracked = 1,
  kOtherOwner = 2,
  kClosedByHook = 3,
  kDuplicatedByHook = 4,
};

// The process-wide record of owned kernel handles. Modules loaded into the process reach the
// executable's instance through its "GetHandleVerifier" export and call it through this table,
// so the order of the operations must never change. The verifier lives until the process ends.
class HandleVerifier {
 public:
  // Closes `handle`; a failing close ends the process with a crash report.
  virtual bool CloseHandle(HANDLE handle) = 0;
  virtual void StartTracking(HANDLE handle, const void* owner, const void* pc1, const void* pc2) = 0;
  virtual void StopTracking(HANDLE handle, const void* owner, const void* pc1, const void* pc2) = 0;
  // Turns tracking off for the rest of the process's life.
  virtual void Disable() = 0;
  // Reports that `handle` is being closed by a path other than CloseHandle above.
  virtual void OnHandleBeingClosed(HANDLE handle, HandleVerifierOperation operation) = 0;
  // The base address of the module whose verifier this is.
  virtual HMODULE GetModule() const = 0;

 protected:
  ~HandleVerifier() = default;
};

// The verifier of this process: the main executable's when it exports one from another module,
// else one created in this module on first use (enabled).
HandleVerifier* GetHandleVerifierInstance();

// Whether some thread holds the lock of this module's verifier.
bool HandleVerifierLockIsHeldForTesting();

}  // namespace base::win

#endif  // BASE_WIN_HANDLE_VERIFIER_H_
