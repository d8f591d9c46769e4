/*
 * Turns a set of mitigation flags into two things: the policy words of a new process's creation
 * attributes, and a fixed sequence of policy calls that tighten the running process or thread.
 * Every system call goes through a MitigationSystem, which is either the lazily created real one
 * or a test replacement installed by ScopedMitigationSystemForTesting; installing or removing a
 * replacement also drops the cached options mask. ToCreationPolicy builds the words from
 * kCreationBits, filtered by Windows version, then ands them with the options mask, which is read
 * once under a lock. ApplyToCurrentProcess runs its steps in a set order: the steps without a
 * policy call report failure, while a refused SetProcessMitigationPolicy logs fatally.
 */
#include "sandbox/win/src/process_mitigations.h"

#include <aclapi.h>

#include "base/logging.h"
#include "base/win/get_proc_address.h"
#include "base/win/scoped_generic.h"
#include "base/win/scoped_handle.h"

namespace sandbox {

using base::win::Version;

namespace {

// Each bit's place in the creation words, from the first release that knows it.
struct CreationBit {
  // The caller's flag that selects this entry.
  MitigationFlags flag;
  // Oldest version that gets the bit; ComputeCreationPolicy leaves the bit out on anything older.
  Version since;
  // Index into CreationPolicy::words, 0 or 1.
  int word;
  // Bits or'ed into that word when the flag is asked for.
  uint64_t value;
};

// Entries are or'ed in order, so values may overlap: kMitDynamicCodeOptOut's value contains
// kMitDynamicCodeDisable's, and kMitShadowStackStrict's contains kMitShadowStackOff's.
constexpr CreationBit kCreationBits[] = {
    {kMitForceRelocate, Version::kPreWin10, 0, 0x100},
    {kMitHeapTerminate, Version::kPreWin10, 0, 0x1000},
    {kMitBottomUpAslr, Version::kPreWin10, 0, 0x10000},
    {kMitHighEntropyAslr, Version::kPreWin10, 0, 0x100000},
    {kMitStrictHandles, Version::kPreWin10, 0, 0x1000000},
    {kMitWin32kDisable, Version::kPreWin10, 0, 0x10000000},
    {kMitExtensionPointDisable, Version::kPreWin10, 0, 0x100000000},
    {kMitDynamicCodeDisable, Version::kPreWin10, 0, 0x1000000000},
    {kMitDynamicCodeOptOut, Version::kWin10Rs1, 0, 0x3000000000},
    {kMitFontDisable, Version::kPreWin10, 0, 0x1000000000000},
    {kMitSignedImagesOnly, Version::kWin10Th2, 0, 0x100000000000},
    {kMitNoRemoteImages, Version::kWin10Th2, 0, 0x10000000000000},
    {kMitNoLowLabelImages, Version::kWin10Th2, 0, 0x100000000000000},
    {kMitPreferSystem32, Version::kWin10Rs1, 0, 0x1000000000000000},
    {kMitIndirectBranchRestrict, Version::kWin10Rs3, 1, 0x10000},
    {kMitShadowStackOff, Version::kWin10_20H1, 1, 0x20000000},
    {kMitCetDynamicApisInProc, Version::kWin10_20H1, 1, 0x2000000000000},
    {kMitShadowStackStrict, Version::kWin10_20H1, 1, 0x30000000},
    {kMitFsctlDisable, Version::kWin10_22H2, 1, 0x100000000000000},
    {kMitRestrictCoreSharing, Version::kWin11_24H2, 1, 0x10000000000000},
};
// Refusing images without relocations only means something when relocation is forced.
constexpr uint64_t kRequireRelocsWithForce = 0x300;

// Bits with nothing to apply in a 64-bit process.
constexpr MitigationFlags kNoEffectBits = 0x7;
// Everything the ASLR step carries in its single policy value, and so reports as done.
constexpr MitigationFlags kAslrBits = kMitForceRelocate | kMitRequireRelocs | kMitBottomUpAslr | kMitHighEntropyAslr;
// Flags that the image-load step folds into one ProcessImageLoadPolicy value.
constexpr MitigationFlags kImageLoadBits = kMitNoRemoteImages | kMitNoLowLabelImages | kMitPreferSystem32;

// The value passed to SetDefaultDllDirectories when kMitDllSearchOrder is asked for.
constexpr DWORD kSearchSystem32AndUserDirs = LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_USER_DIRS;

// Exports are looked up in kernel32 at construction, so on a system that lacks one, only that call
// fails, with ERROR_PROC_NOT_FOUND.
class RealSystem : public MitigationSystem {
 public:
  RealSystem() {
    HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
    set_policy_ = base::win::GetProcAddressAs<SetPolicyFunction>(kernel32, "SetProcessMitigationPolicy");
    get_policy_ = base::win::GetProcAddressAs<GetPolicyFunction>(kernel32, "GetProcessMitigationPolicy");
    set_thread_information_ =
        base::win::GetProcAddressAs<SetThreadInformationFunction>(kernel32, "SetThreadInformation");
    set_dll_directories_ =
        base::win::GetProcAddressAs<SetDefaultDllDirectoriesFunction>(kernel32, "SetDefaultDllDirectories");
  }

