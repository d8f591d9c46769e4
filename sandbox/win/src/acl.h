#ifndef SANDBOX_WIN_SRC_ACL_H_
#define SANDBOX_WIN_SRC_ACL_H_

#include <accctrl.h>
#include <windows.h>

#include <cstdint>
#include <vector>

#include "sandbox/win/src/sid.h"

namespace sandbox {

enum class AccessMode : uint32_t { kGrant = 0, kSet = 1, kDeny = 2, kRevoke = 3 };

// One change to a DACL.
struct AccessEntry {
  Sid sid;
  AccessMode mode = AccessMode::kGrant;
  ACCESS_MASK access = 0;
  DWORD inheritance = NO_INHERITANCE;
  friend bool operator==(const AccessEntry&, const AccessEntry&) = default;
};

// `acl` (may be null: a null DACL) with `entries` applied one after the other, as a new ACL in
// `result`. Returns the system error of the failing step, or ERROR_SUCCESS.
DWORD ApplyAccessEntries(const ACL* acl, const std::vector<AccessEntry>& entries, std::vector<uint8_t>* result);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_ACL_H_
