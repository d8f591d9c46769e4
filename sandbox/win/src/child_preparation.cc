/*
 * Prepares a suspended child process for a sandbox policy by writing values into its memory at
 * this program's own addresses. ApplyPolicyToChild checks that the child runs the same build,
 * optionally clears its app-compat data, builds the policy's call router and installs the
 * interceptions the rules need, then copies the system entry table and handle-closing settings. It
 * then calls OpenChannel, which shares one section holding the IPC channels, a copy of the rules
 * and the delegate payload, and finally writes the delayed integrity level and mitigation flags.
 * Only when every step succeeds does the policy take ownership of the child.
 */
#include "sandbox/win/src/child_preparation.h"

#include <winternl.h>

#include <cstring>

#include "base/logging.h"
#include "base/win/scoped_handle.h"
#include "sandbox/win/src/call_router.h"
#include "sandbox/win/src/child_process.h"
#include "sandbox/win/src/handle_scrubber.h"
#include "sandbox/win/src/interception.h"
#include "sandbox/win/src/ipc_client.h"
#include "sandbox/win/src/ipc_layout.h"
#include "sandbox/win/src/ipc_server.h"
#include "sandbox/win/src/nt_entry_table.h"
#include "sandbox/win/src/policy_table.h"
#include "sandbox/win/src/sandbox.h"
#include "sandbox/win/src/sandbox_policy_base.h"
#include "sandbox/win/src/target_services.h"

namespace sandbox {

// Compared against the child's copies at the same addresses; volatile keeps each value in storage,
// so the check reads real memory rather than a folded constant.
volatile uint32_t g_build_marker_a = 0x48524157;  // "WARH"
volatile uint32_t g_build_marker_b = 0x15D0C0DE;

namespace {

constexpr size_t kAppCompatDataOffset = 0x2D8;
constexpr MitigationFlags kStartupBitsForDelayedSet = 0x240;

// Each marker is read from the child at the address it has in this process. A failed read, a read
// of fewer than four bytes and a differing value each return a distinct error, so the caller can
// tell them apart.
SandboxResult CheckBuildMarkers(HANDLE child) {
  const volatile uint32_t* markers[] = {&g_build_marker_a, &g_build_marker_b};
  for (const volatile uint32_t* marker : markers) {
    uint32_t theirs = 0;
    SIZE_T read = 0;
    if (!::ReadProcessMemory(child, const_cast<uint32_t*>(marker), &theirs, sizeof(theirs), &read)) {
      return SBOX_ERROR_CANNOT_READ_BUILD_MARKERS;
    }
    if (read != sizeof(theirs)) return SBOX_ERROR_SHORT_READ_BUILD_MARKERS;
    if (theirs != *marker) return SBOX_ERROR_BUILD_MARKERS_MISMATCH;
  }
  return SBOX_ALL_OK;
}

// Finds the child's process environment block through NtQueryInformationProcess and writes eight
// zero bytes at kAppCompatDataOffset from its base. A negative NTSTATUS, a failed write and a
// partial write all give SBOX_ERROR_CANNOT_ZERO_APPSHIM.
SandboxResult ZeroAppCompatData(HANDLE child) {
  // The entry table has to be filled before its NtQueryInformationProcess pointer is called.
  FillNtEntryTable();
  PROCESS_BASIC_INFORMATION basic = {};
  static_assert(sizeof(basic) == 48);
  if (g_nt_entry_points.NtQueryInformationProcess(child, ProcessBasicInformation, &basic, sizeof(basic), nullptr) < 0) {
    return SBOX_ERROR_CANNOT_ZERO_APPSHIM;
  }
  const uint64_t zero = 0;
  SIZE_T written = 0;
  if (!::WriteProcessMemory(child, reinterpret_cast<uint8_t*>(basic.PebBaseAddress) + kAppCompatDataOffset, &zero,
                            sizeof(zero), &written) ||
      written != sizeof(zero)) {
    return SBOX_ERROR_CANNOT_ZERO_APPSHIM;
  }
  return SBOX_ALL_OK;
}

}  // namespace

SandboxResult OpenChannel(ChildProcess* child, CallRouter* router, const PolicyTable* rules,
                          const std::vector<uint8_t>* delegate_data, size_t channel_area_size, DWORD* win32_error) {
  // Without a process handle there is nothing to write to. The markers are checked here as well
  // because OpenChannel is callable on its own, not only from ApplyPolicyToChild.
  if (!child->process()) return SBOX_ERROR_UNEXPECTED_CALL;
  if (const SandboxResult markers = CheckBuildMarkers(child->process()); markers != SBOX_ALL_OK) {
    *win32_error = ::GetLastError();
    return markers;
  }

  const uint64_t rules_size = rules ? sizeof(PolicyTable) : 0;
  const uint64_t delegate_size = delegate_data ? delegate_data->size() : 0;
  // The section holds the channel area, then the rules copy, then the payload. With a 0x10000-byte
  // area, rules of S bytes and 100 payload bytes, the section is 0x10000 + S + 100 bytes, with the
  // rules at offset 0x10000 and the payload at 0x10000 + S.
  const uint64_t section_size = channel_area_size + rules_size + delegate_size;
  // CreateFileMappingW receives the size as a low DWORD with a zero high part, so a larger size
  // would be cut short; the CHECK stops the process instead.
  CHECK_LE(section_size, 0xFFFFFFFFull) << "channel section too large";
  base::win::ScopedHandle section(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_COMMIT, 0,
                                                       static_cast<DWORD>(section_size), nullptr));
  if (!section.is_valid()) {
    *win32_error = ::GetLastError();
    return SBOX_ERROR_CREATE_FILE_MAPPING;
  }
  // The whole section is mapped so that all three parts can be filled from this process.
  void* view = ::MapViewOfFile(section.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, static_cast<SIZE_T>(section_size));
  if (!view) {
    *win32_error = ::GetLastError();
    return SBOX_ERROR_MAP_VIEW_OF_SHARED_SECTION;
  }
  // From here the server owns the view and unmaps it.
  auto server = std::make_unique<IpcServer>(child->process(), child->process_id(), child->wait_pool(), router);

