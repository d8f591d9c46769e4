#include "base/win/handle_verifier.h"

#include <atomic>
#include <cstring>
#include <unordered_map>

#include "base/logging.h"
#include "base/win/get_proc_address.h"
#include "base/win/scoped_generic.h"

namespace base::win {
namespace {

constexpr int kMaxStackFrames = 250;

struct StackTrace {
  void* frames[kMaxStackFrames];
  uint32_t count = 0;

  void Capture() {
    // Skips this function's own frame.
    count = ::RtlCaptureStackBackTrace(1, kMaxStackFrames, frames, nullptr);
  }
};

struct TrackedHandle {
  const void* owner;
  const void* pc1;
  const void* pc2;
  DWORD thread_id;
  StackTrace stack;
};

// Set while this thread closes a handle through the verifier, so that a close hook reporting the
// same close does not count it as a stray one.
thread_local bool t_closing_through_verifier = false;

// Keeps both creation stacks and the operation in this frame, where a crash dump captures them,
// and ends the process.
[[noreturn]] __attribute__((noinline)) void ReportHandleViolation(const StackTrace& verifier_creation,
                                                                  const StackTrace* record_creation,
                                                                  HandleVerifierOperation operation, HANDLE handle) {
  StackTrace creation_copy = verifier_creation;
  StackTrace record_copy;
  if (record_creation) record_copy = *record_creation;
  volatile uint32_t operation_code = static_cast<uint32_t>(operation);
  asm volatile("" : : "r"(&creation_copy), "r"(&record_copy), "r"(&operation_code) : "memory");
  LOG(FATAL) << "Handle verifier violation, operation " << operation_code << ", handle 0x" << std::hex
             << reinterpret_cast<uintptr_t>(handle);
  __builtin_unreachable();
}

class ProcessHandleVerifier final : public HandleVerifier {
 public:
  ProcessHandleVerifier() {
    creation_stack_.Capture();
    handles_.max_load_factor(1.0f);
  }

  bool CloseHandle(HANDLE handle) override {
    BOOL closed;
    {
      // Under the lock, so that no other thread can start tracking a new handle with the same
      // value while this one is still being closed.
      ScopedSRWLockExclusive lock(&lock_);
      t_closing_through_verifier = true;
      closed = ::CloseHandle(handle);
      t_closing_through_verifier = false;
    }
    if (!closed) {
      PLOG(ERROR) << "CloseHandle";
      CHECK(false) << "closing a handle failed";
    }
    return true;
  }

  void StartTracking(HANDLE handle, const void* owner, const void* pc1, const void* pc2) override {
    if (!enabled_.load(std::memory_order_acquire)) return;
    TrackedHandle record{owner, pc1, pc2, ::GetCurrentThreadId(), {}};
    record.stack.Capture();
    ScopedSRWLockExclusive lock(&lock_);
    auto [it, inserted] = handles_.emplace(handle, record);
    if (!inserted) ReportHandleViolation(creation_stack_, &it->second.stack, HandleVerifierOperation::kAlreadyTracked, handle);
  }

  void StopTracking(HANDLE handle, const void* owner, const void* pc1, const void* pc2) override {
    if (!enabled_.load(std::memory_order_acquire)) return;
    ScopedSRWLockExclusive lock(&lock_);
    auto it = handles_.find(handle);
    if (it == handles_.end()) {
      ReportHandleViolation(creation_stack_, nullptr, HandleVerifierOperation::kNotTracked, handle);
    }
    if (it->second.owner != owner) {
      ReportHandleViolation(creation_stack_, &it->second.stack, HandleVerifierOperation::kOtherOwner, handle);
    }
    handles_.erase(it);
  }

  void Disable() override { enabled_.store(false, std::memory_order_release); }

  void OnHandleBeingClosed(HANDLE handle, HandleVerifierOperation operation) override {
    if (!enabled_.load(std::memory_order_acquire) || t_closing_through_verifier) return;
    ScopedSRWLockExclusive lock(&lock_);
    auto it = handles_.find(handle);
    if (it != handles_.end()) ReportHandleViolation(creation_stack_, &it->second.stack, operation, handle);
  }

  bool LockIsHeldForTesting() {
    if (!::TryAcquireSRWLockExclusive(&lock_)) return true;
    ::ReleaseSRWLockExclusive(&lock_);
    return false;
  }

  HMODULE GetModule() const override {
    HMODULE module = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<const wchar_t*>(&GetHandleVerifierInstance), &module);
    return module;
  }

 private:
  std::atomic<bool> enabled_{true};
  SRWLOCK lock_ = SRWLOCK_INIT;
  std::unordered_map<HANDLE, TrackedHandle> handles_;
  StackTrace creation_stack_;
};

std::atomic<HandleVerifier*> g_verifier{nullptr};
ProcessHandleVerifier* g_own_verifier = nullptr;  // Set when this module made the verifier.
SRWLOCK g_verifier_creation_lock = SRWLOCK_INIT;

HMODULE ModuleOf(const void* address) {
  HMODULE module = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       static_cast<const wchar_t*>(address), &module);
  return module;
}

}  // namespace

HandleVerifier* GetHandleVerifierInstance() {
  if (HandleVerifier* verifier = g_verifier.load(std::memory_order_acquire)) return verifier;
  ScopedSRWLockExclusive lock(&g_verifier_creation_lock);
  if (HandleVerifier* verifier = g_verifier.load(std::memory_order_acquire)) return verifier;

  HandleVerifier* verifier = nullptr;
  using GetHandleVerifierFunction = HandleVerifier* (*)();
  auto exported = GetProcAddressAs<GetHandleVerifierFunction>(::GetModuleHandleW(nullptr), "GetHandleVerifier");
  // The executable's export is this module's own accessor when this code is the executable; a
  // copy of this code in a library must share the executable's records instead of keeping its own.
  if (exported && ModuleOf(reinterpret_cast<const void*>(exported)) !=
                      ModuleOf(reinterpret_cast<const void*>(&GetHandleVerifierInstance))) {
    verifier = exported();
  }
  if (!verifier) {
    g_own_verifier = new ProcessHandleVerifier();  // Lives until the process ends.
    verifier = g_own_verifier;
  }
  g_verifier.store(verifier, std::memory_order_release);
  return verifier;
}

bool HandleVerifierLockIsHeldForTesting() {
  GetHandleVerifierInstance();
  return g_own_verifier && g_own_verifier->LockIsHeldForTesting();
}

}  // namespace base::win
