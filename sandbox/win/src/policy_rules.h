#ifndef SANDBOX_WIN_SRC_POLICY_RULES_H_
#define SANDBOX_WIN_SRC_POLICY_RULES_H_

// Building rules out of conditions and compiling a set of them into the fixed table that broker
// and child evaluate.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "sandbox/win/src/ipc_tags.h"
#include "sandbox/win/src/policy_engine.h"
#include "sandbox/win/src/policy_table.h"

namespace sandbox {

// Whether a condition must hold (0) or must not hold (1).
enum RuleKind : uint32_t { kRuleMustHold = 0, kRuleMustNotHold = 1 };

class RuleBuilder {
 public:
  static constexpr size_t kBufferSize = 4144;

  explicit RuleBuilder(RuleAction action);
  RuleBuilder(const RuleBuilder&) = default;
  RuleBuilder& operator=(const RuleBuilder&) = default;

  // Matches the string parameter against `pattern`, whose '*' stands for any run of characters.
  bool AddStringMatch(RuleKind kind, uint8_t parameter, std::wstring_view pattern);
  bool AddNumberMatch(RuleKind kind, uint8_t parameter, uint32_t value);
  bool AddNumberAndMatch(RuleKind kind, uint8_t parameter, uint32_t mask);
  // Appends the action; the rule takes no more conditions after it.
  bool Finish();

  bool done() const { return done_; }
  uint64_t opcode_count() const;
  // The program: opcode count, opcodes, and the strings they point to below the free range.
  std::span<const uint8_t> program() const { return {buffer_.data(), buffer_.size()}; }
  const RuleOpcode* opcode(size_t index) const;

 private:
  RuleOpcode* NewOpcode(OpcodeId id, uint8_t parameter, uint32_t options);
  bool AddStringOpcode(uint8_t parameter, std::wstring_view fragment, uint64_t start, bool exact_length,
                       uint32_t options);
  void SetOpcodeCount(uint64_t count);

  alignas(8) std::array<uint8_t, kBufferSize> buffer_{};
  size_t begin_;
  size_t end_;
  RuleAction action_;
  bool done_ = false;
};

// Rules in the order they were added, each for one tag.
struct RuleSet {
  std::vector<std::pair<IpcTag, std::unique_ptr<RuleBuilder>>> rules;
};

// Finishes `builder` if needed and adds a copy of it to `set`.
bool AddRule(RuleSet* set, IpcTag tag, RuleBuilder* builder);

// Compiles every rule of `set` into `table` (zero-filled by NewPolicyTable), one program per tag.
bool Compile(const RuleSet& set, PolicyTable* table);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_POLICY_RULES_H_