  bool SetDefaultDllDirectories(DWORD flags) override {
    if (!set_dll_directories_) return Missing();
    return set_dll_directories_(flags);
  }

  // The option is process-wide, so no heap handle is given.
  bool EnableHeapTerminationOnCorruption() override {
    return ::HeapSetInformation(nullptr, HeapEnableTerminationOnCorruption, nullptr, 0);
  }

  bool HardenOwnTokenLabel() override {
    HANDLE raw = nullptr;
    // READ_CONTROL and WRITE_OWNER are the rights needed to read and write the mandatory label;
    // the ScopedHandle below owns the handle.
    if (!::OpenProcessToken(::GetCurrentProcess(), READ_CONTROL | WRITE_OWNER | TOKEN_QUERY, &raw)) return false;
    base::win::ScopedHandle token(raw);
    ACL* sacl = nullptr;
    // Holds the descriptor that GetSecurityInfo allocates; `sacl` points into it, so it must live
    // until SetSecurityInfo has written the edited label back.
    base::win::ScopedLocalFree<PSECURITY_DESCRIPTOR> descriptor;
    DWORD error = ::GetSecurityInfo(token.get(), SE_KERNEL_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr,
                                    nullptr, &sacl, descriptor.Receive());
    // GetSecurityInfo returns its error instead of setting it, so it is stored as the last error
    // that the callers' PLOG reads.
    if (error != ERROR_SUCCESS) {
      ::SetLastError(error);
      return false;
    }
    // A token without a label has nothing to harden (Wine forgets the label once it is set).
    if (!sacl || !AddNoUpPolicyToLabel(sacl)) return true;
    // AddNoUpPolicyToLabel edits the label ACE inside `sacl` in place, so the same ACL is written
    // back.
    error = ::SetSecurityInfo(token.get(), SE_KERNEL_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              sacl);
    if (error != ERROR_SUCCESS) {
      ::SetLastError(error);
      return false;
    }
    return true;
  }

  bool SetProcessPolicy(PROCESS_MITIGATION_POLICY policy, DWORD value) override {
    if (!set_policy_) return Missing();
    // The value is passed by address with its 4-byte size; every policy this file sets takes a
    // DWORD.
    return set_policy_(policy, &value, sizeof(value));
  }

  bool ReadOptionsMask(uint64_t* words, size_t size) override {
    if (!get_policy_) return Missing();
    // Reads `size` bytes into `words`; ReadOptionsMaskOnce asks for 8 or 16.
    return get_policy_(::GetCurrentProcess(), ProcessMitigationOptionsMask, words, size);
  }

  bool SetThreadDynamicCodePolicy(DWORD value) override {
    if (!set_thread_information_) return Missing();
    return set_thread_information_(::GetCurrentThread(), ThreadDynamicCodePolicy, &value, sizeof(value));
  }

