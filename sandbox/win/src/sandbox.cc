#include "sandbox/win/src/sandbox.h"

#include <cstdlib>

#include "sandbox/win/src/process_mitigations.h"

namespace sandbox {

HANDLE g_shared_channel_section = nullptr;

namespace {
SandboxBroker* g_broker = nullptr;
SandboxTarget* g_target = nullptr;

void DestroyBroker() {
  delete g_broker;
  g_broker = nullptr;
}
}  // namespace

bool IsSandboxedProcess() { return g_shared_channel_section != nullptr; }

uint32_t TargetState() { return g_target ? g_target->state_ : 0; }

void FillSandboxInterface(SandboxInterfaceInfo* info, MitigationFlags starting_mitigations) {
  if (!IsSandboxedProcess()) {
    SandboxBroker* broker = SandboxBroker::GetInstance();
    info->broker = broker;
    broker->NoteAppliedMitigations(starting_mitigations);
    broker->TightenOwnMitigations(kBrokerOwnMitigations);
    return;
  }
  info->broker = nullptr;
  info->target = SandboxTarget::GetInstance();
}

// Created on the main thread before any other thread can reach the sandbox, so no lock.
SandboxBroker* SandboxBroker::GetInstance() {
  if (!g_broker) {
    g_broker = new SandboxBroker();
    std::atexit(&DestroyBroker);
  }
  return g_broker;
}

SandboxBroker::~SandboxBroker() = default;

void SandboxBroker::NoteAppliedMitigations(MitigationFlags flags) {
  applied_mitigations_.store(flags, std::memory_order_release);
}

bool SandboxBroker::TightenOwnMitigations(MitigationFlags flags) {
  if (flags & ~kDelayedMitigationMask) return false;
  MitigationFlags now_applied = 0;
  const bool ok = ApplyToCurrentProcess(applied_mitigations(), flags, &now_applied);
  applied_mitigations_.fetch_or(now_applied, std::memory_order_acq_rel);
  return ok;
}

SandboxTarget* SandboxTarget::GetInstance() {
  if (!g_target) g_target = new SandboxTarget();
  return g_target;
}

}  // namespace sandbox
