#ifndef SANDBOX_WIN_SRC_SANDBOX_TYPE_NAMES_H_
#define SANDBOX_WIN_SRC_SANDBOX_TYPE_NAMES_H_

// The names the policy report gives the levels and kinds of sandbox_types.h.

#include "sandbox/win/src/sandbox_types.h"

namespace sandbox {

// Each returns "Unknown" (or the end marker's own name) for a value outside its table.
const char* TokenLevelName(TokenLevel level);
const char* JobLevelName(JobLevel level);
const char* IntegrityLevelName(IntegrityLevel level);
const char* HandleCloseKindName(HandleCloseKind kind);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_SANDBOX_TYPE_NAMES_H_
