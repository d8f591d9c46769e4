#include "ostrel/app/exit_code_watcher.h"

#include <cstdint>
#include <system_error>

#include "base/logging.h"
#include "base/metrics/histogram.h"
#include "base/win/thread_name.h"

namespace ostrel {

namespace {

constexpr char kBrowserExitCodesHistogram[] = "Stability.BrowserExitCodes";

// GetCurrentProcess, GetCurrentThread and the other pseudo handles are small negative values.
bool IsPseudoHandle(HANDLE handle) {
  const intptr_t value = reinterpret_cast<intptr_t>(handle);
  return value < 0 && value >= -8;
}

}  // namespace

ExitCodeWatcher::ExitCodeWatcher() : stop_event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  if (!stop_event_.is_valid()) PLOG(ERROR) << "CreateEvent";
}

ExitCodeWatcher::~ExitCodeWatcher() {
  if (thread_.joinable()) thread_.join();
}

bool ExitCodeWatcher::Initialize(base::win::ScopedHandle process) {
  const HANDLE handle = process.get();
  if (!process.is_valid() || IsPseudoHandle(handle)) {
    // A pseudo handle is not ours to close.
    process.Take();
    return false;
  }
  // The handle value comes from the command line another process wrote: a refusal is bad input
  // from outside (ERROR_INVALID_HANDLE: not a process at all), logged at verbose level.
  if (::GetProcessId(handle) == 0) {
    VLOG(1) << "GetProcessId: " << ::GetLastError();
    return false;
  }
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(handle, &created, &exited, &kernel, &user)) {
    // The handle lacks the rights to query the process, and so to read its exit code.
    VLOG(1) << "GetProcessTimes: " << ::GetLastError();
    return false;
  }
  process_ = std::move(process);
  return true;
}

bool ExitCodeWatcher::StartWatching() {
  if (!process_.is_valid() || thread_.joinable()) return false;
  try {
    thread_ = std::thread([this] {
      base::win::SetCurrentThreadName(L"ExitCodeWatcherThread");
      WaitForExit();
    });
  } catch (const std::system_error& error) {
    LOG(ERROR) << "ExitCodeWatcherThread: " << error.what();
    return false;
  }
  return true;
}

void ExitCodeWatcher::StopWatching() {
  if (stop_event_.is_valid() && !::SetEvent(stop_event_.get())) PLOG(ERROR) << "SetEvent";
}

void ExitCodeWatcher::WaitForExit() {
  HANDLE handles[2] = {process_.get(), stop_event_.get()};
  const DWORD count = stop_event_.is_valid() ? 2 : 1;
  const DWORD result = ::WaitForMultipleObjects(count, handles, FALSE, INFINITE);
  if (result != WAIT_OBJECT_0) {
    if (result == WAIT_FAILED) PLOG(ERROR) << "WaitForMultipleObjects";
    return;
  }
  DWORD exit_code = STILL_ACTIVE;
  if (!::GetExitCodeProcess(process_.get(), &exit_code)) {
    PLOG(ERROR) << "GetExitCodeProcess";
    return;
  }
  exit_code_.store(exit_code);
  // A process that returned STILL_ACTIVE itself cannot be told from one still running.
  if (exit_code == STILL_ACTIVE) return;
  base::metrics::HistogramRegistry::Get()
      ->FindOrCreate({kBrowserExitCodesHistogram, base::metrics::HistogramKind::kSparse, 0, 0, 0,
                      base::metrics::kHistogramStabilityFlags})
      ->Add(static_cast<int32_t>(exit_code));
}

}  // namespace ostrel
