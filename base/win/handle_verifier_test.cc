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
// test hooks it the same way, through this program's import table.
extern "C" decltype(&::CloseHandle) __imp_CloseHandle;
decltype(&::CloseHandle) g_system_close = nullptr;
std::atomic<int> g_reported_closes{0};

BOOL WINAPI ReportingCloseHandle(HANDLE handle) {
  ++g_reported_closes;
  GetHandleVerifierInstance()->OnHandleBeingClosed(handle, HandleVerifierOperation::kClosedByHook);
  return g_system_close(handle);
}

TEST(HandleVerifierTest, ItsOwnCloseOfATrackedHandleIsNoViolationForACloseHook) {
  HandleVerifier* verifier = GetHandleVerifierInstance();
  int owner = 0;
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  verifier->StartTracking(event, &owner, nullptr, nullptr);
  g_system_close = __imp_CloseHandle;
  __imp_CloseHandle = &ReportingCloseHandle;
  // Would end the process if the verifier did not know the close is its own.
  const bool closed = verifier->CloseHandle(event);
  __imp_CloseHandle = g_system_close;
  EXPECT_TRUE(closed);
  EXPECT_EQ(g_reported_closes.load(), 1) << "the hook saw the close";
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
  { ScopedHandle owner(event); }
  EXPECT_EQ(::WaitForSingleObject(event, 0), WAIT_FAILED);
}

}  // namespace
}  // namespace base::win
