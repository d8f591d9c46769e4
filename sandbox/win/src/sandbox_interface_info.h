#ifndef SANDBOX_WIN_SRC_SANDBOX_INTERFACE_INFO_H_
#define SANDBOX_WIN_SRC_SANDBOX_INTERFACE_INFO_H_

#include <cstddef>

namespace sandbox {

class SandboxBroker;
class SandboxTarget;

// Handed to the main library by address. Exactly one of the two is set: the broker in every
// process that is not a sandboxed child, the target in a sandboxed child.
struct SandboxInterfaceInfo {
  SandboxBroker* broker = nullptr;
  SandboxTarget* target = nullptr;
};
static_assert(sizeof(SandboxInterfaceInfo) == 16);
static_assert(offsetof(SandboxInterfaceInfo, broker) == 0);
static_assert(offsetof(SandboxInterfaceInfo, target) == 8);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_SANDBOX_INTERFACE_INFO_H_
