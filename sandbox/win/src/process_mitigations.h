#ifndef SANDBOX_WIN_SRC_PROCESS_MITIGATIONS_H_
#define SANDBOX_WIN_SRC_PROCESS_MITIGATIONS_H_

// Turning a set of mitigations into what the system takes: the policy words of a process's
// creation attributes, and the policy calls that tighten a process (or thread) already running.

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "base/win/windows_version.h"
#include "sandbox/win/src/mitigation_flags.h"

namespace sandbox {

// The mitigation-policy value of a process's creation attributes: one word, or two on systems
// that know the second.
struct CreationPolicy {
  uint64_t words[2] = {0, 0};
  size_t size = sizeof(uint64_t);
};

// The words `flags` ask for on `version`, before the system's options mask trims them.
CreationPolicy ComputeCreationPolicy(MitigationFlags flags, base::win::Version version);

// The creation policy for this system: the words of ComputeCreationPolicy and'ed with the options
// the system supports (read once per process), 16 bytes only when the second word is set and
// the system takes it.
CreationPolicy ToCreationPolicy(MitigationFlags flags);

// Applies the bits of `flags` not yet in `applied` to this process. `now_applied` (optional)
// receives `applied` with the bits that took effect or have none to take. False when one of the
// steps without a policy call fails; a refused policy call ends the process.
bool ApplyToCurrentProcess(MitigationFlags applied, MitigationFlags flags, MitigationFlags* now_applied = nullptr);

// Applies the thread mitigation (kMitDynamicCodeThisThread, the only bit it takes) to the calling
// thread. 0 succeeds with nothing done.
bool ApplyToCurrentThread(MitigationFlags flags);

// Adds no-read-up and no-execute-up to the first mandatory label of `sacl`; false when it has
// none.
bool AddNoUpPolicyToLabel(ACL* sacl);

// The system calls the mitigation code makes, so tests can see them and Wine's stubs need not
// be trusted to tell what was asked. Each returns false with the thread's last error set.
class MitigationSystem {
 public:
  virtual ~MitigationSystem() = default;
  virtual bool SetDefaultDllDirectories(DWORD flags) = 0;
  virtual bool EnableHeapTerminationOnCorruption() = 0;
  // Gives this process's token label no-read-up and no-execute-up.
  virtual bool HardenOwnTokenLabel() = 0;
  // One process policy with its 4-byte value.
  virtual bool SetProcessPolicy(PROCESS_MITIGATION_POLICY policy, DWORD value) = 0;
  // The options this system supports at creation, `size` bytes of `words`.
  virtual bool ReadOptionsMask(uint64_t* words, size_t size) = 0;
  virtual bool SetThreadDynamicCodePolicy(DWORD value) = 0;
};

// The system itself; functions that older systems (or Wine) lack are looked up at run time.
MitigationSystem* RealMitigationSystem();

// Routes the mitigation code to `system` while it lives, and forgets the options mask read so far.
class ScopedMitigationSystemForTesting {
 public:
  explicit ScopedMitigationSystemForTesting(MitigationSystem* system);
  ~ScopedMitigationSystemForTesting();
  ScopedMitigationSystemForTesting(const ScopedMitigationSystemForTesting&) = delete;
  ScopedMitigationSystemForTesting& operator=(const ScopedMitigationSystemForTesting&) = delete;

 private:
  MitigationSystem* previous_;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_PROCESS_MITIGATIONS_H_
