#ifndef SANDBOX_WIN_SRC_SID_H_
#define SANDBOX_WIN_SRC_SID_H_

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sandbox {

// The SIDs the token and ACL code refers to by number.
enum class WellKnownSid : uint32_t {
  kNull = 0,                               // S-1-0-0
  kWorld = 1,                              // S-1-1-0
  kCreatorOwner = 2,                       // S-1-3-0
  kNetwork = 3,                            // S-1-5-2
  kBatch = 4,                              // S-1-5-3
  kInteractive = 5,                        // S-1-5-4
  kService = 6,                            // S-1-5-6
  kAnonymous = 7,                          // S-1-5-7
  kSelf = 8,                               // S-1-5-10
  kAuthenticatedUser = 9,                  // S-1-5-11
  kRestricted = 10,                        // S-1-5-12
  kLocalSystem = 11,                       // S-1-5-18
  kLocalService = 12,                      // S-1-5-19
  kNetworkService = 13,                    // S-1-5-20
  kBuiltinAdministrators = 14,             // S-1-5-32-544
  kBuiltinUsers = 15,                      // S-1-5-32-545
  kBuiltinGuests = 16,                     // S-1-5-32-546
  kUntrustedLabel = 17,                    // S-1-16-0
  kLowLabel = 18,                          // S-1-16-4096
  kMediumLabel = 19,                       // S-1-16-8192
  kHighLabel = 20,                         // S-1-16-12288
  kSystemLabel = 21,                       // S-1-16-16384
  kWriteRestricted = 22,                   // S-1-5-33
  kCreatorOwnerRights = 23,                // S-1-3-4
  kAllApplicationPackages = 24,            // S-1-15-2-1
  kAllRestrictedApplicationPackages = 25,  // S-1-15-2-2
};

// A SID held by value. Built from its parts in memory, so the well-known SIDs do not depend on
// which SID types the system's own lookup knows.
class Sid {
 public:
  Sid() = default;
  // Copies the SID at `sid`; an empty Sid when it is null or not a valid SID.
  static Sid FromPsid(const void* sid);
  static Sid FromKnown(WellKnownSid known);
  // Nothing when `text` is not a SID in string form.
  static std::optional<Sid> FromString(const std::wstring& text);
  static Sid FromParts(uint64_t authority, const std::vector<uint32_t>& sub_authorities);
  // S-1-0-r1-r2-r3-r4 from the system's random generator.
  static Sid GenerateRandom();

  bool empty() const { return bytes_.empty(); }
  PSID get() const { return empty() ? nullptr : const_cast<uint8_t*>(bytes_.data()); }
  std::wstring ToString() const;
  friend bool operator==(const Sid& a, const Sid& b) { return a.bytes_ == b.bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_SID_H_
