#ifndef SANDBOX_WIN_SRC_CHILD_PREPARATION_H_
#define SANDBOX_WIN_SRC_CHILD_PREPARATION_H_

#include <windows.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "sandbox/win/src/sandbox_types.h"

namespace sandbox {

class CallRouter;
class FileSystemCalls;
class ChildProcess;
class SandboxPolicy;
class ThreadFailureReporter;
struct PolicyTable;

// Two constants of the executable's data. A child whose copies differ runs another build, or the
// same build laid out differently: nothing is written into it.
extern volatile uint32_t g_build_marker_a;
extern volatile uint32_t g_build_marker_b;

// Maps a section for the child's channels, its copy of the rules and the policy's payload, hands
// it to the child and serves the channels. `rules` and `delegate_data` may be null.
SandboxResult OpenChannel(ChildProcess* child, CallRouter* router, const PolicyTable* rules,
                          const std::vector<uint8_t>* delegate_data, size_t channel_area_size, DWORD* win32_error);

// Prepares the suspended `child` for `policy` (interceptions, system entry points, handle
// closing, channel, values for token lowering); on success the policy takes the child.
// `file_system` (null: the system's own) carries the file calls made for the child.
SandboxResult ApplyPolicyToChild(SandboxPolicy* policy, std::unique_ptr<ChildProcess>* child,
                                 ThreadFailureReporter* reporter, DWORD* win32_error,
                                 FileSystemCalls* file_system = nullptr);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_CHILD_PREPARATION_H_