  uint8_t* bytes = static_cast<uint8_t*>(view);
  size_t used = channel_area_size;
  // The compiled table holds its programs as offsets from its own start, so the copy needs no
  // rebasing.
  if (rules) {
    std::memcpy(bytes + used, rules, sizeof(PolicyTable));
    used += sizeof(PolicyTable);
  }
  // A non-null but empty payload copies nothing and adds nothing to the size.
  if (delegate_data && !delegate_data->empty()) {
    std::memcpy(bytes + used, delegate_data->data(), delegate_data->size());
    used += delegate_data->size();
  }
  // Confirms the copies filled the section exactly as it was sized above.
  CHECK_EQ(used, section_size);

  const size_t ipc_bytes = channel_area_size;
  // The child learns each part's size through its own globals; a part that is absent here leaves
  // the matching global in the child unwritten.
  SandboxResult result = WriteValueToChild(child->process(), &g_shared_ipc_bytes, ipc_bytes);
  if (result == SBOX_ALL_OK && rules) {
    result = WriteValueToChild(child->process(), &g_shared_rules_bytes, static_cast<size_t>(rules_size));
  }
  if (result == SBOX_ALL_OK && delegate_data) {
    result = WriteValueToChild(child->process(), &g_shared_delegate_bytes, static_cast<size_t>(delegate_size));
  }
  if (result != SBOX_ALL_OK) {
    *win32_error = ::GetLastError();
    ::UnmapViewOfFile(view);
    return result;
  }

  if (!server->Start(view, channel_area_size, kIpcChannelSize)) return SBOX_ERROR_NO_SPACE;

  HANDLE child_section = nullptr;
  // The child gets its own handle to the section with query, read and write mapping rights, and
  // the handle is not inheritable.
  if (!::DuplicateHandle(::GetCurrentProcess(), section.get(), child->process(), &child_section,
                         SECTION_QUERY | SECTION_MAP_WRITE | SECTION_MAP_READ, FALSE, 0)) {
    *win32_error = ::GetLastError();
    // The started server is still handed to the child on this failure, so it stays with the
    // process.
    child->set_ipc_server(std::move(server));
    return SBOX_ERROR_DUPLICATE_SHARED_SECTION;
  }
  // The child holds the server and the section before the handle value is written, so both stay
  // alive whether or not the last write succeeds.
  child->set_ipc_server(std::move(server));
  child->set_section(std::move(section));
  result = WriteValueToChild(child->process(), &g_shared_channel_section, child_section);
  if (result != SBOX_ALL_OK) {
    *win32_error = ::GetLastError();
    return result;
  }
  // The thread is closed only after every value has been written into the child.
  child->CloseThread();
  return SBOX_ALL_OK;
}

