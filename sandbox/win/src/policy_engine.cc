/*
 * Evaluates compiled policy programs held in a byte region, where each program is a count followed
 * by 40-byte RuleOpcode records, and each rule is a run of condition opcodes closed by an action
 * opcode. Evaluate walks a program in order and calls EvaluateOpcode on each opcode.
 * EvaluateOpcode copies the opcode out of the region, sends conditions to EvaluateCondition, and
 * applies the negate, clear-context and OR options. String conditions go through MatchString,
 * which checks every offset against the region and moves a MatchContext cursor shared by the
 * conditions of one rule. FoldCase serves both pattern matching and EqualsIgnoringCase.
 */
#include "sandbox/win/src/policy_engine.h"

#include <cstring>

namespace sandbox {

namespace {

// Upper-cases the letters whose case pairs are a fixed distance apart: ASCII, Latin-1, Greek and
// Cyrillic. Other characters compare exactly.
wchar_t FoldCase(wchar_t c) {
  // ASCII lower case sits 0x20 above its capitals, so 'a' (0x61) folds to 'A' (0x41), and the rest
  // of ASCII compares exactly.
  if (c >= L'a' && c <= L'z') return static_cast<wchar_t>(c - 0x20);
  if (c < 0x80) return c;
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) ||
      (c >= 0x430 && c <= 0x44F))
    return static_cast<wchar_t>(c - 0x20);
  // This Cyrillic block sits 0x50 above its capitals, so 0x451 folds to 0x401.
  if (c >= 0x450 && c <= 0x45F) return static_cast<wchar_t>(c - 0x50);
  return c;
}

// Patterns may sit at any byte offset of the region, so each 2-byte character is copied out with
// memcpy rather than read through a cast pointer; index counts characters, hence the factor of 2.
wchar_t CharAt(const uint8_t* bytes, size_t index) {
  wchar_t c;
  std::memcpy(&c, bytes + 2 * index, sizeof(c));
  return c;
}

bool EqualsAt(const wchar_t* text, const uint8_t* pattern, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (FoldCase(text[i]) != FoldCase(CharAt(pattern, i))) return false;
  }
  return true;
}

// Length of a null-terminated string, or more than kMaxEvaluatedStringLength when it is longer.
size_t BoundedLength(const wchar_t* text) {
  // Reads at most kMaxEvaluatedStringLength + 1 characters, so an overlong or unterminated string
  // is not scanned to its end.
  size_t length = 0;
  while (length <= kMaxEvaluatedStringLength && text[length] != 0) ++length;
  return length;
}

EvalResult MatchString(const RuleOpcode& op, std::span<const uint8_t> region, size_t opcode_offset,
                       const wchar_t* text, MatchContext* context) {
  // Argument 0 is the pattern's byte offset from the opcode, argument 1 its length in characters,
  // argument 2 the start mode or fixed start, and argument 3 whether the text must end where the
  // pattern does.
  const uint64_t pattern_length = op.arguments[1];
  const uint64_t start = op.arguments[2];
  const bool exact_length = op.arguments[3] != 0;
  if (pattern_length == 0 || pattern_length > kMaxEvaluatedStringLength) return EVAL_ERROR;
  // The string lies at the opcode plus argument 0, wholly inside the region.
  const uint64_t string_offset = opcode_offset + op.arguments[0];
  // The first test catches wrap-around from a huge argument 0. The last test subtracts instead of
  // adding, and the length cap above keeps 2 * pattern_length from overflowing.
  if (string_offset < opcode_offset || string_offset > region.size() ||
      region.size() - string_offset < 2 * pattern_length)
    return EVAL_ERROR;
  const uint8_t* pattern = region.data() + string_offset;

  const size_t text_length = BoundedLength(text);
  if (text_length > kMaxEvaluatedStringLength) return EVAL_ERROR;
  if (context->position > text_length) return EVAL_ERROR;
  const wchar_t* rest = text + context->position;
  const size_t rest_length = text_length - context->position;
  if (rest_length == 0 || rest_length < pattern_length) return EVAL_FALSE;

  // The scan stops at the first hit and moves the cursor past it. With rest "xabc" and pattern
  // "ab", offset 1 matches and the position grows by 3.
  if (start == kSeekForward) {
    for (size_t offset = 0; rest_length - offset >= pattern_length; ++offset) {
      if (EqualsAt(rest + offset, pattern, pattern_length)) {
        context->position += offset + pattern_length;
        return EVAL_TRUE;
      }
    }
    return EVAL_FALSE;
  }
  // kSeekToEnd is tested before the fixed-start range check below, because its value exceeds
  // kMaxEvaluatedStringLength and would otherwise fail that check.
  if (start == kSeekToEnd) {
    if (!EqualsAt(rest + rest_length - pattern_length, pattern, pattern_length)) return EVAL_FALSE;
    context->position = text_length;
    return EVAL_TRUE;
  }
  if (start > kMaxEvaluatedStringLength) return EVAL_FALSE;
  // With exact_length, rest "abc", pattern "abc" and start 0 match because 3 == 0 + 3. Rest "abcd"
  // fails, though it would pass without exact_length.
  if (exact_length ? rest_length != start + pattern_length : rest_length < start + pattern_length)
    return EVAL_FALSE;
  if (!EqualsAt(rest + start, pattern, pattern_length)) return EVAL_FALSE;
  context->position += start + pattern_length;
  return EVAL_TRUE;
}

