/*
 * Suspends a process in the constructor and resumes it in the destructor, using functions looked
 * up through GetSystemFunctions. Only a successful suspend stores the handle, so the destructor
 * resumes only a process this object suspended.
 */
#include "skorrel/snapshot/scoped_process_suspend.h"

#include "absl/strings/str_format.h"
#include "base/logging.h"
#include "skorrel/snapshot/system_functions.h"

namespace skorrel {

using internal::GetSystemFunctions;
using internal::NtStatus;
using internal::NtSuccess;

ScopedProcessSuspend::ScopedProcessSuspend(HANDLE process) {
  const auto suspend = GetSystemFunctions().NtSuspendProcess;
  // When GetSystemFunctions supplies no NtSuspendProcess, the fixed status marked not implemented
  // is used in place of a call.
  const NtStatus status = suspend ? suspend(process) : static_cast<NtStatus>(0xC0000002);  // not implemented
  if (NtSuccess(status)) {
    process_ = process;
  } else {
    LOG(ERROR) << "NtSuspendProcess: " << absl::StrFormat("NTSTATUS 0x%08x", static_cast<uint32_t>(status));
  }
}

ScopedProcessSuspend::~ScopedProcessSuspend() {
  if (!process_) return;
  const auto resume = GetSystemFunctions().NtResumeProcess;
  const NtStatus status = resume ? resume(process_) : static_cast<NtStatus>(0xC0000002);
  // A terminating-process status stays silent only after TolerateTermination; any other
  // unsuccessful status is logged.
  if (!NtSuccess(status) && !(status == internal::kStatusProcessIsTerminating && tolerate_termination_)) {
    LOG(ERROR) << "NtResumeProcess: " << absl::StrFormat("NTSTATUS 0x%08x", static_cast<uint32_t>(status));
  }
}

}  // namespace skorrel
