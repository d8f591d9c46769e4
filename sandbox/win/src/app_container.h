#ifndef SANDBOX_WIN_SRC_APP_CONTAINER_H_
#define SANDBOX_WIN_SRC_APP_CONTAINER_H_

// The identity of an app container: its package SID and the capabilities a child gets with it,
// either registered with a profile of its own or given as a lowbox SID. SIDs are kept as plain
// bytes so token and launch code can take them as PSIDs.

#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/win/scoped_generic.h"

namespace sandbox {

// One SID in its binary form.
using SidBytes = std::vector<uint8_t>;

std::optional<SidBytes> SidFromString(std::wstring_view text);
// "S-1-…"; empty for bytes that are not a SID.
std::wstring SidToString(const SidBytes& sid);
inline PSID AsPsid(const SidBytes& sid) { return const_cast<uint8_t*>(sid.data()); }

// S-1-15-3-(number + 1).
SidBytes WellKnownCapabilitySid(uint32_t number);
// The capability a name stands for: a well-known one for the twelve names the system knows,
// else one derived from the name's digest. Empty when the digest cannot be computed.
std::optional<SidBytes> NamedCapabilitySid(std::wstring_view name);

// `dacl` with the package SID granted all file access, inherited by files and folders below:
// the DACL of a profile's "AC" folder. Invalid when it cannot be built.
base::win::ScopedLocalFree<ACL*> DaclGrantingPackageAccess(ACL* dacl, const SidBytes& package_sid);

enum class AppContainerType : uint32_t {
  kProfile = 2,  // registered by package name, with a profile folder
  kLowbox = 3,   // given as a SID string; the lowbox tokens carry it
};

// The 24-byte capabilities record of a process's creation attributes, with the SIDs it points to.
class SecurityCapabilitiesBlock {
 public:
  SecurityCapabilitiesBlock(const SidBytes& package_sid, const std::vector<SidBytes>& capabilities);
  SecurityCapabilitiesBlock(const SecurityCapabilitiesBlock&) = delete;
  SecurityCapabilitiesBlock& operator=(const SecurityCapabilitiesBlock&) = delete;

  SECURITY_CAPABILITIES* get() { return &value_; }

 private:
  SidBytes package_sid_;
  std::vector<SidBytes> capability_sids_;
  std::vector<SID_AND_ATTRIBUTES> capabilities_;
  SECURITY_CAPABILITIES value_ = {};
};
static_assert(sizeof(SECURITY_CAPABILITIES) == 24);

// The system calls profile creation makes, which Wine does not have.
class AppContainerSystem {
 public:
  virtual ~AppContainerSystem() = default;
  // The package SID for a package name; empty when the system cannot derive one.
  virtual std::optional<SidBytes> DeriveSid(const std::wstring& package_name) = 0;
  virtual HRESULT RegisterSid(const SidBytes& sid, const std::wstring& package_name,
                              const std::wstring& display_name) = 0;
  virtual void UnregisterSid(const SidBytes& sid) = 0;
  // The user's local application data folder.
  virtual std::optional<std::wstring> LocalAppDataFolder() = 0;
};

// The system itself, every function looked up at run time.
AppContainerSystem* RealAppContainerSystem();

// Display name of every profile the sandbox registers.
inline constexpr wchar_t kAppContainerDisplayName[] = L"Ostrel Sandbox";

class AppContainerInfo {
 public:
  // A container registered under `package_name` with its profile folder; null when the profile
  // cannot be made (then nothing of it is left behind).
  static std::unique_ptr<AppContainerInfo> CreateProfile(const std::wstring& package_name,
                                                         AppContainerSystem* system);
  // A lowbox container for the SID `sid_string`; null when it is not a SID.
  static std::unique_ptr<AppContainerInfo> CreateLowbox(std::wstring_view sid_string);

  virtual ~AppContainerInfo();
  AppContainerInfo(const AppContainerInfo&) = delete;
  AppContainerInfo& operator=(const AppContainerInfo&) = delete;

  // Capabilities go to both lists; impersonation capabilities to the impersonation list only.
  virtual void AddCapability(uint32_t well_known);
  virtual void AddCapability(std::wstring_view name);
  virtual bool AddCapabilitySid(std::wstring_view sid_string);
  virtual void AddImpersonationCapability(uint32_t well_known);
  virtual void AddImpersonationCapability(std::wstring_view name);
  virtual bool AddImpersonationCapabilitySid(std::wstring_view sid_string);
  virtual void SetLowPrivilege(bool low_privilege);
  virtual bool LowPrivilege() const;
  virtual AppContainerType Type() const;
  // For the process: its capabilities block and its lowbox lockdown token.
  virtual const std::vector<SidBytes>& Capabilities() const;
  // For the lowbox initial token.
  virtual const std::vector<SidBytes>& ImpersonationCapabilities() const;
  virtual std::unique_ptr<SecurityCapabilitiesBlock> SecurityCapabilities() const;

  const std::wstring& package_name() const { return package_name_; }
  const SidBytes& package_sid() const { return package_sid_; }

 private:
  AppContainerInfo(std::wstring package_name, SidBytes package_sid, AppContainerType type);

  std::wstring package_name_;
  SidBytes package_sid_;
  bool low_privilege_ = false;
  std::vector<SidBytes> capabilities_;
  std::vector<SidBytes> impersonation_capabilities_;
  AppContainerType type_;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_APP_CONTAINER_H_
