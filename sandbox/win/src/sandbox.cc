#include "sandbox/win/src/sandbox.h"

#include <cstdlib>

#include "base/logging.h"
#include "sandbox/win/src/interceptors.h"
#include "sandbox/win/src/ipc_client.h"
#include "sandbox/win/src/process_mitigations.h"
#include "sandbox/win/src/target_services.h"

namespace sandbox {

HANDLE g_shared_channel_section = nullptr;

namespace {
SandboxTarget* g_target = nullptr;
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

SandboxTarget* SandboxTarget::GetInstance() {
  if (!g_target) g_target = new SandboxTarget();
  return g_target;
}

SandboxResult SandboxTarget::Start() {
  if (state_.state <= 0) state_.state = 1;
  // A test setting for systems that let a restricted token open any file (Wine): the file
  // interceptors then treat their direct try as refused, so the broker's policy decides. It can
  // only send more calls to the broker, which checks each against the policy.
  wchar_t value[2] = {};
  if (::GetEnvironmentVariableW(L"OSTREL_STANDIN_REFUSE_DIRECT", value, 2) == 1 && value[0] == L'1') {
    g_shared_test_file_first_try_refused = 1;
  }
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
