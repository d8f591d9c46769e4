/*
 * Holds a SID as its raw bytes, built in one of three ways: copying an existing SID, assembling
 * the binary layout from an authority and sub-authorities, or parsing through the system's string
 * conversion. FromKnown and GenerateRandom both feed FromParts, so every well-known SID is
 * produced without a system lookup. The byte vector is the only state. An empty vector marks an
 * absent or invalid SID, which get() turns into null and ToString() into an empty string.
 */
#include "sandbox/win/src/sid.h"

#include <bcrypt.h>
#include <sddl.h>

#include "base/logging.h"
#include "base/win/scoped_generic.h"

namespace sandbox {

Sid Sid::FromPsid(const void* sid) {
  Sid result;
  PSID psid = const_cast<void*>(sid);
  // Validity is checked before GetLengthSid, whose result is meaningless on a malformed SID; a
  // null or invalid pointer yields an empty Sid.
  if (!psid || !::IsValidSid(psid)) return result;
  const DWORD length = ::GetLengthSid(psid);
  const auto* bytes = static_cast<const uint8_t*>(sid);
  result.bytes_.assign(bytes, bytes + length);
  return result;
}

Sid Sid::FromParts(uint64_t authority, const std::vector<uint32_t>& sub_authorities) {
  // More sub-authorities than SID_MAX_SUB_AUTHORITIES stops the process instead of returning a
  // value.
  CHECK(sub_authorities.size() <= SID_MAX_SUB_AUTHORITIES);
  Sid result;
  // Layout: a revision byte, a count byte, six authority bytes, then four bytes per sub-authority.
  // Authority 5 with {32, 544} takes 16 bytes, and its authority bytes are 0,0,0,0,0,5.
  result.bytes_.resize(8 + 4 * sub_authorities.size());
  result.bytes_[0] = SID_REVISION;
  result.bytes_[1] = static_cast<uint8_t>(sub_authorities.size());
  // The identifier authority is stored big-endian in six bytes.
  for (int i = 0; i < 6; ++i) result.bytes_[2 + i] = static_cast<uint8_t>(authority >> (8 * (5 - i)));
  for (size_t i = 0; i < sub_authorities.size(); ++i) {
    // Each sub-authority is written least significant byte first, so 544 (0x220) becomes 0x20,
    // 0x02, 0x00, 0x00.
    for (int b = 0; b < 4; ++b) result.bytes_[8 + 4 * i + b] = static_cast<uint8_t>(sub_authorities[i] >> (8 * b));
  }
  return result;
}

Sid Sid::FromKnown(WellKnownSid known) {
  switch (known) {
    // Each case builds the SID shown beside its enumerator in the header; kBuiltinAdministrators,
    // for example, is authority 5 with sub-authorities 32 and 544.
    case WellKnownSid::kNull: return FromParts(0, {0});
    case WellKnownSid::kWorld: return FromParts(1, {0});
    case WellKnownSid::kCreatorOwner: return FromParts(3, {0});
    case WellKnownSid::kNetwork: return FromParts(5, {2});
    case WellKnownSid::kBatch: return FromParts(5, {3});
    case WellKnownSid::kInteractive: return FromParts(5, {4});
    case WellKnownSid::kService: return FromParts(5, {6});
    case WellKnownSid::kAnonymous: return FromParts(5, {7});
    case WellKnownSid::kSelf: return FromParts(5, {10});
    case WellKnownSid::kAuthenticatedUser: return FromParts(5, {11});
    case WellKnownSid::kRestricted: return FromParts(5, {12});
    case WellKnownSid::kLocalSystem: return FromParts(5, {18});
    case WellKnownSid::kLocalService: return FromParts(5, {19});
    case WellKnownSid::kNetworkService: return FromParts(5, {20});
    case WellKnownSid::kBuiltinAdministrators: return FromParts(5, {32, 544});
    case WellKnownSid::kBuiltinUsers: return FromParts(5, {32, 545});
    case WellKnownSid::kBuiltinGuests: return FromParts(5, {32, 546});
    case WellKnownSid::kUntrustedLabel: return FromParts(16, {0});
    case WellKnownSid::kLowLabel: return FromParts(16, {4096});
    case WellKnownSid::kMediumLabel: return FromParts(16, {8192});
    case WellKnownSid::kHighLabel: return FromParts(16, {12288});
    case WellKnownSid::kSystemLabel: return FromParts(16, {16384});
    case WellKnownSid::kWriteRestricted: return FromParts(5, {33});
    case WellKnownSid::kCreatorOwnerRights: return FromParts(3, {4});
    case WellKnownSid::kAllApplicationPackages: return FromParts(15, {2, 1});
    case WellKnownSid::kAllRestrictedApplicationPackages: return FromParts(15, {2, 2});
  }
  // A value outside the enumeration ends here, and where NOTREACHED does not stop the process it
  // yields an empty Sid.
  NOTREACHED();
  return {};
}

std::optional<Sid> Sid::FromString(const std::wstring& text) {
  base::win::ScopedLocalFree<PSID> sid;
  // The system allocates the parsed SID, and the scoped holder releases it after FromPsid has
  // copied the bytes out.
  if (!::ConvertStringSidToSidW(text.c_str(), sid.Receive())) return std::nullopt;
  return FromPsid(sid.get());
}

Sid Sid::GenerateRandom() {
  uint32_t parts[4] = {};
  const NTSTATUS status =
      ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(parts), sizeof(parts), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  // A generator failure stops the process, so a Sid is never built from the zeroed buffer.
  CHECK(status == 0) << "BCryptGenRandom " << std::hex << status;
  // The sixteen random bytes become four sub-authorities under authority 0.
  return FromParts(0, {parts[0], parts[1], parts[2], parts[3]});
}

std::wstring Sid::ToString() const {
  // An empty Sid and a failed conversion both give an empty string, so callers cannot tell them
  // apart.
  if (empty()) return {};
  base::win::ScopedLocalFree<wchar_t*> text;
  if (!::ConvertSidToStringSidW(get(), text.Receive())) return {};
  return text.get();
}

}  // namespace sandbox
