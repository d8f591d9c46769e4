#include "sandbox/win/src/sandbox.h"

#include <cstdlib>

#include "base/logging.h"
#include "sandbox/win/src/ipc_client.h"
#include "sandbox/win/src/process_mitigations.h"
#include "sandbox/win/src/target_services.h"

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

uint32_t CurrentTargetState() { return g_target ? g_target->state_.state : 0; }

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

SandboxResult SandboxTarget::Start() {
  if (state_.state <= 0) state_.state = 1;
  return SBOX_ALL_OK;
}

std::optional<std::span<const uint8_t>> SandboxTarget::BrokerPayload() {
  CHECK_GE(state_.state, 1u) << "BrokerPayload before Start";
  if (!g_shared_delegate_bytes || !MapSharedMemory()) return std::nullopt;
  return std::span<const uint8_t>(static_cast<const uint8_t*>(g_mapped_delegate_base), g_shared_delegate_bytes);
}

void SandboxTarget::DropPrivileges() {
  const uint32_t exit_code = LowerToken(SharedLoweringInputs(), RealTargetLoweringSystem(), &state_);
  if (exit_code) ::TerminateProcess(::GetCurrentProcess(), exit_code);
}

TargetState* SandboxTarget::StateRecord() { return &state_; }

}  // namespace sandbox
