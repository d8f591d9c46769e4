/*
 * Maps each IPC tag to the handler object that serves it and, within that handler, to the function
 * registered for an exact call signature. The constructor fills a fixed table indexed by tag and
 * owns every handler it creates, while serving the two ping tags itself. Route looks up the tag's
 * slot and asks that handler's Find for a matching signature, so a call whose tag has a handler
 * but whose argument types differ is still refused. RegisterService lets each handler add the
 * child-side interceptions its tags need.
 */
#include "sandbox/win/src/call_router.h"

#include <cstring>

#include "base/logging.h"

#include "sandbox/win/src/policy_rules.h"
#include "sandbox/win/src/service_handlers.h"

namespace sandbox {

namespace {

// Reports the tick count and twice the first argument in the extended results; a value of 21
// yields 42 in extended[1]. It never refuses.
bool Ping1(ServiceHandler*, CallContext* context, std::span<CallParam> params) {
  context->result->extended_count = 2;
  context->result->extended[0] = ::GetTickCount();
  context->result->extended[1] = params[0].value * 2;
  return true;
}

// Triples a four-byte in/out buffer in place, so 5 comes back as 15; any other size refuses the
// call. Copying through memcpy reads and writes the buffer without treating it as an aligned
// uint32_t.
bool Ping2(ServiceHandler*, CallContext*, std::span<CallParam> params) {
  if (params[0].size != sizeof(uint32_t)) return false;
  uint32_t value;
  std::memcpy(&value, params[0].buffer, sizeof(value));
  value *= 3;
  std::memcpy(params[0].buffer, &value, sizeof(value));
  return true;
}

bool HasProgram(const PolicyTable* table, IpcTag tag) {
  // A null table means no rules at all; otherwise a non-zero entry for the tag marks a compiled
  // program.
  return table && table->entry[static_cast<size_t>(tag)] != 0;
}

}  // namespace

// The base refuses, so a handler reached through RegisterService that does not override this makes
// child setup fail.
bool ServiceHandler::RegisterHooks(HookPlan*, IpcTag) { return false; }

HandlerFunction ServiceHandler::Find(const CallSignature& signature) const {
  // Linear scan in registration order; the first entry equal to the whole signature, tag and
  // argument types together, wins.
  for (const auto& [registered, function] : functions_) {
    if (registered == signature) return function;
  }
  return nullptr;
}

void ServiceHandler::Register(IpcTag tag, std::initializer_list<ArgType> args, HandlerFunction function) {
  CallSignature signature;
  signature.tag = static_cast<uint32_t>(tag);
  size_t i = 0;
  // Argument types fill the signature's slots from the first, so a shorter list leaves the
  // remaining slots as CallSignature constructed them.
  for (ArgType arg : args) signature.args[i++] = static_cast<uint32_t>(arg);
  functions_.emplace_back(signature, function);
}

CallRouter::CallRouter(const PolicyTable* table, ThreadFailureReporter* reporter, uint64_t startup_mitigations,
                       FileSystemCalls* file_system) {
  Register(IpcTag::kPing1, {ArgType::kUint32}, &Ping1);
  Register(IpcTag::kPing2, {ArgType::kInOutPtr}, &Ping2);
  // The router serves the ping tags itself, through the functions just registered in its own list.
  handlers_[static_cast<size_t>(IpcTag::kPing1)] = this;
  handlers_[static_cast<size_t>(IpcTag::kPing2)] = this;

  // Points each tag's slot at the handler and keeps it alive in owned_, so the raw pointers in
  // handlers_ stay valid as long as the router. An empty tag list drops the handler unused.
  auto add = [this](std::unique_ptr<ServiceHandler> handler, std::initializer_list<IpcTag> tags) {
    if (!tags.size()) return;
    for (IpcTag tag : tags) handlers_[static_cast<size_t>(tag)] = handler.get();
    owned_.push_back(std::move(handler));
  };
  std::vector<IpcTag> file_tags;
  // The filesystem handler is created only if at least one of these tags has a rule program, and
  // then serves only those tags.
  for (IpcTag tag : {IpcTag::kNtCreateFile, IpcTag::kNtOpenFile, IpcTag::kNtQueryAttributesFile,
                     IpcTag::kNtQueryFullAttributesFile, IpcTag::kNtSetInfoRename}) {
    if (HasProgram(table, tag)) file_tags.push_back(tag);
  }
  if (!file_tags.empty()) {
    auto handler = std::make_unique<FilesystemHandler>(table, file_system);
    for (IpcTag tag : file_tags) handlers_[static_cast<size_t>(tag)] = handler.get();
    owned_.push_back(std::move(handler));
  }
  // The process and thread handler serves its three tags whether or not the policy has rules for
  // them.
  add(std::make_unique<ProcessThreadHandler>(reporter),
      {IpcTag::kNtOpenThread, IpcTag::kNtOpenProcessTokenEx, IpcTag::kCreateThread});
  std::vector<IpcTag> window_tags;
  for (IpcTag tag : {IpcTag::kGdiDllInitialize, IpcTag::kGetStockObject, IpcTag::kRegisterClassW}) {
    if (HasProgram(table, tag)) window_tags.push_back(tag);
  }
  if (!window_tags.empty()) {
    auto handler = std::make_unique<WindowSystemHandler>(startup_mitigations);
    for (IpcTag tag : window_tags) handlers_[static_cast<size_t>(tag)] = handler.get();
    owned_.push_back(std::move(handler));
  }
  if (HasProgram(table, IpcTag::kNtCreateSection)) add(std::make_unique<SectionHandler>(table, file_system), {IpcTag::kNtCreateSection});
}

CallRouter::~CallRouter() = default;

RouteTarget CallRouter::Route(const CallSignature& signature) const {
  // Tag 0, tags beyond the table, an empty slot, or a signature no registered function matches all
  // give an empty target with both pointers null.
  if (signature.tag == 0 || signature.tag >= kMaxIpcTag) return {};
  ServiceHandler* handler = handlers_[signature.tag];
  if (!handler) return {};
  HandlerFunction function = handler->Find(signature);
  if (!function) return {};
  return {handler, function};
}

bool CallRouter::RegisterService(HookPlan* plan, IpcTag tag) {
  const auto index = static_cast<size_t>(tag);
  CHECK(index >= 1 && index < kMaxIpcTag);
  // Ping tags are served by the router without any interception.
  if (tag == IpcTag::kPing1 || tag == IpcTag::kPing2) return true;
  ServiceHandler* handler = handlers_[index];
  // A tag without a handler needs no interceptions and counts as success.
  return !handler || handler->RegisterHooks(plan, tag);
}

std::vector<IpcTag> CallRouter::ServedTags() const {
  std::vector<IpcTag> tags;
  // Slot 0 is never served, so the scan starts at 1 and yields tags in ascending order.
  for (size_t tag = 1; tag < kMaxIpcTag; ++tag) {
    if (handlers_[tag]) tags.push_back(static_cast<IpcTag>(tag));
  }
  return tags;
}

}  // namespace sandbox
