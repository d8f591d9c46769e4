/*
 * Builds and configures the Windows job object that holds a child process. JobLimitsFor turns a
 * job level, UI exceptions and a memory limit into limit flags, a process count and UI
 * restrictions. Job::Init creates the job through a JobApi, applies the extended limits and then
 * the UI restrictions, and keeps the handle only when both succeed. SystemJob is the JobApi that
 * calls the system directly and logs each failure with its error code. After the child is in the
 * job, SetActiveProcessLimitToZero rereads the limits and drops the process cap to zero.
 */
#include "sandbox/win/src/job.h"

#include "base/logging.h"

namespace sandbox {

namespace {

using base::win::ScopedHandle;

// These pin the sizes of the structures passed with sizeof to the system, so a header with a
// different layout fails to build.
static_assert(sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION) == 144);
static_assert(sizeof(JOBOBJECT_BASIC_UI_RESTRICTIONS) == 4);

class SystemJob : public JobApi {
 public:
  DWORD Create(ScopedHandle* job) override {
    HANDLE handle = ::CreateJobObjectW(nullptr, nullptr);
    if (!handle) return Failed("CreateJobObjectW");
    job->Set(handle);
    return ERROR_SUCCESS;
  }
  DWORD SetExtendedLimits(HANDLE job, const JOBOBJECT_EXTENDED_LIMIT_INFORMATION& limits) override {
    // SetInformationJobObject takes a non-const pointer, so the const input is copied before it is
    // passed.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION copy = limits;
    if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &copy, sizeof(copy))) {
      return Failed("SetInformationJobObject(JobObjectExtendedLimitInformation)");
    }
    return ERROR_SUCCESS;
  }
  DWORD QueryExtendedLimits(HANDLE job, JOBOBJECT_EXTENDED_LIMIT_INFORMATION* limits) override {
    if (!::QueryInformationJobObject(job, JobObjectExtendedLimitInformation, limits, sizeof(*limits), nullptr)) {
      return Failed("QueryInformationJobObject(JobObjectExtendedLimitInformation)");
    }
    return ERROR_SUCCESS;
  }
  DWORD SetUiRestrictions(HANDLE job, DWORD restrictions) override {
    JOBOBJECT_BASIC_UI_RESTRICTIONS ui = {restrictions};
    if (!::SetInformationJobObject(job, JobObjectBasicUIRestrictions, &ui, sizeof(ui))) {
      return Failed("SetInformationJobObject(JobObjectBasicUIRestrictions)");
    }
    return ERROR_SUCCESS;
  }

 private:
  // The error is read before logging, so the logging call cannot overwrite the value being
  // returned.
  static DWORD Failed(const char* call) {
    const DWORD error = ::GetLastError();
    LOG(ERROR) << call << ": " << error;
    return error;
  }
};

// Only these two levels set JOB_OBJECT_LIMIT_ACTIVE_PROCESS in JobLimitsFor, so only they have a
// cap to lower.
bool LimitsActiveProcesses(JobLevel level) { return level == JobLevel::kLockdown || level == JobLevel::kLimitedUser; }

}  // namespace

JobApi* SystemJobApi() {
  // Created on first call and never deleted, so the pointer stays valid for every
  // default-constructed Job.
  static SystemJob* api = new SystemJob();
  return api;
}

