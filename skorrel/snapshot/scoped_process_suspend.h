#ifndef SKORREL_SNAPSHOT_SCOPED_PROCESS_SUSPEND_H_
#define SKORREL_SNAPSHOT_SCOPED_PROCESS_SUSPEND_H_

#include <windows.h>

namespace skorrel {

// Suspends every thread of a process for the life of this object.
class ScopedProcessSuspend {
 public:
  // `process` needs suspend/resume access and must outlive this object.
  explicit ScopedProcessSuspend(HANDLE process);
  ScopedProcessSuspend(const ScopedProcessSuspend&) = delete;
  ScopedProcessSuspend& operator=(const ScopedProcessSuspend&) = delete;
  ~ScopedProcessSuspend();

  // The process is known to be ending, so a resume that finds it terminating is expected.
  void TolerateTermination() { tolerate_termination_ = true; }

  bool suspended() const { return process_ != nullptr; }

 private:
  HANDLE process_ = nullptr;  // null when the suspension failed
  bool tolerate_termination_ = false;
};

}  // namespace skorrel

#endif  // SKORREL_SNAPSHOT_SCOPED_PROCESS_SUSPEND_H_
