/*
 * Builds a new DACL by applying a list of access changes, one SetEntriesInAclW call per entry,
 * each call reading the ACL the previous call produced. The working ACL is kept as owned bytes, so
 * each system-allocated ACL can be freed right after it is copied.
 */
#include "sandbox/win/src/acl.h"

#include <aclapi.h>

#include <cstring>

#include "base/logging.h"
#include "base/win/scoped_generic.h"

namespace sandbox {

namespace {

// Maps each sandbox access mode one to one onto the system's ACCESS_MODE value.
ACCESS_MODE ToSystemMode(AccessMode mode) {
  switch (mode) {
    case AccessMode::kGrant: return GRANT_ACCESS;
    case AccessMode::kSet: return SET_ACCESS;
    case AccessMode::kDeny: return DENY_ACCESS;
    case AccessMode::kRevoke: return REVOKE_ACCESS;
  }
  NOTREACHED();
  return NOT_USED_ACCESS;
}

}  // namespace

DWORD ApplyAccessEntries(const ACL* acl, const std::vector<AccessEntry>& entries, std::vector<uint8_t>* result) {
  std::vector<uint8_t> current;
  // A null `acl` leaves `current` empty, which is passed on as a null DACL. With no entries,
  // `result` is then an empty vector or a plain copy of `acl`.
  if (acl) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(acl);
    current.assign(bytes, bytes + acl->AclSize);
  }
  // One entry per call, so that each change sees the result of the one before, as the order of
  // grants and revokes matters.
  for (const AccessEntry& entry : entries) {
    CHECK(!entry.sid.empty());
    EXPLICIT_ACCESS_W access = {};
    access.grfAccessMode = ToSystemMode(entry.mode);
    access.grfAccessPermissions = entry.access;
    access.grfInheritance = entry.inheritance;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
    access.Trustee.ptstrName = static_cast<wchar_t*>(entry.sid.get());
    base::win::ScopedLocalFree<PACL> updated;
    const DWORD error = ::SetEntriesInAclW(
        1, &access, current.empty() ? nullptr : reinterpret_cast<PACL>(current.data()), updated.Receive());
    if (error != ERROR_SUCCESS) {
      LOG(ERROR) << "SetEntriesInAclW: " << error;
      return error;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(updated.get());
    // The copy has to happen before `updated` leaves scope and frees the system's buffer. On an
    // early error return `*result` is left untouched.
    current.assign(bytes, bytes + updated.get()->AclSize);
  }
  *result = std::move(current);
  return ERROR_SUCCESS;
}

}  // namespace sandbox