 private:
  using SetPolicyFunction = BOOL(WINAPI*)(PROCESS_MITIGATION_POLICY, PVOID, SIZE_T);
  using GetPolicyFunction = BOOL(WINAPI*)(HANDLE, PROCESS_MITIGATION_POLICY, PVOID, SIZE_T);
  using SetThreadInformationFunction = BOOL(WINAPI*)(HANDLE, THREAD_INFORMATION_CLASS, LPVOID, DWORD);
  using SetDefaultDllDirectoriesFunction = BOOL(WINAPI*)(DWORD);

  // Reports an export that was absent at lookup, with an error that PLOG or the fatal message can
  // show.
  static bool Missing() {
    ::SetLastError(ERROR_PROC_NOT_FOUND);
    return false;
  }

  SetPolicyFunction set_policy_;
  GetPolicyFunction get_policy_;
  SetThreadInformationFunction set_thread_information_;
  SetDefaultDllDirectoriesFunction set_dll_directories_;
};

// Set and restored only by ScopedMitigationSystemForTesting.
MitigationSystem* g_system_for_testing = nullptr;

// Every system call in this file goes through here, so a test replacement sees all of them.
MitigationSystem* System() { return g_system_for_testing ? g_system_for_testing : RealMitigationSystem(); }

// The options mask, read once per process (again after a test swaps the system).
SRWLOCK g_mask_lock = SRWLOCK_INIT;
// True while g_mask holds a read from the current system; the test seam clears it on install and
// removal.
bool g_mask_read = false;
// The cached mask words; when only 8 bytes are read, the second word stays 0.
uint64_t g_mask[2] = {0, 0};

void ReadOptionsMaskOnce(uint64_t mask[2]) {
  // The exclusive lock covers both the first read and the copy, so concurrent first callers query
  // the system only once.
  base::win::ScopedSRWLockExclusive lock(&g_mask_lock);
  if (!g_mask_read) {
    // Systems that do not know the second word are asked for the first only. What the system
    // leaves unwritten counts as unsupported.
    const size_t size = base::win::GetVersion() >= Version::kWin10Rs2 ? 16 : 8;
    uint64_t words[2] = {0, 0};
    // A failed read ends the process through the fatal log, with the same message form that
    // SetPolicyOrDie uses.
    if (!System()->ReadOptionsMask(words, size)) {
      const DWORD error = ::GetLastError();
      logging::Win32ErrorLogMessage(__FILE__, __LINE__, logging::LOGGING_FATAL, error).stream()
          << "Check failed: . GetProcessMitigationPolicy failed with Policy: " << ProcessMitigationOptionsMask;
    }
    g_mask[0] = words[0];
    g_mask[1] = words[1];
    g_mask_read = true;
  }
  mask[0] = g_mask[0];
  mask[1] = g_mask[1];
}

// Any refused policy call ends the process; the fatal message names the policy number and the
// Win32 error, which the child-process test searches for in stderr.
void SetPolicyOrDie(PROCESS_MITIGATION_POLICY policy, DWORD value) {
  if (System()->SetProcessPolicy(policy, value)) return;
  const DWORD error = ::GetLastError();
  logging::Win32ErrorLogMessage(__FILE__, __LINE__, logging::LOGGING_FATAL, error).stream()
      << "Check failed: . SetProcessMitigationPolicy failed with Policy: " << static_cast<int>(policy);
}

}  // namespace

// Example: kMitForceRelocate|kMitRequireRelocs|kMitBottomUpAslr on 14393 gives 0x100 and 0x10000
// from the table plus 0x300, so word 0 is 0x10300.
CreationPolicy ComputeCreationPolicy(MitigationFlags flags, Version version) {
  CreationPolicy policy;
  for (const CreationBit& bit : kCreationBits) {
    if ((flags & bit.flag) && version >= bit.since) policy.words[bit.word] |= bit.value;
  }
  // kMitRequireRelocs has no table entry, so on its own it adds nothing on any version.
  if ((flags & kMitForceRelocate) && (flags & kMitRequireRelocs)) policy.words[0] |= kRequireRelocsWithForce;
  return policy;
}

CreationPolicy ToCreationPolicy(MitigationFlags flags) {
  const Version version = base::win::GetVersion();
  CreationPolicy policy = ComputeCreationPolicy(flags, version);
  uint64_t mask[2];
  ReadOptionsMaskOnce(mask);
  // Bits the system does not report as supported are dropped; if the mask was never written, both
  // words end up 0.
  policy.words[0] &= mask[0];
  policy.words[1] &= mask[1];
  // The second word is passed only when it is nonzero and the version is 15063 (kWin10Rs2) or
  // later; otherwise it is zeroed so that the words and the size agree.
  if (policy.words[1] != 0 && version >= Version::kWin10Rs2) {
    policy.size = 2 * sizeof(uint64_t);
  } else {
    policy.words[1] = 0;
    policy.size = sizeof(uint64_t);
  }
  return policy;
}

namespace {

// The steps of ApplyToCurrentProcess; `done` collects what took effect, whatever the result.
bool ApplySteps(MitigationFlags applied, MitigationFlags flags, MitigationFlags& done) {
  MitigationSystem* system = System();
  const Version version = base::win::GetVersion();

  // Steps without a policy call come first and stop the sequence on failure; `done` keeps whatever
  // ran before.
  if (flags & kMitDllSearchOrder) {
    if (!system->SetDefaultDllDirectories(kSearchSystem32AndUserDirs)) {
      PLOG(ERROR) << "SetDefaultDllDirectories";
      return false;
    }
    done |= kMitDllSearchOrder;
  }
  if (flags & kMitHeapTerminate) {
    if (!system->EnableHeapTerminationOnCorruption()) {
      PLOG(ERROR) << "HeapSetInformation";
      return false;
    }
    done |= kMitHeapTerminate;
  }
  if (flags & kMitHardenTokenLabel) {
    if (!system->HardenOwnTokenLabel()) {
      PLOG(ERROR) << "hardening the token label";
      return false;
    }
    done |= kMitHardenTokenLabel;
  }
  // Only kMitForceRelocate triggers the ASLR policy; bottom-up or high-entropy alone make no call.
  if (flags & kMitForceRelocate) {
    // The policy replaces what was set before, so it carries every ASLR bit asked for so far.
    const MitigationFlags all = applied | flags;
    // Bit 2 is forced relocation, 1 bottom-up, 4 high entropy and 8 required relocations. Example:
    // with bottom-up and high entropy already applied and force-relocate new, the value is 2|1|4 =
    // 7.
    DWORD value = 2;
    if (all & kMitBottomUpAslr) value |= 1;
    if (all & kMitHighEntropyAslr) value |= 4;
    if (all & kMitRequireRelocs) value |= 8;
    SetPolicyOrDie(ProcessASLRPolicy, value);
    done |= all & kAslrBits;
  }
  static constexpr struct {
    MitigationFlags flag;
    PROCESS_MITIGATION_POLICY policy;
    DWORD value;
  } kSimplePolicies[] = {
      {kMitStrictHandles, ProcessStrictHandleCheckPolicy, 3},
      {kMitWin32kDisable, ProcessSystemCallDisablePolicy, 1},
      {kMitExtensionPointDisable, ProcessExtensionPointDisablePolicy, 1},
      {kMitDynamicCodeDisable, ProcessDynamicCodePolicy, 1},
      {kMitFontDisable, ProcessFontDisablePolicy, 1},
  };
  // Each of these is set whenever its flag is in `flags`, even if it was applied before.
  for (const auto& simple : kSimplePolicies) {
    if (!(flags & simple.flag)) continue;
    SetPolicyOrDie(simple.policy, simple.value);
    done |= simple.flag;
  }
  // The steps below need 10586 (kWin10Th2); returning here leaves their flags out of `done`, so
  // they do not count as applied.
  if (version < Version::kWin10Th2) return true;

  if (flags & kMitSignedImagesOnly) {
    SetPolicyOrDie(ProcessSignaturePolicy, 1);
    done |= kMitSignedImagesOnly;
  }
  if (flags & kImageLoadBits) {
    DWORD value = 0;
    if (flags & kMitNoRemoteImages) value |= 1;
    if (flags & kMitNoLowLabelImages) value |= 2;
    // The first Windows 10 update that has the policy does not know the third bit yet.
    if ((flags & kMitPreferSystem32) && version != Version::kWin10Th2) value |= 4;
    SetPolicyOrDie(ProcessImageLoadPolicy, value);
    // Every image-load flag asked for is recorded, including kMitPreferSystem32 on 10586 where its
    // bit was not sent.
    done |= flags & kImageLoadBits;
  }
  // The opt-out is skipped, and not counted, on 10586 itself; older versions already returned
  // above.
  if (version == Version::kWin10Th2 || !(flags & kMitDynamicCodeOptOut)) return true;
  // Because this runs after the simple-policy loop, when both dynamic-code flags are given this
  // value 3 is the later of the two calls for the same policy.
  SetPolicyOrDie(ProcessDynamicCodePolicy, 3);
  done |= kMitDynamicCodeOptOut;
  return true;
}

}  // namespace

bool ApplyToCurrentProcess(MitigationFlags applied, MitigationFlags flags, MitigationFlags* now_applied) {
  // `done` starts with the already applied bits plus the bits with nothing to apply. When `flags`
  // adds nothing to `applied`, no step runs and the result is true.
  MitigationFlags done = applied | (flags & kNoEffectBits);
  const bool ok = (applied | flags) == applied || ApplySteps(applied, flags, done);
  // Written on failure too, so the caller learns which steps ran before the failing one.
  if (now_applied) *now_applied = done;
  return ok;
}

bool ApplyToCurrentThread(MitigationFlags flags) {
  if (flags == 0) return true;
  // Any other bit, alone or mixed with kMitDynamicCodeThisThread, is refused without a call.
  if (flags != kMitDynamicCodeThisThread) return false;
  // Before 14393 (kWin10Rs1) the call is skipped and still reported as success.
  if (base::win::GetVersion() < Version::kWin10Rs1) return true;
  if (!System()->SetThreadDynamicCodePolicy(1)) {
    PLOG(ERROR) << "SetThreadInformation";
    return false;
  }
  return true;
}

// Changes only the first ACE of type SYSTEM_MANDATORY_LABEL_ACE_TYPE, in place through the pointer
// that GetAce returns. An ACL with no label, or a GetAce failure, gives false.
bool AddNoUpPolicyToLabel(ACL* sacl) {
  for (DWORD i = 0; i < sacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!::GetAce(sacl, i, reinterpret_cast<void**>(&header))) return false;
    if (header->AceType != SYSTEM_MANDATORY_LABEL_ACE_TYPE) continue;
    reinterpret_cast<SYSTEM_MANDATORY_LABEL_ACE*>(header)->Mask |=
        SYSTEM_MANDATORY_LABEL_NO_READ_UP | SYSTEM_MANDATORY_LABEL_NO_EXECUTE_UP;
    return true;
  }
  return false;
}

MitigationSystem* RealMitigationSystem() {
  // Created on first use and never deleted, so the pointer stays valid for the life of the
  // process.
  static RealSystem* const system = new RealSystem();
  return system;
}

ScopedMitigationSystemForTesting::ScopedMitigationSystemForTesting(MitigationSystem* system)
    : previous_(g_system_for_testing) {
  g_system_for_testing = system;
  // Clearing the flag under its lock makes the next ToCreationPolicy read the mask from the new
  // system.
  base::win::ScopedSRWLockExclusive lock(&g_mask_lock);
  g_mask_read = false;
}

// Restores the previous system and clears the mask again, so a mask read through the test system
// is not reused afterward.
ScopedMitigationSystemForTesting::~ScopedMitigationSystemForTesting() {
  g_system_for_testing = previous_;
  base::win::ScopedSRWLockExclusive lock(&g_mask_lock);
  g_mask_read = false;
}

}  // namespace sandbox
