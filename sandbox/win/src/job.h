#ifndef SANDBOX_WIN_SRC_JOB_H_
#define SANDBOX_WIN_SRC_JOB_H_

// The job object a child runs in, with the limits of its job level.

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "base/win/scoped_handle.h"
#include "sandbox/win/src/sandbox_types.h"

namespace sandbox {

// What the job of a level is set to.
struct JobLimits {
  DWORD limit_flags = 0;
  DWORD active_process_limit = 0;
  SIZE_T process_memory_limit = 0;
  DWORD ui_restrictions = 0;
};

JobLimits JobLimitsFor(JobLevel level, uint32_t ui_exceptions, size_t memory_limit);

// The system calls on a job, so that the limits Wine accepts and forgets can be checked as they
// are passed. Each returns a system error (ERROR_SUCCESS on success).
class JobApi {
 public:
  virtual ~JobApi() = default;
  virtual DWORD Create(base::win::ScopedHandle* job) = 0;
  virtual DWORD SetExtendedLimits(HANDLE job, const JOBOBJECT_EXTENDED_LIMIT_INFORMATION& limits) = 0;
  virtual DWORD QueryExtendedLimits(HANDLE job, JOBOBJECT_EXTENDED_LIMIT_INFORMATION* limits) = 0;
  virtual DWORD SetUiRestrictions(HANDLE job, DWORD restrictions) = 0;
};

JobApi* SystemJobApi();

class Job {
 public:
  explicit Job(JobApi* api = SystemJobApi()) : api_(api) {}
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // Creates the job with the limits of `level`. ERROR_ALREADY_INITIALIZED when this object
  // already has a job; any other failure leaves no job behind.
  DWORD Init(JobLevel level, uint32_t ui_exceptions, size_t memory_limit);

  // Once the child is in the job, levels that limit active processes lower the limit to 0 so that
  // the child can start none. Other levels do nothing.
  DWORD SetActiveProcessLimitToZero();

  // Job messages go to `port` with `key`.
  DWORD AssociateCompletionPort(HANDLE port, ULONG_PTR key);

  HANDLE handle() const { return job_.get(); }
  base::win::ScopedHandle Take() { return std::move(job_); }

 private:
  JobApi* api_;
  JobLevel level_ = JobLevel::kUnprotected;
  JobLimits limits_;
  base::win::ScopedHandle job_;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_JOB_H_
