// A rule table as a sandboxed child holds it in shared memory, evaluated for a call's
// parameters: the first bytes are the parameters (an access mask, an open-only flag and a name),
// the rest the table. The child's evaluator never asks where the broker's would not, and every
// answer is one the rule language has.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/logging.h"
#include "sandbox/win/src/policy_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kParameterBytes = 8;
  if (size < kParameterBytes) return 0;
  uint32_t access;
  uint32_t open_only;
  std::memcpy(&access, data, sizeof(access));
  std::memcpy(&open_only, data + 4, sizeof(open_only));
  data += kParameterBytes;
  size -= kParameterBytes;
  if (size == 0) return 0;

  // The name: up to 64 characters from the input's start, the table after them.
  const size_t name_length = std::min<size_t>(size / 2, data[0] % 65);
  // Built with 16-bit wide characters, as on Windows: no wide string of the C++ library here.
  static_assert(sizeof(wchar_t) == 2);
  std::vector<wchar_t> name(name_length + 1, 0);
  for (size_t i = 0; i < name_length; ++i) name[i] = static_cast<wchar_t>(data[2 * i] | data[2 * i + 1] << 8);
  data += 2 * name_length;
  size -= 2 * name_length;

  std::vector<uint8_t> table(sandbox::kPolicyTableSize, 0);
  std::memcpy(table.data(), data, std::min(size, table.size()));

  const wchar_t* name_pointer = name.data();
  sandbox::ParamSet params;
  params.count = 3;
  params.entries[sandbox::kFileName] = {sandbox::ArgType::kWString, &name_pointer};
  params.entries[sandbox::kFileAccess] = {sandbox::ArgType::kUint32, &access};
  params.entries[sandbox::kFileOpenOnly] = {sandbox::ArgType::kUint32, &open_only};

  for (uint32_t tag = 0; tag < sandbox::kMaxIpcTag + 1; ++tag) {
    const auto ipc_tag = static_cast<sandbox::IpcTag>(tag);
    const sandbox::EvalOutcome outcome = sandbox::EvaluateTable(table, ipc_tag, params);
    CHECK(outcome.result == sandbox::NO_POLICY_MATCH || outcome.result == sandbox::POLICY_MATCH ||
          outcome.result == sandbox::POLICY_ERROR);
    if (outcome.result == sandbox::POLICY_MATCH) {
      CHECK(outcome.action >= sandbox::ASK_BROKER && outcome.action <= sandbox::FAKE_ACCESS_DENIED);
    }
    // The child's shortcut over its copy trusts less of it (the recorded data size, offsets
    // within it), so on damaged bytes it may decline where the broker's evaluation asks; but it
    // never asks the broker for a call the broker's own evaluation of the same bytes would not.
    const bool asks = sandbox::QueryTableAt(table.data(), table.size(), ipc_tag, params);
    if (asks) CHECK(outcome.result == sandbox::POLICY_MATCH && outcome.action == sandbox::ASK_BROKER);
  }
  return 0;
}
