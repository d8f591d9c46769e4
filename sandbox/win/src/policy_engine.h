#ifndef SANDBOX_WIN_SRC_POLICY_ENGINE_H_
#define SANDBOX_WIN_SRC_POLICY_ENGINE_H_

// The rule language: the 40-byte opcode, the parameter set a call is evaluated with, and the
// evaluator. Everything here is a plain function over bytes: the broker runs it on its own table
// and a sandboxed child on its copy in the shared section, possibly before its runtime is ready,
// so it allocates nothing and calls nothing of the system.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "sandbox/win/src/ipc_tags.h"

namespace sandbox {

enum class OpcodeId : uint16_t {
  kAlwaysFalse = 0,
  kAlwaysTrue = 1,
  kNumberEquals = 2,
  kNumberAndMask = 3,
  kWideStringMatch = 4,
  kAction = 5,
};

// Opcode options.
constexpr uint32_t kOpNegate = 1;
constexpr uint32_t kOpClearContext = 2;
constexpr uint32_t kOpOrEvaluation = 4;

// Start positions of a string match besides a fixed offset.
constexpr uint64_t kSeekForward = ~uint64_t{0};
constexpr uint64_t kSeekToEnd = 0xFFFFF;

// The value type the builder gives number matches: 32 bits.
constexpr uint64_t kNumberType32 = 2;

// Longest string parameter the evaluator compares, in characters.
constexpr size_t kMaxEvaluatedStringLength = 32766;

enum EvalResult : uint32_t {
  EVAL_TRUE = 0,
  EVAL_FALSE = 1,
  EVAL_ERROR = 2,
};

// What a matching rule asks for; values continue EvalResult.
enum RuleAction : uint32_t {
  ASK_BROKER = 3,
  DENY_ACCESS = 4,
  SIGNAL_ALARM = 5,
  FAKE_SUCCESS = 6,
  FAKE_ACCESS_DENIED = 7,
};

enum PolicyResult : uint32_t {
  NO_POLICY_MATCH = 0,
  POLICY_MATCH = 1,
  POLICY_ERROR = 2,
};

// Evaluation options.
constexpr uint32_t kStopOnErrors = 1;
constexpr uint32_t kShortEval = 4;

struct RuleOpcode {
  uint16_t id;
  uint8_t has_parameter;
  uint8_t parameter;
  uint32_t options;
  uint64_t arguments[4];
};
static_assert(sizeof(RuleOpcode) == 40);
static_assert(offsetof(RuleOpcode, options) == 4);
static_assert(offsetof(RuleOpcode, arguments) == 8);

// A program: its opcode count, then the opcodes.
constexpr size_t kProgramHeaderSize = 8;

// Types of call parameters, shared with the channel's encoding.
enum class ArgType : uint32_t {
  kInvalid = 0,
  kWString = 1,
  kUint32 = 2,
  kVoidPtr = 3,
  kInOutPtr = 4,
};

struct MatchContext {
  size_t position = 0;
  uint32_t options = 0;
};

// One parameter of an evaluated call. For kWString `address` points to a variable holding a
// pointer to a null-terminated wide string; for kUint32 to a 32-bit value; for kVoidPtr to a
// pointer-sized value.
struct ParamEntry {
  ArgType type = ArgType::kInvalid;
  const void* address = nullptr;
};

constexpr size_t kMaxParamSetCount = 9;

struct ParamSet {
  size_t count = 0;
  ParamEntry entries[kMaxParamSetCount];
};

// The parameters of the file calls, in rule order.
enum FileParam : uint8_t { kFileName = 0, kFileAccess = 1, kFileOpenOnly = 2 };

// Evaluates the opcode at `opcode_offset` of `region` (strings are found relative to it and must
// lie inside `region`).
EvalResult EvaluateOpcode(std::span<const uint8_t> region, size_t opcode_offset, const ParamSet* params,
                          MatchContext* context);

struct EvalOutcome {
  PolicyResult result = NO_POLICY_MATCH;
  RuleAction action = DENY_ACCESS;  // only meaningful with POLICY_MATCH
  size_t action_index = 0;
};

// Evaluates the program at `program_offset` of `region`. Offsets, the opcode count and every
// string are checked against `region` before use; whatever falls outside gives an error.
EvalOutcome Evaluate(std::span<const uint8_t> region, uint64_t program_offset, uint32_t options,
                     const ParamSet* params);

// Case-insensitive equality of `length` characters, the way names are compared by the policy.
bool EqualsIgnoringCase(const wchar_t* a, const wchar_t* b, size_t length);

// Whether `text` begins with `prefix`, compared as EqualsIgnoringCase compares.
inline bool StartsWithIgnoringCase(std::wstring_view text, std::wstring_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoringCase(text.data(), prefix.data(), prefix.size());
}

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_POLICY_ENGINE_H_
