/*
 * Checks that RuleBuilder turns patterns into the expected string opcodes, and that compiled
 * tables give the same outcome in the broker's table and in a copy at another address. Further
 * cases cover how builder, compile and table behave when space runs out or a tag is unknown.
 * Hand-built programs from RawProgram drive Evaluate through cases the builder never produces, and
 * the last test feeds QueryTableAt bad arguments and a damaged table. CompileRules and
 * EvaluateBothSides link these steps: they build a table from Rule descriptions and evaluate a
 * FileCall against it.
 */
#include "sandbox/win/src/policy_rules.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace sandbox {
namespace {

// The three file-call parameters of one evaluated call.
struct FileCall {
  std::wstring name;
  uint32_t access = 0;
  // Defaults to 1; the open-only conditions in these cases compare against 1.
  uint32_t open_only = 1;
};

struct FileParams {
  // name points into this object's own copy of the call, and the set points at these members, so a
  // FileParams must not be copied or moved once built. Because call is declared before name, it is
  // constructed first.
  explicit FileParams(const FileCall& call) : call(call), name(this->call.name.c_str()) {
    // A string entry points at the pointer name, not at the characters.
    set.count = 3;
    set.entries[kFileName] = {ArgType::kWString, &name};
    set.entries[kFileAccess] = {ArgType::kUint32, &this->call.access};
    set.entries[kFileOpenOnly] = {ArgType::kUint32, &this->call.open_only};
  }
  FileCall call;
  const wchar_t* name;
  ParamSet set;
};

// Rules for tag kNtCreateFile: each has an action, an optional name pattern (with its kind), an
// optional access mask the access must (not) share and an optional open-only value.
struct Rule {
  RuleAction action;
  std::wstring pattern;
  RuleKind pattern_kind = kRuleMustHold;
  // 0 adds no access condition.
  uint32_t access_mask = 0;
  RuleKind mask_kind = kRuleMustHold;
  // -1 adds no open-only condition; any other value must be equal to the call's open_only.
  int open_only = -1;
};

// Each Rule becomes one builder whose conditions are added in the order name, access, open-only,
// all for kNtCreateFile. Failures are reported through EXPECT and do not stop the caller.
std::unique_ptr<PolicyTable> CompileRules(const std::vector<Rule>& rules) {
  RuleSet set;
  for (const Rule& rule : rules) {
    RuleBuilder builder(rule.action);
    if (!rule.pattern.empty()) {
      EXPECT_TRUE(builder.AddStringMatch(rule.pattern_kind, kFileName, rule.pattern));
    }
    if (rule.access_mask) {
      EXPECT_TRUE(builder.AddNumberAndMatch(rule.mask_kind, kFileAccess, rule.access_mask));
    }
    if (rule.open_only >= 0) {
      EXPECT_TRUE(builder.AddNumberMatch(kRuleMustHold, kFileOpenOnly, rule.open_only));
    }
    EXPECT_TRUE(AddRule(&set, IpcTag::kNtCreateFile, &builder));
  }
  auto table = NewPolicyTable();
  EXPECT_TRUE(Compile(set, table.get()));
  return table;
}

// Evaluates through the broker's table and through a child's copy of it at another address,
// and checks the two agree.
EvalOutcome EvaluateBothSides(const PolicyTable& table, IpcTag tag, const FileCall& call) {
  FileParams params(call);
  const EvalOutcome broker = EvaluateTable(table.bytes(), tag, params.set);

  // The 8-byte shift and the 0xEE filler put the copy at another address among nonzero bytes. An
  // absolute offset, or a read outside the copy, would then change the outcome.
  std::vector<uint8_t> shared(kPolicyTableSize + 64, 0xEE);
  // Copies kPolicyTableSize bytes starting at the table object itself.
  std::memcpy(shared.data() + 8, &table, kPolicyTableSize);
  const std::span<const uint8_t> copy(shared.data() + 8, kPolicyTableSize);
  const EvalOutcome child = EvaluateTable(copy, tag, params.set);
  EXPECT_EQ(broker.result, child.result);
  EXPECT_EQ(broker.action, child.action);
  // QueryTableAt must be true exactly when the broker's side matched with ASK_BROKER.
  EXPECT_EQ(QueryTableAt(copy.data(), kPolicyTableSize, tag, params.set),
            broker.result == POLICY_MATCH && broker.action == ASK_BROKER);
  return broker;
}

struct Case {
  const char* what;
  std::vector<Rule> rules;
  FileCall call;
  PolicyResult result;
  // Checked only when the case expects POLICY_MATCH.
  RuleAction action = DENY_ACCESS;
};

TEST(PolicyRulesTest, RulesEvaluateAlikeInBrokerAndChild) {
  // The x's alone reach kMaxEvaluatedStringLength, so the whole name exceeds it.
  const std::wstring long_name = L"\\??\\c:\\dir\\" + std::wstring(kMaxEvaluatedStringLength, L'x');
  // Rule fields follow Rule's order: action, pattern, pattern kind, access mask, mask kind,
  // open-only. In the read-only cases, 0x80000000 & 0x5FEDFF56 is 0, so the must-not-hold mask
  // condition holds. 0x40000000 shares a bit with that mask, so the condition fails, and open-only
  // 0 fails equality with 1. In the two-rule cases, access 0x1 & 0x2 is 0 and the first rule falls
  // through, while 0x3 & 0x2 is nonzero and DENY_ACCESS wins.
  const std::vector<Case> cases = {
      {"prefix, other case", {{ASK_BROKER, L"\\??\\c:\\dir\\*"}}, {L"\\??\\C:\\DIR\\x"}, POLICY_MATCH, ASK_BROKER},
      {"prefix, name is the folder itself", {{ASK_BROKER, L"\\??\\c:\\dir\\*"}}, {L"\\??\\c:\\dir"}, NO_POLICY_MATCH},
      {"prefix, sibling folder", {{ASK_BROKER, L"\\??\\c:\\dir\\*"}}, {L"\\??\\c:\\dirx\\y"}, NO_POLICY_MATCH},
      {"no star, equal", {{ASK_BROKER, L"\\??\\c:\\f.txt"}}, {L"\\??\\C:\\F.TXT"}, POLICY_MATCH, ASK_BROKER},
      {"no star, longer name", {{ASK_BROKER, L"\\??\\c:\\f.txt"}}, {L"\\??\\c:\\f.txt2"}, NO_POLICY_MATCH},
      {"no star, shorter name", {{ASK_BROKER, L"\\??\\c:\\f.txt"}}, {L"\\??\\c:\\f.tx"}, NO_POLICY_MATCH},
      {"suffix", {{ASK_BROKER, L"*\\name"}}, {L"\\??\\c:\\a\\NAME"}, POLICY_MATCH, ASK_BROKER},
      {"suffix, longer", {{ASK_BROKER, L"*\\name"}}, {L"\\??\\c:\\a\\names"}, NO_POLICY_MATCH},
      {"prefix and suffix", {{ASK_BROKER, L"\\??\\c:\\a*b"}}, {L"\\??\\c:\\a\\x\\b"}, POLICY_MATCH, ASK_BROKER},
      {"prefix and suffix overlap", {{ASK_BROKER, L"\\??\\c:\\a*b"}}, {L"\\??\\c:\\a"}, NO_POLICY_MATCH},
      {"three fragments", {{ASK_BROKER, L"a*b*c"}}, {L"aXbYc"}, POLICY_MATCH, ASK_BROKER},
      {"three fragments, adjacent", {{ASK_BROKER, L"a*b*c"}}, {L"abc"}, POLICY_MATCH, ASK_BROKER},
      {"three fragments, wrong order", {{ASK_BROKER, L"a*b*c"}}, {L"aXcYb"}, NO_POLICY_MATCH},
      {"middle fragment missing", {{ASK_BROKER, L"a*b*c"}}, {L"aXc"}, NO_POLICY_MATCH},
      {"case folds beyond ASCII", {{ASK_BROKER, L"\\??\\c:\\\u00e9t\u00e9\\*"}}, {L"\\??\\C:\\\u00c9T\u00c9\\x"},
       POLICY_MATCH, ASK_BROKER},
      {"must not hold, outside", {{ASK_BROKER, L"\\??\\c:\\secret\\*", kRuleMustNotHold}}, {L"\\??\\c:\\pub\\a"},
       POLICY_MATCH, ASK_BROKER},
      {"must not hold, inside", {{ASK_BROKER, L"\\??\\c:\\secret\\*", kRuleMustNotHold}}, {L"\\??\\c:\\secret\\a"},
       NO_POLICY_MATCH},
      {"must not hold, two fragments, both present", {{ASK_BROKER, L"a*b", kRuleMustNotHold}}, {L"axb"},
       NO_POLICY_MATCH},
      {"must not hold, two fragments, one missing", {{ASK_BROKER, L"a*b", kRuleMustNotHold}}, {L"axc"},
       POLICY_MATCH, ASK_BROKER},
      {"first rule's condition false, second decides",
       {{DENY_ACCESS, L"\\??\\c:\\x\\*", kRuleMustHold, 0x2}, {ASK_BROKER, L"\\??\\c:\\x\\*"}},
       {L"\\??\\c:\\x\\f", 0x1}, POLICY_MATCH, ASK_BROKER},
      {"first rule decides",
       {{DENY_ACCESS, L"\\??\\c:\\x\\*", kRuleMustHold, 0x2}, {ASK_BROKER, L"\\??\\c:\\x\\*"}},
       {L"\\??\\c:\\x\\f", 0x3}, POLICY_MATCH, DENY_ACCESS},
      {"read-only rule, read access",
       {{ASK_BROKER, L"\\??\\c:\\r\\*", kRuleMustHold, 0x5FEDFF56, kRuleMustNotHold, 1}},
       {L"\\??\\c:\\r\\f", 0x80000000, 1}, POLICY_MATCH, ASK_BROKER},
      {"read-only rule, write access",
       {{ASK_BROKER, L"\\??\\c:\\r\\*", kRuleMustHold, 0x5FEDFF56, kRuleMustNotHold, 1}},
       {L"\\??\\c:\\r\\f", 0x40000000, 1}, NO_POLICY_MATCH},
      {"read-only rule, create", {{ASK_BROKER, L"\\??\\c:\\r\\*", kRuleMustHold, 0x5FEDFF56, kRuleMustNotHold, 1}},
       {L"\\??\\c:\\r\\f", 0x80000000, 0}, NO_POLICY_MATCH},
      {"name too long to compare is not a match", {{ASK_BROKER, L"\\??\\c:\\dir\\*"}}, {long_name}, NO_POLICY_MATCH},
      {"empty name", {{ASK_BROKER, L"\\??\\c:\\dir\\*"}}, {L""}, NO_POLICY_MATCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case compiles a fresh table.
    auto table = CompileRules(c.rules);
    const EvalOutcome outcome = EvaluateBothSides(*table, IpcTag::kNtCreateFile, c.call);
    EXPECT_EQ(outcome.result, c.result);
    if (c.result == POLICY_MATCH) {
      EXPECT_EQ(outcome.action, c.action);
    }
  }
}

TEST(PolicyRulesTest, TagsWithoutProgramMatchNothing) {
  // Only kNtCreateFile gets a program. The other tags' entries stay 0, and Compile rejects tag 15
  // in a later test.
  auto table = CompileRules({{ASK_BROKER, L"\\??\\c:\\*"}});
  for (IpcTag tag : {IpcTag::kNtOpenFile, IpcTag::kNtCreateSection, IpcTag::kUnused, static_cast<IpcTag>(15)}) {
    EXPECT_EQ(EvaluateBothSides(*table, tag, {L"\\??\\c:\\x"}).result, NO_POLICY_MATCH);
  }
}

TEST(PolicyRulesTest, PatternsBecomeTheDocumentedOpcodes) {
  struct Expected {
    uint64_t start;
    uint32_t options;
    bool exact;
    std::wstring text;
  };
  // Each expected entry gives start, options, exact flag and text; the text leaves out the stars
  // and the terminator.
  const std::vector<std::pair<std::wstring, std::vector<Expected>>> patterns = {
      {L"\\??\\c:\\dir\\*", {{0, kOpClearContext, false, L"\\??\\c:\\dir\\"}}},
      {L"*\\name", {{kSeekToEnd, kOpClearContext, false, L"\\name"}}},
      {L"\\??\\c:\\a*b", {{0, 0, false, L"\\??\\c:\\a"}, {kSeekToEnd, kOpClearContext, false, L"b"}}},
      {L"a*b*c", {{0, 0, false, L"a"}, {kSeekForward, 0, false, L"b"}, {kSeekToEnd, kOpClearContext, false, L"c"}}},
      {L"plain", {{0, kOpClearContext, true, L"plain"}}},
  };
  for (const auto& [pattern, expected] : patterns) {
    SCOPED_TRACE(testing::PrintToString(pattern));
    RuleBuilder builder(ASK_BROKER);
    ASSERT_TRUE(builder.AddStringMatch(kRuleMustHold, kFileName, pattern));
    ASSERT_EQ(builder.opcode_count(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      const RuleOpcode* op = builder.opcode(i);
      EXPECT_EQ(op->id, static_cast<uint16_t>(OpcodeId::kWideStringMatch));
      EXPECT_EQ(op->has_parameter, 1);
      EXPECT_EQ(op->arguments[2], expected[i].start);
      EXPECT_EQ(op->options, expected[i].options);
      EXPECT_EQ(op->arguments[3] != 0, expected[i].exact);
      // arguments[0] is counted from the opcode itself, arguments[1] in characters.
      const auto* text = reinterpret_cast<const wchar_t*>(reinterpret_cast<const uint8_t*>(op) + op->arguments[0]);
      EXPECT_EQ(std::wstring(text, op->arguments[1]), expected[i].text);
    }
  }
}

TEST(PolicyRulesTest, BadPatternsAndFullBuffersFailWithoutChangingTheRule) {
  RuleBuilder builder(ASK_BROKER);
  // A double star and an empty pattern both fail, and no opcode remains from either.
  EXPECT_FALSE(builder.AddStringMatch(kRuleMustHold, kFileName, L"a**b"));
  EXPECT_FALSE(builder.AddStringMatch(kRuleMustHold, kFileName, L""));
  EXPECT_EQ(builder.opcode_count(), 0u);
  // The working buffer holds 4136 bytes: one 2000-character fragment fits, a second does not.
  const std::wstring big(2000, L'q');
  // The fragment takes 40 + 4002 bytes, leaving 94.
  EXPECT_TRUE(builder.AddStringMatch(kRuleMustHold, kFileName, big + L"*"));
  // "x" fits (44 bytes, leaving 50), but the 2000-character fragment then needs 4042, so the whole
  // pattern is rolled back.
  EXPECT_FALSE(builder.AddStringMatch(kRuleMustHold, kFileName, L"x*" + big));
  EXPECT_EQ(builder.opcode_count(), 1u);
  // The 40-byte action still fits in the 94 bytes left.
  EXPECT_TRUE(builder.Finish());
  // A finished rule takes no more conditions.
  EXPECT_FALSE(builder.AddNumberMatch(kRuleMustHold, kFileAccess, 1));

  // Opcodes alone run the buffer out too: 103 opcodes of 40 bytes fill 4120 of the 4136.
  RuleBuilder numbers(ASK_BROKER);
  int added = 0;
  while (numbers.AddNumberMatch(kRuleMustHold, kFileAccess, 1)) ++added;
  // The 16 bytes left are too few for the action opcode, so Finish fails.
  EXPECT_EQ(added, 103);
  EXPECT_FALSE(numbers.Finish());
}

TEST(PolicyRulesTest, CompileFailsWhenTheTableIsFullOrTheTagUnknown) {
  RuleSet full;
  // Each rule holds one string opcode with 2800 bytes of text plus the action opcode.
  const std::wstring big(1400, L'z');
  for (int i = 0; i < 9; ++i) {
    RuleBuilder builder(ASK_BROKER);
    ASSERT_TRUE(builder.AddStringMatch(kRuleMustHold, kFileName, big + L"*"));
    ASSERT_TRUE(AddRule(&full, IpcTag::kNtOpenFile, &builder));
  }
  auto table = NewPolicyTable();
  EXPECT_FALSE(Compile(full, table.get()));  // 9 rules of 2880 bytes exceed the 24400 bytes of data; 8 fit

  full.rules.resize(8);
  table = NewPolicyTable();
  ASSERT_TRUE(Compile(full, table.get()));
  // With eight rules, the compiled program still matches a name under the pattern.
  EXPECT_EQ(EvaluateBothSides(*table, IpcTag::kNtOpenFile, {big + L"\\f"}).result, POLICY_MATCH);

  RuleSet unknown;
  RuleBuilder builder(ASK_BROKER);
  // A builder with no conditions: AddRule finishes it, and Compile fails on the tag alone.
  ASSERT_TRUE(AddRule(&unknown, static_cast<IpcTag>(15), &builder));
  table = NewPolicyTable();
  EXPECT_FALSE(Compile(unknown, table.get()));
}

// Hand-made programs for what the builder never makes.
class RawProgram {
 public:
  // Only arguments[0] is set; the other arguments stay zero.
  RawProgram& Add(OpcodeId id, uint8_t parameter = 0, uint32_t options = 0, uint64_t arg0 = 0) {
    RuleOpcode op{};
    op.id = static_cast<uint16_t>(id);
    op.has_parameter = 1;
    op.parameter = parameter;
    op.options = options;
    op.arguments[0] = arg0;
    ops_.push_back(op);
    return *this;
  }
  std::vector<uint8_t> Bytes(uint64_t count_override = 0) const {
    // 16 bytes of padding, then the count at 16 and the opcodes at 24, so 16 is the program offset
    // passed to Evaluate.
    std::vector<uint8_t> bytes(16 + 8 + 40 * ops_.size());
    // A zero override means the real count is used.
    const uint64_t count = count_override ? count_override : ops_.size();
    std::memcpy(bytes.data() + 16, &count, 8);
    if (!ops_.empty()) std::memcpy(bytes.data() + 24, ops_.data(), 40 * ops_.size());
    return bytes;
  }

 private:
  std::vector<RuleOpcode> ops_;
};

TEST(PolicyEngineTest, ProgramEdgeCases) {
  const uint32_t value = 7;
  ParamSet one;
  one.count = 1;
  one.entries[0] = {ArgType::kUint32, &value};
  ParamSet none;

  struct RawCase {
    const char* what;
    std::vector<uint8_t> bytes;
    uint32_t options;
    const ParamSet* params;
    PolicyResult result;
  };
  // Opcodes running out before an action is reached gives POLICY_ERROR, while a condition failing
  // before the action gives NO_POLICY_MATCH. An opcode flagged kOpOrEvaluation is ORed with those
  // after it, through the first unflagged one: false OR true OR false holds. A count of ~0ull / 8
  // opcodes of 40 bytes makes any size computed by multiplying wrap past 64 bits.
  const std::vector<RawCase> cases = {
      {"no opcodes", RawProgram().Bytes(), kShortEval, &one, NO_POLICY_MATCH},
      {"condition holds", RawProgram().Add(OpcodeId::kNumberEquals, 0, 0, 7).Add(OpcodeId::kAction, 0, 0, ASK_BROKER).Bytes(),
       kShortEval, &one, POLICY_MATCH},
      {"negated condition holds",
       RawProgram().Add(OpcodeId::kNumberEquals, 0, kOpNegate, 7).Add(OpcodeId::kAction, 0, 0, ASK_BROKER).Bytes(),
       kShortEval, &one, NO_POLICY_MATCH},
      {"negated condition fails",
       RawProgram().Add(OpcodeId::kNumberEquals, 0, kOpNegate, 8).Add(OpcodeId::kAction, 0, 0, ASK_BROKER).Bytes(),
       kShortEval, &one, POLICY_MATCH},
      {"ends in a true condition", RawProgram().Add(OpcodeId::kAlwaysTrue).Bytes(), kShortEval, &one, POLICY_ERROR},
      {"without short evaluation", RawProgram().Add(OpcodeId::kAction, 0, 0, ASK_BROKER).Bytes(), 0, &one, POLICY_ERROR},
      {"parameter beyond the set, stop on errors",
       RawProgram().Add(OpcodeId::kNumberEquals, 3, 0, 7).Add(OpcodeId::kAction, 0, 0, ASK_BROKER).Bytes(),
       kShortEval | kStopOnErrors, &one, POLICY_ERROR},
      {"parameter beyond the set never lets the action fire",
       RawProgram().Add(OpcodeId::kNumberEquals, 3, 0, 7).Add(OpcodeId::kAction, 0, 0, ASK_BROKER).Bytes(),
       kShortEval, &one, NO_POLICY_MATCH},
      {"no parameters", RawProgram().Add(OpcodeId::kAction, 0, 0, ASK_BROKER).Bytes(), kShortEval | kStopOnErrors, &none,
       POLICY_ERROR},
      {"no parameter set", RawProgram().Add(OpcodeId::kAction, 0, 0, ASK_BROKER).Bytes(), kShortEval | kStopOnErrors,
       nullptr, POLICY_ERROR},
      {"unknown opcode", RawProgram().Add(static_cast<OpcodeId>(9)).Add(OpcodeId::kAction, 0, 0, ASK_BROKER).Bytes(),
       kShortEval | kStopOnErrors, &one, POLICY_ERROR},
      {"OR of a false and a true",
       RawProgram()
           .Add(OpcodeId::kAlwaysFalse, 0, kOpOrEvaluation)
           .Add(OpcodeId::kAlwaysTrue, 0, kOpOrEvaluation)
           .Add(OpcodeId::kAlwaysFalse)
           .Add(OpcodeId::kAction, 0, 0, ASK_BROKER)
           .Bytes(),
       kShortEval, &one, POLICY_MATCH},
      {"count beyond the bytes", RawProgram().Add(OpcodeId::kAction, 0, 0, ASK_BROKER).Bytes(1000000), kShortEval, &one,
       POLICY_ERROR},
      {"count that overflows", RawProgram().Add(OpcodeId::kAction, 0, 0, ASK_BROKER).Bytes(~0ull / 8), kShortEval, &one,
       POLICY_ERROR},
  };
  for (const RawCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Every raw program starts at offset 16.
    EXPECT_EQ(Evaluate(c.bytes, 16, c.options, c.params).result, c.result);
  }
  // Offset 0 means no program, and an offset past the bytes is also no match rather than an error.
  EXPECT_EQ(Evaluate(RawProgram().Bytes(), 0, kShortEval, &one).result, NO_POLICY_MATCH);
  EXPECT_EQ(Evaluate(RawProgram().Bytes(), 100000, kShortEval, &one).result, NO_POLICY_MATCH);
}

TEST(PolicyEngineTest, StringsOutsideTheRegionAreErrors) {
  const wchar_t* name = L"abc";
  ParamSet params;
  params.count = 1;
  params.entries[0] = {ArgType::kWString, &name};
  // 4096 lies past the bytes, and ~0 - 20 wraps when added to the opcode's position. 40 points
  // back into the program: 24 + 40 = 64, where the action opcode starts.
  for (uint64_t offset : {uint64_t{4096}, ~uint64_t{0} - 20, uint64_t{40}}) {
    SCOPED_TRACE(offset);
    auto bytes = RawProgram().Add(OpcodeId::kWideStringMatch, 0, 0, offset).Add(OpcodeId::kAction, 0, 0, ASK_BROKER).Bytes();
    RuleOpcode op;
    std::memcpy(&op, bytes.data() + 24, sizeof(op));
    // Add sets only arguments[0], so the length of 3 characters is patched into the bytes.
    op.arguments[1] = 3;
    std::memcpy(bytes.data() + 24, &op, sizeof(op));
    // Offset 40 lands inside the region (on the action opcode): compared, not matched.
    EXPECT_EQ(Evaluate(bytes, 16, kShortEval | kStopOnErrors, &params).result,
              offset == 40 ? NO_POLICY_MATCH : POLICY_ERROR);
  }
}

TEST(PolicyEngineTest, QueryTableChecksTheSharedCopy) {
  auto table = CompileRules({{ASK_BROKER, L"\\??\\c:\\dir\\*"}});
  FileParams params({L"\\??\\c:\\dir\\f"});
  const auto* bytes = table->bytes().data();
  EXPECT_TRUE(QueryTableAt(bytes, kPolicyTableSize, IpcTag::kNtCreateFile, params.set));
  EXPECT_FALSE(QueryTableAt(nullptr, kPolicyTableSize, IpcTag::kNtCreateFile, params.set));
  EXPECT_FALSE(QueryTableAt(bytes, 1024, IpcTag::kNtCreateFile, params.set));  // shared less than data_size
  EXPECT_FALSE(QueryTableAt(bytes, kPolicyTableSize, IpcTag::kUnused, params.set));
  // One parameter marked kInvalid rejects the whole query, even though this rule reads only the
  // name.
  params.set.entries[kFileAccess].type = ArgType::kInvalid;
  EXPECT_FALSE(QueryTableAt(bytes, kPolicyTableSize, IpcTag::kNtCreateFile, params.set));

  // A child that damaged its own copy reads nothing outside it.
  auto damaged = CompileRules({{ASK_BROKER, L"\\??\\c:\\dir\\*"}});
  damaged->entry[3] = kPolicyTableDataSize;  // near the end of the data: the opcode count runs out of it
  uint64_t big = 1000;
  // A count of 1000 calls for 40000 bytes of opcodes after that offset, far more than remain
  // before the limit QueryTableAt passes to Evaluate.
  std::memcpy(reinterpret_cast<uint8_t*>(damaged.get()) + kPolicyTableDataSize, &big, 8);
  FileParams again({L"\\??\\c:\\dir\\f"});
  EXPECT_FALSE(QueryTableAt(damaged->bytes().data(), kPolicyTableSize, IpcTag::kNtCreateFile, again.set));
}

}  // namespace
}  // namespace sandbox
