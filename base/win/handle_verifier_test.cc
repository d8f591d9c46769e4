#include "base/win/handle_verifier.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/win/scoped_handle.h"
#include "testing/test_process.h"

namespace base::win {
namespace {

// Violations end the process; they are exercised through the launcher's export by the launch
// tests. These are the paths that must not end it.

TEST(HandleVerifierTest, OneVerifierPerProcessOwnedByThisModule) {
  std::vector<HandleVerifier*> seen(4);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = GetHandleVerifierInstance(); });
  for (auto& thread : threads) thread.join();
  for (HandleVerifier* verifier : seen) EXPECT_EQ(verifier, seen[0]);
  EXPECT_EQ(GetHandleVerifierInstance(), seen[0]);
  // This test program exports no verifier, so the one here is its own.
  EXPECT_EQ(seen[0]->GetModule(), ::GetModuleHandleW(nullptr));
}

TEST(HandleVerifierTest, TrackedHandleClosedThroughTheVerifier) {
  HandleVerifier* verifier = GetHandleVerifierInstance();
  int owner = 0;
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  verifier->StartTracking(event, &owner, nullptr, nullptr);
  verifier->StopTracking(event, &owner, nullptr, nullptr);
  EXPECT_TRUE(verifier->CloseHandle(event));
  EXPECT_EQ(::WaitForSingleObject(event, 0), WAIT_FAILED) << "the handle is really closed";

  // Once stopped, the same value may be tracked again (the system reuses handle values).
  HANDLE second = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  verifier->StartTracking(second, &owner, nullptr, nullptr);
  verifier->StopTracking(second, &owner, nullptr, nullptr);
  verifier->StartTracking(second, &owner, nullptr, nullptr);
  verifier->StopTracking(second, &owner, nullptr, nullptr);
  // An untracked handle reported as closed elsewhere is no violation.
  verifier->OnHandleBeingClosed(second, HandleVerifierOperation::kClosedByHook);
  ::CloseHandle(second);
}

// Other modules hook the system's close and report each close through OnHandleBeingClosed. The
// test hooks it the same way, through this program's import table, while an instance lives.
extern "C" decltype(&::CloseHandle) __imp_CloseHandle;

class ScopedReportingCloseHook {
 public:
  ScopedReportingCloseHook() : system_close_(__imp_CloseHandle) {
    system_close = system_close_;
    reported_closes = 0;
    __imp_CloseHandle = &ReportingCloseHandle;
  }
  ~ScopedReportingCloseHook() { __imp_CloseHandle = system_close_; }
  ScopedReportingCloseHook(const ScopedReportingCloseHook&) = delete;
  ScopedReportingCloseHook& operator=(const ScopedReportingCloseHook&) = delete;

  static inline std::atomic<int> reported_closes{0};
  static inline std::atomic<bool> lock_held_during_close{false};

 private:
  static BOOL WINAPI ReportingCloseHandle(HANDLE handle) {
    ++reported_closes;
    lock_held_during_close = HandleVerifierLockIsHeldForTesting();
    GetHandleVerifierInstance()->OnHandleBeingClosed(handle, HandleVerifierOperation::kClosedByHook);
    return system_close(handle);
  }
  static inline decltype(&::CloseHandle) system_close = nullptr;

  decltype(&::CloseHandle) system_close_;
};

// A close through the verifier of a handle it still tracks would end the process if the verifier
// did not know the close is its own.
TEST(HandleVerifierTest, ItsOwnCloseOfATrackedHandleIsNoViolationForACloseHook) {
  HandleVerifier* verifier = GetHandleVerifierInstance();
  int owner = 0;
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  verifier->StartTracking(event, &owner, nullptr, nullptr);
  {
    ScopedReportingCloseHook hook;
    EXPECT_TRUE(verifier->CloseHandle(event));
    EXPECT_EQ(hook.reported_closes.load(), 1) << "the hook saw the close";
    // Every operation of the verifier runs under its lock, the close included.
    EXPECT_TRUE(hook.lock_held_during_close.load());
  }
  EXPECT_FALSE(HandleVerifierLockIsHeldForTesting());
  verifier->StopTracking(event, &owner, nullptr, nullptr);
}

TEST(HandleVerifierTest, DisabledVerifierIgnoresWhatWouldBeViolations) {
  HandleVerifier* verifier = GetHandleVerifierInstance();
  verifier->Disable();
  int owner = 0, other = 0;
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  verifier->StartTracking(event, &owner, nullptr, nullptr);
  verifier->StartTracking(event, &owner, nullptr, nullptr);
  verifier->StopTracking(event, &other, nullptr, nullptr);
  verifier->OnHandleBeingClosed(event, HandleVerifierOperation::kClosedByHook);
  verifier->StopTracking(reinterpret_cast<HANDLE>(0x7654), &owner, nullptr, nullptr);
  EXPECT_TRUE(verifier->CloseHandle(event));
}

TEST(ScopedHandleTest, ClosesThroughTheVerifier) {
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Tracked while the owner closes it: a close that bypassed the verifier would be reported by
  // the hook as a stray close and end the process.
  int tracker = 0;
  GetHandleVerifierInstance()->StartTracking(event, &tracker, nullptr, nullptr);
  {
    ScopedReportingCloseHook hook;
    { ScopedHandle owner(event); }
    EXPECT_EQ(hook.reported_closes.load(), 1);
  }
  GetHandleVerifierInstance()->StopTracking(event, &tracker, nullptr, nullptr);
  EXPECT_EQ(::WaitForSingleObject(event, 0), WAIT_FAILED);
}

}  // namespace
}  // namespace base::win
