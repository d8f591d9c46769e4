/*
 * Creates empty policy tables and looks up a tag's program in one, either the broker's own table
 * or a child's shared copy. Both paths read the tag's entry as a byte offset and hand it to
 * Evaluate. The child path first checks the copy's header and the parameters against what was
 * shared.
 */
#include "sandbox/win/src/policy_table.h"

#include <algorithm>
#include <cstring>

namespace sandbox {

std::unique_ptr<PolicyTable> NewPolicyTable() {
  auto table = std::make_unique<PolicyTable>();
  // Zeroing makes every entry 0, which lookups treat as no program.
  std::memset(table.get(), 0, sizeof(PolicyTable));
  table->data_size = kPolicyTableDataSize;
  return table;
}

EvalOutcome EvaluateTable(std::span<const uint8_t> table, IpcTag tag, const ParamSet& params) {
  const auto index = static_cast<uint32_t>(tag);
  if (index >= kMaxIpcTag || table.size() < kPolicyTableHeaderSize) return {};
  uint64_t entry;
  // memcpy reads the entry whatever the span's alignment.
  std::memcpy(&entry, table.data() + index * sizeof(uint64_t), sizeof(entry));
  return Evaluate(table, entry, kShortEval, &params);
}

bool QueryTableAt(const uint8_t* table, uint64_t shared_bytes, IpcTag tag, const ParamSet& params) {
  const auto index = static_cast<uint32_t>(tag);
  if (index < 1 || index >= kMaxIpcTag || !table || shared_bytes < kPolicyTableHeaderSize) return false;
  uint64_t entry, data_size;
  std::memcpy(&entry, table + index * sizeof(uint64_t), sizeof(entry));
  std::memcpy(&data_size, table + offsetof(PolicyTable, data_size), sizeof(data_size));
  // An entry of 0 means the tag has no program.
  if (entry == 0 || entry > data_size || data_size > shared_bytes) return false;
  if (params.count > kMaxParamSetCount) return false;
  for (size_t i = 0; i < params.count; ++i) {
    if (params.entries[i].type == ArgType::kInvalid) return false;
  }
  // Nothing past the data area, nor past what was shared, is ever read.
  const uint64_t limit = std::min<uint64_t>(shared_bytes, kPolicyTableHeaderSize + data_size);
  const EvalOutcome outcome = Evaluate({table, static_cast<size_t>(limit)}, entry, kShortEval, &params);
  // Any other outcome, a DENY_ACCESS match or an error included, gives false.
  return outcome.result == POLICY_MATCH && outcome.action == ASK_BROKER;
}

}  // namespace sandbox
