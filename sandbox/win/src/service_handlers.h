#ifndef SANDBOX_WIN_SRC_SERVICE_HANDLERS_H_
#define SANDBOX_WIN_SRC_SERVICE_HANDLERS_H_

// The broker's handlers of the calls a child makes: each checks the policy where it applies,
// acts with the broker's rights and hands the resulting handle to the child.

#include <string_view>

#include "sandbox/win/src/call_router.h"

namespace sandbox {

struct PolicyTable;
class FileSystemCalls;

// Tags 3 to 7, each registered only when the table has a program for it.
// No reparse point a child could have made is followed, and every object opened is checked by
// its final name against the same rule as the name that was sent.
class FilesystemHandler : public ServiceHandler {
 public:
  // `calls` null: the system's own.
  explicit FilesystemHandler(const PolicyTable* table, FileSystemCalls* calls = nullptr);
  bool RegisterHooks(HookPlan* plan, IpcTag tag) override;
  const PolicyTable* table() const { return table_; }
  FileSystemCalls* calls() const { return calls_; }

 private:
  const PolicyTable* table_;
  FileSystemCalls* calls_;
};

// Tags 8, 9 and 13; no policy.
class ProcessThreadHandler : public ServiceHandler {
 public:
  explicit ProcessThreadHandler(ThreadFailureReporter* reporter);
  // Its interceptions are the basic ones, added for every child.
  bool RegisterHooks(HookPlan* plan, IpcTag tag) override;
  ThreadFailureReporter* reporter() const { return reporter_; }

 private:
  ThreadFailureReporter* reporter_;
};

// Tag 14.
class SectionHandler : public ServiceHandler {
 public:
  explicit SectionHandler(const PolicyTable* table, FileSystemCalls* calls = nullptr);
  bool RegisterHooks(HookPlan* plan, IpcTag tag) override;
  const PolicyTable* table() const { return table_; }
  FileSystemCalls* calls() const { return calls_; }

 private:
  const PolicyTable* table_;
  FileSystemCalls* calls_;
};

// Tags 10 to 12: served by rules in the child only, so no call reaches a function here. Its
// interceptions fake the window system's start, which is only sound when the child's window
// system is disabled (startup mitigation bit 11).
class WindowSystemHandler : public ServiceHandler {
 public:
  explicit WindowSystemHandler(uint64_t startup_mitigations) : startup_mitigations_(startup_mitigations) {}
  bool RegisterHooks(HookPlan* plan, IpcTag tag) override;

 private:
  uint64_t startup_mitigations_;
};

// Whether `name` is one of the spellings of a pipe (\??\pipe\..., \Device\NamedPipe\...,
// \??\UNC\host\pipe\...), compared case-insensitively.
bool IsPipeName(std::wstring_view name);

// Whether the rename information in `buffer` is one the broker carries out (class 10, no root
// directory, a \??\ name of 8 to 0xFFFF bytes inside the buffer).
bool IsValidRenameInformation(const uint8_t* buffer, uint32_t size, uint32_t information_class);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_SERVICE_HANDLERS_H_