EvalResult EvaluateCondition(const RuleOpcode& op, std::span<const uint8_t> region, size_t opcode_offset,
                             const ParamEntry& param, MatchContext* context) {
  switch (static_cast<OpcodeId>(op.id)) {
    case OpcodeId::kAlwaysFalse:
      return EVAL_FALSE;
    case OpcodeId::kAlwaysTrue:
      return EVAL_TRUE;
    case OpcodeId::kNumberEquals:
      if (!param.address) return EVAL_ERROR;
      // A kVoidPtr parameter is compared as a full 64-bit value, and a kUint32 only against the
      // low 32 bits of argument 0; any other type is an error.
      if (param.type == ArgType::kVoidPtr) {
        uint64_t value;
        std::memcpy(&value, param.address, sizeof(value));
        return value == op.arguments[0] ? EVAL_TRUE : EVAL_FALSE;
      }
      if (param.type == ArgType::kUint32) {
        uint32_t value;
        std::memcpy(&value, param.address, sizeof(value));
        return value == static_cast<uint32_t>(op.arguments[0]) ? EVAL_TRUE : EVAL_FALSE;
      }
      return EVAL_ERROR;
    case OpcodeId::kNumberAndMask: {
      if (param.type != ArgType::kUint32 || !param.address) return EVAL_ERROR;
      uint32_t value;
      std::memcpy(&value, param.address, sizeof(value));
      return (value & static_cast<uint32_t>(op.arguments[0])) ? EVAL_TRUE : EVAL_FALSE;
    }
    case OpcodeId::kWideStringMatch: {
      // The cursor lives in the context, so a string match without one is an error.
      if (param.type != ArgType::kWString || !param.address || !context) return EVAL_ERROR;
      const wchar_t* text;
      std::memcpy(&text, param.address, sizeof(text));
      if (!text) return EVAL_ERROR;
      return MatchString(op, region, opcode_offset, text, context);
    }
    case OpcodeId::kAction:
      break;
  }
  return EVAL_ERROR;
}

}  // namespace

