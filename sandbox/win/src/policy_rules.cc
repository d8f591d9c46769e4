/*
 * Builds one rule at a time in a fixed 4144-byte buffer, then compiles finished rules into a
 * policy table with one program per IPC tag. A RuleBuilder places opcodes upward after an 8-byte
 * count. The strings they match go downward from the buffer's end, and each string opcode records
 * its string's offset relative to itself. AddRule finishes a builder and stores a copy of it in a
 * RuleSet. Compile groups those copies by tag, copies their opcodes and strings into the table,
 * and rebases every string offset to its new place.
 */
#include "sandbox/win/src/policy_rules.h"

#include <cstring>
#include <map>

#include "base/logging.h"

namespace sandbox {

namespace {
// Size of the opcode count that opens a builder's buffer; the first opcode starts right after it.
constexpr size_t kCountSize = sizeof(uint64_t);

// A program of n opcodes takes 8 + 40 n bytes, rounded up to 48 so every program starts aligned.
size_t ProgramSpan(uint64_t count) {
  const size_t size = kProgramHeaderSize + count * sizeof(RuleOpcode);
  // Example: 3 opcodes take 8 + 120 = 128 bytes, and (128 + 47) / 48 * 48 = 144.
  return (size + 47) / 48 * 48;
}
}  // namespace

// Opcodes grow from begin_ upward and strings from end_ downward; the gap between them is the free
// range both draw on. The zero-filled buffer starts with a count of 0.
RuleBuilder::RuleBuilder(RuleAction action) : begin_(kCountSize), end_(kBufferSize), action_(action) {}

uint64_t RuleBuilder::opcode_count() const {
  uint64_t count;
  // memcpy reads the count as raw bytes, so no uint64_t object has to live inside the byte array.
  std::memcpy(&count, buffer_.data(), sizeof(count));
  return count;
}

void RuleBuilder::SetOpcodeCount(uint64_t count) { std::memcpy(buffer_.data(), &count, sizeof(count)); }

const RuleOpcode* RuleBuilder::opcode(size_t index) const {
  // An index at or past the count yields nullptr.
  if (index >= opcode_count()) return nullptr;
  return reinterpret_cast<const RuleOpcode*>(buffer_.data() + kCountSize + index * sizeof(RuleOpcode));
}

RuleOpcode* RuleBuilder::NewOpcode(OpcodeId id, uint8_t parameter, uint32_t options) {
  // Fails, leaving the builder unchanged, when fewer bytes than one opcode remain between begin_
  // and end_.
  if (end_ - begin_ < sizeof(RuleOpcode)) return nullptr;
  auto* op = reinterpret_cast<RuleOpcode*>(buffer_.data() + begin_);
  std::memset(op, 0, sizeof(*op));
  op->id = static_cast<uint16_t>(id);
  // Every opcode made here is marked as reading a parameter, the action opcode included (with
  // parameter 0).
  op->has_parameter = 1;
  op->parameter = parameter;
  op->options = options;
  begin_ += sizeof(RuleOpcode);
  SetOpcodeCount(opcode_count() + 1);
  return op;
}

bool RuleBuilder::AddStringOpcode(uint8_t parameter, std::wstring_view fragment, uint64_t start,
                                  bool exact_length, uint32_t options) {
  if (fragment.empty()) return false;
  // Two bytes per character plus a two-byte terminator: "abc" takes 8 bytes.
  const size_t string_bytes = 2 * fragment.size() + 2;
  // Testing the opcode size first keeps the second subtraction from wrapping; the opcode and its
  // string must fit together.
  if (end_ - begin_ < sizeof(RuleOpcode) || end_ - begin_ - sizeof(RuleOpcode) < string_bytes) return false;
  const size_t opcode_offset = begin_;
  RuleOpcode* op = NewOpcode(OpcodeId::kWideStringMatch, parameter, options);
  end_ -= string_bytes;
  std::memcpy(buffer_.data() + end_, fragment.data(), 2 * fragment.size());
  std::memset(buffer_.data() + end_ + 2 * fragment.size(), 0, 2);
  // The offset is relative to the opcode, so it stays valid when the whole buffer is copied. On a
  // fresh builder, fragment "abc" puts the opcode at 8, end_ drops from 4144 to 4136, and
  // arguments[0] becomes 4128.
  op->arguments[0] = end_ - opcode_offset;
  // Counted in characters, not bytes.
  op->arguments[1] = fragment.size();
  op->arguments[2] = start;
  op->arguments[3] = exact_length ? 1 : 0;
  return true;
}

bool RuleBuilder::AddStringMatch(RuleKind kind, uint8_t parameter, std::wstring_view pattern) {
  if (done_ || pattern.empty()) return false;
  // A failing pattern leaves the rule as it was.
  const RuleBuilder saved = *this;
  const uint32_t negate = kind == kRuleMustNotHold ? kOpNegate : 0;
  std::wstring_view::size_type fragment_start = 0;
  bool star_seen = false;
  bool ok = true;
  // Each '*' closes the fragment before it. A fragment after an earlier star seeks forward for its
  // text; the first fragment starts at 0. In a must-not-hold pattern, each piece gets kOpNegate
  // with kOpOrEvaluation, so the negated pieces are ORed and the condition holds once any piece is
  // missing. For "a*b*c", "a" gets start 0, "b" gets kSeekForward, and "c" is handled after the
  // loop.
  for (size_t i = 0; i < pattern.size() && ok; ++i) {
    const wchar_t c = pattern[i];
    if (c == L'*') {
      // Two stars in a row fail the whole pattern.
      if (i > 0 && pattern[i - 1] == L'*') {
        ok = false;
        break;
      }
      // A leading star adds no fragment, only marks later fragments as following a star.
      if (i > fragment_start) {
        ok = AddStringOpcode(parameter, pattern.substr(fragment_start, i - fragment_start),
                             star_seen ? kSeekForward : 0, false, negate ? (kOpNegate | kOpOrEvaluation) : 0);
      }
      fragment_start = i + 1;
      star_seen = true;
    } else if (c == L'/' && i + 1 < pattern.size() && pattern[i + 1] == L'?') {
      // '/?' stops the process through CHECK instead of returning false.
      CHECK(false && "'/?' in a rule pattern is not supported");
    }
  }
  if (ok && fragment_start < pattern.size()) {
    // The last fragment clears the context. After a star it must end the string (kSeekToEnd); with
    // no star at all it must equal the whole string (exact length), as for "plain".
    ok = AddStringOpcode(parameter, pattern.substr(fragment_start), star_seen ? kSeekToEnd : 0, !star_seen,
                         kOpClearContext | negate);
  } else if (ok && pattern.back() == L'*' && opcode_count() > saved.opcode_count()) {
    auto* last = const_cast<RuleOpcode*>(opcode(opcode_count() - 1));
    last->options = kOpClearContext | negate;
  }
  // Restores buffer, count and both ends, so a pattern that failed partway leaves none of its
  // opcodes behind.
  if (!ok) *this = saved;
  return ok;
}

bool RuleBuilder::AddNumberMatch(RuleKind kind, uint8_t parameter, uint32_t value) {
  if (done_) return false;
  RuleOpcode* op = NewOpcode(OpcodeId::kNumberEquals, parameter, kind == kRuleMustNotHold ? kOpNegate : 0);
  if (!op) return false;
  op->arguments[0] = value;
  // Marks the compared value as 32 bits wide.
  op->arguments[1] = kNumberType32;
  return true;
}

bool RuleBuilder::AddNumberAndMatch(RuleKind kind, uint8_t parameter, uint32_t mask) {
  if (done_) return false;
  RuleOpcode* op = NewOpcode(OpcodeId::kNumberAndMask, parameter, kind == kRuleMustNotHold ? kOpNegate : 0);
  if (!op) return false;
  op->arguments[0] = mask;
  return true;
}

bool RuleBuilder::Finish() {
  // Calling Finish again succeeds without adding a second action.
  if (done_) return true;
  RuleOpcode* op = NewOpcode(OpcodeId::kAction, 0, 0);
  // With no room for the action, done_ stays false and the rule remains open.
  if (!op) return false;
  op->arguments[0] = action_;
  done_ = true;
  return true;
}

bool AddRule(RuleSet* set, IpcTag tag, RuleBuilder* builder) {
  // Finish runs on the caller's builder, so that builder takes no further conditions afterwards;
  // the set keeps its own copy.
  if (!builder->done() && !builder->Finish()) return false;
  set->rules.emplace_back(tag, std::make_unique<RuleBuilder>(*builder));
  return true;
}

bool Compile(const RuleSet& set, PolicyTable* table) {
  // std::map visits tags in ascending order. Within a tag, rules keep the order they were added,
  // and all their opcodes form one program, rule after rule.
  std::map<uint32_t, std::vector<const RuleBuilder*>> by_tag;
  for (const auto& [tag, rule] : set.rules) by_tag[static_cast<uint32_t>(tag)].push_back(rule.get());

  auto* base = reinterpret_cast<uint8_t*>(table);
  // Programs fill the data area from the header upward and strings from data_end downward. Every
  // check below keeps the opcode cursor from passing string_cursor.
  const uint64_t data_end = kPolicyTableHeaderSize + table->data_size;
  if (data_end > kPolicyTableSize) return false;
  size_t cursor = kPolicyTableHeaderSize;
  size_t string_cursor = data_end;
  for (const auto& [tag, rules] : by_tag) {
    if (tag >= kMaxIpcTag) return false;
    const size_t program = cursor;
    if (string_cursor - program < kProgramHeaderSize) return false;
    size_t next = program + kProgramHeaderSize;
    uint64_t count = 0;
    for (const RuleBuilder* rule : rules) {
      for (uint64_t i = 0; i < rule->opcode_count(); ++i) {
        if (string_cursor - next < sizeof(RuleOpcode)) return false;
        RuleOpcode op = *rule->opcode(i);
        if (static_cast<OpcodeId>(op.id) == OpcodeId::kWideStringMatch) {
          // Strings travel without their terminator: the opcode knows the length.
          const size_t bytes = 2 * op.arguments[1];
          // Where this opcode sits in the rule's buffer; its string lies arguments[0] bytes past
          // that point.
          const size_t source = reinterpret_cast<const uint8_t*>(rule->opcode(i)) - rule->program().data();
          if (string_cursor - next - sizeof(RuleOpcode) < bytes) return false;
          string_cursor -= bytes;
          std::memcpy(base + string_cursor, rule->program().data() + source + op.arguments[0], bytes);
          // Rebased to the opcode's new place: the string now lies string_cursor - next bytes past
          // it.
          op.arguments[0] = string_cursor - next;
        }
        std::memcpy(base + next, &op, sizeof(op));
        next += sizeof(RuleOpcode);
        ++count;
      }
    }
    std::memcpy(base + program, &count, sizeof(count));
    // The entry is the program's byte offset from the table's start. Tags without rules keep the 0
    // that NewPolicyTable wrote.
    table->entry[tag] = program;
    cursor = program + ProgramSpan(count);
    // Clamping keeps the next tag's header check meaningful instead of letting its subtraction
    // wrap.
    if (cursor > string_cursor) cursor = string_cursor;
  }
  return true;
}

}  // namespace sandbox