JobLimits JobLimitsFor(JobLevel level, uint32_t ui_exceptions, size_t memory_limit) {
  JobLimits limits;
  // For example, kLockdown with ui_exceptions of JOB_OBJECT_UILIMIT_HANDLES and memory_limit 0
  // yields a process limit of 1, flags ACTIVE_PROCESS, DIE_ON_UNHANDLED_EXCEPTION and
  // KILL_ON_JOB_CLOSE, and the lockdown UI set without HANDLES.
  switch (level) {
    case JobLevel::kLockdown:
      limits.active_process_limit = 1;
      limits.limit_flags = JOB_OBJECT_LIMIT_ACTIVE_PROCESS | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
      limits.ui_restrictions = JOB_OBJECT_UILIMIT_HANDLES | JOB_OBJECT_UILIMIT_READCLIPBOARD |
                               JOB_OBJECT_UILIMIT_WRITECLIPBOARD | JOB_OBJECT_UILIMIT_SYSTEMPARAMETERS |
                               JOB_OBJECT_UILIMIT_DISPLAYSETTINGS | JOB_OBJECT_UILIMIT_GLOBALATOMS |
                               JOB_OBJECT_UILIMIT_DESKTOP | JOB_OBJECT_UILIMIT_EXITWINDOWS;
      break;
    case JobLevel::kLimitedUser:
      limits.active_process_limit = 1;
      limits.limit_flags = JOB_OBJECT_LIMIT_ACTIVE_PROCESS;
      limits.ui_restrictions = JOB_OBJECT_UILIMIT_SYSTEMPARAMETERS | JOB_OBJECT_UILIMIT_DISPLAYSETTINGS |
                               JOB_OBJECT_UILIMIT_DESKTOP | JOB_OBJECT_UILIMIT_EXITWINDOWS;
      break;
    case JobLevel::kInteractive:
      limits.ui_restrictions =
          JOB_OBJECT_UILIMIT_SYSTEMPARAMETERS | JOB_OBJECT_UILIMIT_DESKTOP | JOB_OBJECT_UILIMIT_EXITWINDOWS;
      break;
    case JobLevel::kUnprotected: break;
    default: NOTREACHED() << "job level " << static_cast<uint32_t>(level);
  }
  // A zero memory_limit means no per-process memory limit; the flag is set only when a size is
  // given.
  if (memory_limit) {
    limits.limit_flags |= JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    limits.process_memory_limit = memory_limit;
  }
  // Every level, kUnprotected included, gets kill-on-close, so closing the last job handle ends
  // the processes in it.
  limits.limit_flags |= JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  // Exceptions can only clear bits; a bit the level never set stays clear.
  limits.ui_restrictions &= ~ui_exceptions;
  return limits;
}

DWORD Job::Init(JobLevel level, uint32_t ui_exceptions, size_t memory_limit) {
  if (job_.is_valid()) return ERROR_ALREADY_INITIALIZED;
  // The new job stays in this local until every step succeeds; on an early return the local handle
  // closes it and job_ stays empty.
  ScopedHandle job;
  DWORD error = api_->Create(&job);
  if (error != ERROR_SUCCESS) return error;
  const JobLimits limits = JobLimitsFor(level, ui_exceptions, memory_limit);
  // Zeroed so that fields JobLimits does not cover are passed as zero.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION extended = {};
  extended.BasicLimitInformation.LimitFlags = limits.limit_flags;
  extended.BasicLimitInformation.ActiveProcessLimit = limits.active_process_limit;
  extended.ProcessMemoryLimit = limits.process_memory_limit;
  error = api_->SetExtendedLimits(job.get(), extended);
  if (error != ERROR_SUCCESS) return error;
  error = api_->SetUiRestrictions(job.get(), limits.ui_restrictions);
  if (error != ERROR_SUCCESS) return error;
  // SetActiveProcessLimitToZero uses these to decide whether to act and what to write back.
  level_ = level;
  limits_ = limits;
  job_ = std::move(job);
  return ERROR_SUCCESS;
}

DWORD Job::SetActiveProcessLimitToZero() {
  CHECK(job_.is_valid());
  if (!LimitsActiveProcesses(level_)) return ERROR_SUCCESS;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION extended = {};
  DWORD error = api_->QueryExtendedLimits(job_.get(), &extended);
  if (error != ERROR_SUCCESS) return error;
  // Write back what was set as well as what was read: a system that reads limits back as zeros
  // (as Wine does) would otherwise lose kill-on-close and the memory limit here.
  extended.BasicLimitInformation.LimitFlags |= limits_.limit_flags | JOB_OBJECT_LIMIT_ACTIVE_PROCESS;
  // The stored memory limit is restored only when the query returned none, so a nonzero value read
  // back is kept.
  if (limits_.process_memory_limit && !extended.ProcessMemoryLimit) {
    extended.ProcessMemoryLimit = limits_.process_memory_limit;
  }
  extended.BasicLimitInformation.ActiveProcessLimit = 0;
  return api_->SetExtendedLimits(job_.get(), extended);
}

DWORD Job::AssociateCompletionPort(HANDLE port, ULONG_PTR key) {
  CHECK(job_.is_valid());
  JOBOBJECT_ASSOCIATE_COMPLETION_PORT association = {};
  // The key goes in the pointer-sized CompletionKey field and comes back with each job message
  // posted to the port.
  association.CompletionKey = reinterpret_cast<void*>(key);
  association.CompletionPort = port;
  // Unlike the other job calls, this one goes straight to the system rather than through api_.
  if (!::SetInformationJobObject(job_.get(), JobObjectAssociateCompletionPortInformation, &association,
                                 sizeof(association))) {
    const DWORD error = ::GetLastError();
    LOG(ERROR) << "SetInformationJobObject(JobObjectAssociateCompletionPortInformation): " << error;
    return error;
  }
  return ERROR_SUCCESS;
}

}  // namespace sandbox