bool EqualsIgnoringCase(const wchar_t* a, const wchar_t* b, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

EvalResult EvaluateOpcode(std::span<const uint8_t> region, size_t opcode_offset, const ParamSet* params,
                          MatchContext* context) {
  if (opcode_offset > region.size() || region.size() - opcode_offset < sizeof(RuleOpcode)) return EVAL_ERROR;
  RuleOpcode op;
  std::memcpy(&op, region.data() + opcode_offset, sizeof(op));
  // This check runs for every opcode, actions and constant conditions included. If params->count
  // does not exceed op.parameter, all of them are errors, and a count above the array size is
  // rejected before entries is indexed.
  if (!params || op.parameter >= params->count || params->count > kMaxParamSetCount) return EVAL_ERROR;

  EvalResult result;
  if (static_cast<OpcodeId>(op.id) == OpcodeId::kAction) {
    const uint64_t action = op.arguments[0];
    // An action outside the known ones cannot be told from a condition's result.
    if (action < ASK_BROKER || action > FAKE_ACCESS_DENIED) return EVAL_ERROR;
    // Action values 3 to 7 continue EvalResult, so Evaluate treats any result above EVAL_ERROR as
    // an action.
    result = static_cast<EvalResult>(action);
  } else {
    result = EvaluateCondition(op, region, opcode_offset, params->entries[op.parameter], context);
  }

  if (context) {
    // The context changes only after this opcode has been evaluated, so a clear affects the next
    // condition. When both bits are set, the OR flag survives the clear.
    if (op.options & kOpClearContext) *context = MatchContext{};
    if (op.options & kOpOrEvaluation) context->options = kOpOrEvaluation;
  }
  // Negating an action result gives EVAL_ERROR, because only true and false are swapped.
  if (op.options & kOpNegate) {
    if (result == EVAL_TRUE) return EVAL_FALSE;
    if (result == EVAL_FALSE) return EVAL_TRUE;
    return EVAL_ERROR;
  }
  return result;
}

EvalOutcome Evaluate(std::span<const uint8_t> region, uint64_t program_offset, uint32_t options,
                     const ParamSet* params) {
  EvalOutcome outcome;
  if (program_offset == 0 || program_offset > region.size() ||
      region.size() - program_offset < kProgramHeaderSize)
    return outcome;
  if (!(options & kShortEval)) {
    outcome.result = POLICY_ERROR;
    return outcome;
  }
  uint64_t count;
  std::memcpy(&count, region.data() + program_offset, sizeof(count));
  if (count == 0) return outcome;
  // Dividing the remaining bytes avoids overflow in count * 40. With a 1000-byte region and a
  // program at 100, the limit is (1000 - 100 - 8) / 40 = 22 opcodes.
  if (count > (region.size() - program_offset - kProgramHeaderSize) / sizeof(RuleOpcode)) {
    outcome.result = POLICY_ERROR;
    return outcome;
  }

  MatchContext context;
  bool skipping = false;
  bool evaluation = false;
  for (size_t i = 0; i < count; ++i) {
    const size_t offset = program_offset + kProgramHeaderSize + i * sizeof(RuleOpcode);
    uint16_t id;
    std::memcpy(&id, region.data() + offset, sizeof(id));
    // Skipping runs to the next action. If an OR condition held, the OR flag is set and the action
    // runs; if a condition failed, the action is skipped too. Either way the next opcode starts
    // with a fresh context.
    if (skipping) {
      if (static_cast<OpcodeId>(id) != OpcodeId::kAction) continue;
      const bool or_pending = context.options == kOpOrEvaluation;
      context = MatchContext{};
      skipping = false;
      if (!or_pending) continue;
    }
    const EvalResult result = EvaluateOpcode(region, offset, params, &context);
    switch (result) {
      case EVAL_TRUE:
        evaluation = true;
        // Under OR, the first true condition settles the rule, so its remaining conditions are
        // skipped.
        if (context.options == kOpOrEvaluation) skipping = true;
        break;
      case EVAL_FALSE:
        evaluation = false;
        if (context.options != kOpOrEvaluation) skipping = true;
        break;
      case EVAL_ERROR:
        if (options & kStopOnErrors) {
          outcome.result = POLICY_ERROR;
          return outcome;
        }
        // A condition that cannot be evaluated never lets its rule's action fire: it counts as
        // not holding, so a name too long to compare cannot pass for a matching one.
        evaluation = false;
        if (context.options != kOpOrEvaluation) skipping = true;
        break;
      // Any other result is an action value; action_index is the opcode's index in the program,
      // not a rule number.
      default:
        outcome.result = POLICY_MATCH;
        outcome.action = static_cast<RuleAction>(result);
        outcome.action_index = i;
        return outcome;
    }
  }
  // Ending with the last condition true means no action followed it, and that is reported as an
  // error.
  outcome.result = evaluation ? POLICY_ERROR : NO_POLICY_MATCH;
  return outcome;
}

}  // namespace sandbox
