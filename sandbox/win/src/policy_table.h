#ifndef SANDBOX_WIN_SRC_POLICY_TABLE_H_
#define SANDBOX_WIN_SRC_POLICY_TABLE_H_

// The compiled rules: one fixed block that the broker evaluates and every child gets a copy of.
// Plain functions over bytes, like the evaluator.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "sandbox/win/src/ipc_tags.h"
#include "sandbox/win/src/policy_engine.h"

namespace sandbox {

constexpr size_t kPolicyTableSize = 0x6000;
constexpr size_t kPolicyTableHeaderSize = 128;
constexpr uint64_t kPolicyTableDataSize = kPolicyTableSize - 176;

// entry[tag] is the offset of the tag's program from the table's start, 0 when there is none.
// The offsets are the same in the broker's table and the child's copy, so both evaluate the
// same bytes.
struct PolicyTable {
  uint64_t entry[kMaxIpcTag];
  uint64_t data_size;
  uint8_t data[kPolicyTableSize - kPolicyTableHeaderSize];

  std::span<const uint8_t> bytes() const { return {reinterpret_cast<const uint8_t*>(this), kPolicyTableSize}; }
};
static_assert(sizeof(PolicyTable) == kPolicyTableSize);
static_assert(offsetof(PolicyTable, data_size) == 120);
static_assert(offsetof(PolicyTable, data) == kPolicyTableHeaderSize);

// A zero-filled table ready for Compile.
std::unique_ptr<PolicyTable> NewPolicyTable();

// The program of `tag` in `table`, evaluated with short evaluation.
EvalOutcome EvaluateTable(std::span<const uint8_t> table, IpcTag tag, const ParamSet& params);

// The child's shortcut over its copy of the table at `table` of `shared_bytes`: true only when
// the program of `tag` asks the broker for these parameters.
bool QueryTableAt(const uint8_t* table, uint64_t shared_bytes, IpcTag tag, const ParamSet& params);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_POLICY_TABLE_H_
