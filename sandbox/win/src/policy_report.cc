/*
 * Renders a snapshot of one sandbox policy as JSON. The PolicyReport constructor copies what it
 * needs out of the policy: token, job, integrity and mitigation settings, app container SIDs, a
 * byte copy of the policy table and the served IPC tags. After that it reads nothing from the
 * policy. ToJson builds the JSON once from these copies and caches it. RuleStrings turns each
 * tag's compiled program back into rule text, using ConditionText and ActionName for single
 * opcodes.
 */
#include "sandbox/win/src/policy_report.h"

#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "absl/strings/str_format.h"
#include "base/strings/utf.h"
#include "sandbox/win/src/call_router.h"
#include "sandbox/win/src/sandbox_type_names.h"

namespace sandbox {

namespace {

// 1 and 2 are EvalResult's false and error, and 0 or any unknown value prints "true".
const char* ActionName(uint64_t action) {
  switch (action) {
    case 1:
      return "false";
    case 2:
      return "error";
    case ASK_BROKER:
      return "askBroker";
    case DENY_ACCESS:
      return "deny";
    case SIGNAL_ALARM:
      return "alarm";
    case FAKE_SUCCESS:
      return "fakeSuccess";
    case FAKE_ACCESS_DENIED:
      return "fakeDenied";
    default:
      return "true";
  }
}

// One condition opcode at `offset` of `table`, as text.
std::string ConditionText(std::span<const uint8_t> table, size_t offset, const RuleOpcode& op) {
  switch (static_cast<OpcodeId>(op.id)) {
    case OpcodeId::kAlwaysFalse:
      return "false";
    case OpcodeId::kAlwaysTrue:
      return "true";
    case OpcodeId::kNumberEquals:
      // Only 32-bit values print as plain hex; other types go through %p, whose format is the C
      // library's.
      if (op.arguments[1] == kNumberType32) {
        return absl::StrFormat("p[%d] == %x", op.parameter, static_cast<uint32_t>(op.arguments[0]));
      } else {
        char text[64];
        std::snprintf(text, sizeof(text), "p[%d] == %p", op.parameter,
                      reinterpret_cast<void*>(static_cast<uintptr_t>(op.arguments[0])));
        return text;
      }
    case OpcodeId::kNumberAndMask:
      return absl::StrFormat("p[%d] & %x", op.parameter, static_cast<uint32_t>(op.arguments[0]));
    case OpcodeId::kWideStringMatch: {
      const char* kind = "unknown";
      // A fixed start of 0 prints exact or prefix depending on argument 3, and any other fixed
      // start prints "unknown".
      if (op.arguments[2] == 0) {
        kind = op.arguments[3] ? "exact" : "prefix";
      } else if (op.arguments[2] == kSeekForward) {
        kind = "scan";
      } else if (op.arguments[2] == kSeekToEnd) {
        kind = "ends";
      }
      // The compiled table keeps strings without terminator, known by their length only.
      const uint64_t start = offset + op.arguments[0];
      const uint64_t bytes = 2 * op.arguments[1];
      std::wstring text;
      // A string whose bytes would reach past the table prints as empty instead of failing.
      if (op.arguments[0] < table.size() && start <= table.size() && bytes <= table.size() - start) {
        text.resize(op.arguments[1]);
        std::memcpy(text.data(), table.data() + start, bytes);
      }
      return absl::StrFormat("%s(p[%d], '%s')", kind, op.parameter, base::WideToUTF8(text));
    }
    default:
      return "Unknown";
  }
}

// Sixteen zero-padded digits, so two words can be joined without a separator.
std::string Hex64(uint64_t value) { return absl::StrFormat("%016x", value); }

}  // namespace

std::vector<std::string> RuleStrings(const PolicyTable& table, IpcTag tag) {
  std::vector<std::string> rules;
  const auto index = static_cast<size_t>(tag);
  if (index >= kMaxIpcTag) return rules;
  const std::span<const uint8_t> bytes = table.bytes();
  const uint64_t program = table.entry[index];
  // An entry of 0 means no program, and an entry leaving no room for the 8-byte count gives an
  // empty list.
  if (program == 0 || program > bytes.size() - kProgramHeaderSize) return rules;
  uint64_t count;
  // The count is taken as it stands; the loop stops at the first opcode that would overrun the
  // table.
  std::memcpy(&count, bytes.data() + program, sizeof(count));
  // Each condition with the joint that follows it unless the action comes next.
  std::string conditions;
  std::string joint;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t offset = program + kProgramHeaderSize + i * sizeof(RuleOpcode);
    if (offset > bytes.size() - sizeof(RuleOpcode)) break;
    RuleOpcode op;
    std::memcpy(&op, bytes.data() + offset, sizeof(op));
    // An action closes the rule, so conditions after the last action are never printed.
    if (static_cast<OpcodeId>(op.id) == OpcodeId::kAction) {
      rules.push_back(conditions + " -> " + ActionName(op.arguments[0]));
      conditions.clear();
      joint.clear();
      continue;
    }
    std::string text = ConditionText(bytes, offset, op);
    if (op.options & kOpNegate) text = "!(" + text + ")";
    conditions += joint + text;
    // The operator printed before the next condition comes from this opcode's OR option, so "true
    // || !(false)" means the first opcode carried kOpOrEvaluation.
    joint = (op.options & kOpOrEvaluation) ? " || " : " && ";
  }
  return rules;
}