SandboxResult ApplyPolicyToChild(SandboxPolicy* policy, std::unique_ptr<ChildProcess>* owned_child,
                                 ThreadFailureReporter* reporter, DWORD* win32_error, FileSystemCalls* file_system) {
  // A policy that already holds a child has been applied before.
  if (policy->child()) return SBOX_ERROR_UNEXPECTED_CALL;
  ChildProcess* child = owned_child->get();
  const PolicyConfig* config = policy->config();
  HANDLE process = child->process();
  if (!process) return SBOX_ERROR_UNEXPECTED_CALL;
  // Everything below writes at this program's own addresses: a child that is another build
  // would have its memory overwritten wherever those addresses fall in it.
  if (const SandboxResult markers = CheckBuildMarkers(process); markers != SBOX_ALL_OK) {
    *win32_error = ::GetLastError();
    return markers;
  }

  if (config->zero_appshim()) {
    if (const SandboxResult result = ZeroAppCompatData(process); result != SBOX_ALL_OK) return result;
  }

  // The router is built from the same table the loop below walks, and the policy owns it, so it
  // outlives this call and serves the channel.
  policy->set_router(
      std::make_unique<CallRouter>(config->policy_table(), reporter, config->StartupMitigations(), file_system));
  HookPlan plan(process);
  if (config->policy_table()) {
    // Each tag with a rule program asks the router for its interceptions; the first refusal stops
    // setup.
    for (uint32_t tag = 0; tag < kMaxIpcTag; ++tag) {
      if (!config->policy_table()->entry[tag]) continue;
      if (!policy->router()->RegisterService(&plan, static_cast<IpcTag>(tag))) {
        return SBOX_ERROR_SETUP_INTERCEPTION_SERVICE;
      }
    }
  }
  for (const std::wstring& module : config->unload_modules()) plan.AddUnload(module);
  // Basic interceptions are added after the rule-driven ones, and nothing reaches the child until
  // Install runs.
  if (!plan.AddBasicHooks(config->csrss_connected())) return SBOX_ERROR_SETUP_BASIC_INTERCEPTIONS;
  if (const SandboxResult result = plan.Install(); result != SBOX_ALL_OK) return result;

  // The child's interceptors call the system through this table before its imports are bound.
  FillNtEntryTable();
  if (WriteToChild(process, &g_nt_entry_points, sizeof(g_nt_entry_points)) != SBOX_ALL_OK) {
    return SBOX_ERROR_SETUP_NTDLL_IMPORTS;
  }
  // A zero first element of the settings means no handle closing is configured, and the child's
  // copy is left untouched.
  if (config->close_handles()[0]) {
    const CloseHandleSettings& scrub = config->close_handles();
    SIZE_T written = 0;
    // The raw settings are written to the child at the address of g_scrub_config; a short write
    // counts as failure.
    if (!::WriteProcessMemory(process, g_scrub_config, scrub.data(), scrub.size(), &written) ||
        written != scrub.size()) {
      return SBOX_ERROR_SETUP_HANDLE_CLOSER;
    }
  }

  // The channel opens only after the interceptions and entry points are in place.
  if (const SandboxResult result = OpenChannel(child, policy->router(), config->policy_table(),
                                               policy->delegate_data(), kIpcChannelAreaSize, win32_error);
      result != SBOX_ALL_OK) {
    return result;
  }

  if (const SandboxResult result = WriteValueToChild(process, &g_shared_delayed_integrity_level,
                                                     static_cast<uint32_t>(config->delayed_integrity_level()));
      result != SBOX_ALL_OK) {
    return result;
  }
  // Delayed flags outside kDelayedMitigationMask are refused before any mitigation value is
  // written.
  if (config->DelayedMitigations() & ~kDelayedMitigationMask) return SBOX_ERROR_BAD_PARAMS;
  // The delayed set also carries whichever startup bits fall inside kStartupBitsForDelayedSet;
  // startup flags with no bits in that mask add nothing.
  const MitigationFlags delayed = config->DelayedMitigations() | (config->StartupMitigations() & kStartupBitsForDelayedSet);
  if (const SandboxResult result = WriteValueToChild(process, &g_shared_delayed_mitigations, delayed);
      result != SBOX_ALL_OK) {
    return result;
  }
  if (const SandboxResult result =
          WriteValueToChild(process, &g_shared_startup_mitigations, config->StartupMitigations());
      result != SBOX_ALL_OK) {
    return result;
  }
  // Ownership moves only on full success; after any earlier return the caller's pointer still
  // holds the child.
  policy->set_child(std::move(*owned_child));
  return SBOX_ALL_OK;
}

}  // namespace sandbox