PolicyReport::PolicyReport(DWORD process_id, SandboxPolicy* policy) : process_id_(process_id), tag_(policy->tag()) {
  PolicyConfig* config = policy->Config();
  lockdown_level_ = config->LockdownTokenLevel();
  job_level_ = config->JobLevelOf();
  // INTEGRITY_LEVEL_LAST marks an unset delayed level; any other delayed level is the one
  // reported.
  desired_integrity_level_ = config->delayed_integrity_level() != INTEGRITY_LEVEL_LAST
                                 ? config->delayed_integrity_level()
                                 : config->IntegrityOf();
  // Desired mitigations combine startup and delayed flags, while platform mitigations come from
  // startup flags only.
  desired_mitigations_ = config->StartupMitigations() | config->DelayedMitigations();
  platform_mitigations_ = ToCreationPolicy(config->StartupMitigations());
  if (AppContainerInfo* container = config->AppContainerOf()) {
    AppContainerPicture picture;
    picture.sid = base::WideToUTF8(SidToString(container->package_sid()));
    for (const SidBytes& sid : container->Capabilities()) picture.capabilities.push_back(base::WideToUTF8(SidToString(sid)));
    for (const SidBytes& sid : container->ImpersonationCapabilities()) {
      picture.initial_capabilities.push_back(base::WideToUTF8(SidToString(sid)));
    }
    picture.type = container->Type();
    app_container_ = std::move(picture);
  }
  if (const PolicyTable* table = config->policy_table()) {
    policy_table_ = std::make_unique<PolicyTable>();
    // A byte copy keeps the rendered rules independent of later table changes.
    std::memcpy(policy_table_.get(), table, sizeof(PolicyTable));
  }
  if (policy->router()) {
    served_tags_ = policy->router()->ServedTags();
  } else {
    // Without a router, a temporary one is built over the copied table, which may be null, only to
    // list the tags it would serve.
    served_tags_ = CallRouter(policy_table_.get(), nullptr, config->StartupMitigations()).ServedTags();
  }
  csrss_connected_ = config->csrss_connected();
  zero_appshim_ = config->zero_appshim();
  close_handles_ = config->close_handles();
}

PolicyReport::~PolicyReport() = default;

const std::string& PolicyReport::ToJson() {
  // Later calls return the same cached string, even if the policy has changed since.
  if (json_) return *json_;
  nlohmann::ordered_json json;
  json["processId"] = process_id_;
  json["tag"] = tag_;
  json["lockdownLevel"] = TokenLevelName(lockdown_level_);
  json["jobLevel"] = JobLevelName(job_level_);
  json["desiredIntegrityLevel"] = IntegrityLevelName(desired_integrity_level_);
  json["desiredMitigations"] = Hex64(desired_mitigations_);
  // Both words are printed when the creation policy spans 16 bytes, otherwise only the first.
  json["platformMitigations"] = platform_mitigations_.size == 2 * sizeof(uint64_t)
                                    ? Hex64(platform_mitigations_.words[0]) + Hex64(platform_mitigations_.words[1])
                                    : Hex64(platform_mitigations_.words[0]);
  json["componentFilters"] = absl::StrFormat("%08x", desired_mitigations_ & kMitComponentFilter);
  if (app_container_) {
    json["appContainerSid"] = app_container_->sid;
    json["appContainerCapabilities"] = app_container_->capabilities;
    // Initial capabilities are left out when empty, while the capabilities key always appears.
    if (!app_container_->initial_capabilities.empty()) {
      json["appContainerInitialCapabilities"] = app_container_->initial_capabilities;
    }
    // A lowbox repeats the container SID under lowboxSid.
    if (app_container_->type == AppContainerType::kLowbox) json["lowboxSid"] = app_container_->sid;
  }
  nlohmann::ordered_json rules = nlohmann::ordered_json::object();
  for (IpcTag tag : served_tags_) {
    // Every served tag gets a key, with an empty array when there is no table or the program has
    // no rules.
    rules[IpcTagName(tag)] = policy_table_ ? RuleStrings(*policy_table_, tag) : std::vector<std::string>{};
  }
  json["policyRules"] = std::move(rules);
  // The label reads opposite to the flag: a connected csrss prints "disabled".
  json["disconnectCsrss"] = csrss_connected_ ? "disabled" : "enabled";
  json["zeroAppShim"] = zero_appshim_;
  nlohmann::ordered_json handles = nlohmann::ordered_json::array();
  // Slot 0 switches the list on, and slot kind + 1 holds HandleCloseKind kind.
  if (close_handles_[0]) {
    for (size_t kind = 0; kind + 1 < close_handles_.size(); ++kind) {
      if (close_handles_[kind + 1]) handles.push_back(HandleCloseKindName(static_cast<HandleCloseKind>(kind)));
    }
  }
  json["handlesToClose"] = std::move(handles);
  // Tags and patterns come from the main library; text that is not UTF-8 is replaced, not fatal.
  json_ = json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return *json_;
}

}  // namespace sandbox
