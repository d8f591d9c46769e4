/*
 * Builds AppContainer identities for sandboxed processes and the capability SIDs they carry.
 * CreateProfile derives the package SID from a name and registers it while holding a named mutex.
 * For a new registration it also makes the profile folder under LocalAppData\Packages, and undoes
 * the registration if that fails; CreateLowbox instead takes a SID string as is. Capabilities come
 * from a well-known number, a name (a known list or a SHA-256 digest) or a SID string, and are
 * kept in two lists, of which only the first goes into the SecurityCapabilitiesBlock. Profile
 * system calls go through AppContainerSystem, whose real implementation looks up its functions at
 * run time.
 */
#include "sandbox/win/src/app_container.h"

#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>
#include <shlobj.h>

#include <array>
#include <cstring>

#include "base/logging.h"
#include "base/win/get_proc_address.h"
#include "base/win/scoped_generic.h"
#include "base/win/scoped_handle.h"

namespace sandbox {

namespace {

// Serialises profile creation between the browser's processes.
constexpr wchar_t kProfileLockName[] = L"_app_container_profile_lock_0278d671-c445-4dfa-a8b4-d5ccf66d4cc3";
// Capabilities named by a digest rather than a number live under S-1-15-3-1024.
constexpr DWORD kCapabilityAppRid = 1024;
// The RegisterSid result that CreateProfile treats as an earlier registration of the same SID:
// folder creation is skipped and the call succeeds.
constexpr HRESULT kAlreadyRegistered = static_cast<HRESULT>(0x800700B7);

// Copies exactly GetLengthSid bytes, so the caller may free the original SID afterwards.
SidBytes CopySid(PSID sid) {
  const auto* bytes = static_cast<const uint8_t*>(sid);
  return SidBytes(bytes, bytes + ::GetLengthSid(sid));
}

// A SID of the capability authority (S-1-15-3-…) from its sub-authorities.
SidBytes CapabilitySid(std::initializer_list<DWORD> sub_authorities) {
  SID_IDENTIFIER_AUTHORITY app_package = SECURITY_APP_PACKAGE_AUTHORITY;
  // The count covers the capability base RID plus each given value. With {1} that is two
  // sub-authorities, giving S-1-15-3-1, while the digest form in NamedCapabilitySid gives ten.
  SidBytes sid(::GetSidLengthRequired(static_cast<UCHAR>(1 + sub_authorities.size())));
  CHECK(::InitializeSid(sid.data(), &app_package, static_cast<BYTE>(1 + sub_authorities.size())));
  *::GetSidSubAuthority(sid.data(), 0) = SECURITY_CAPABILITY_BASE_RID;
  DWORD index = 1;
  for (DWORD value : sub_authorities) *::GetSidSubAuthority(sid.data(), index++) = value;
  return sid;
}

// Hashes the bytes through a fresh BCrypt provider on each call and returns nullopt when any step
// fails; the hash object is destroyed before its provider is closed.
std::optional<std::array<uint8_t, 32>> Sha256(const void* data, size_t size) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    return std::nullopt;
  }
  std::array<uint8_t, 32> digest;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = BCRYPT_SUCCESS(::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
  if (ok) {
    ok = BCRYPT_SUCCESS(::BCryptHashData(hash, static_cast<PUCHAR>(const_cast<void*>(data)),
                                         static_cast<ULONG>(size), 0)) &&
         BCRYPT_SUCCESS(::BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
    ::BCryptDestroyHash(hash);
  }
  ::BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!ok) return std::nullopt;
  return digest;
}

class RealSystem : public AppContainerSystem {
 public:
  // The derive function is looked up once, on the first call, from userenv.dll loaded only from
  // System32. The SID it returns is copied into owned bytes and then released with FreeSid.
  std::optional<SidBytes> DeriveSid(const std::wstring& package_name) override {
    using DeriveFunction = HRESULT(WINAPI*)(PCWSTR, PSID*);
    static const auto derive = base::win::GetProcAddressAs<DeriveFunction>(
        ::LoadLibraryExW(L"userenv.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32),
        "DeriveAppContainerSidFromAppContainerName");
    if (!derive) {
      LOG(ERROR) << "DeriveAppContainerSidFromAppContainerName is not available";
      return std::nullopt;
    }
    PSID sid = nullptr;
    const HRESULT result = derive(package_name.c_str(), &sid);
    if (FAILED(result) || !sid) {
      LOG(ERROR) << "DeriveAppContainerSidFromAppContainerName: " << logging::SystemErrorCodeToString(result);
      return std::nullopt;
    }
    SidBytes bytes = CopySid(sid);
    ::FreeSid(sid);
    return bytes;
  }

  // A missing AppContainerRegisterSid is reported as an HRESULT for ERROR_PROC_NOT_FOUND, so
  // CreateProfile fails rather than skipping registration.
  HRESULT RegisterSid(const SidBytes& sid, const std::wstring& package_name,
                      const std::wstring& display_name) override {
    using RegisterFunction = HRESULT(WINAPI*)(PSID, PCWSTR, PCWSTR);
    static const auto register_sid =
        base::win::GetProcAddressAs<RegisterFunction>(KernelBase(), "AppContainerRegisterSid");
    if (!register_sid) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    return register_sid(AsPsid(sid), package_name.c_str(), display_name.c_str());
  }

  // Best effort only: nothing happens when the function is missing, and its result is ignored.
  void UnregisterSid(const SidBytes& sid) override {
    using UnregisterFunction = HRESULT(WINAPI*)(PSID);
    static const auto unregister_sid =
        base::win::GetProcAddressAs<UnregisterFunction>(KernelBase(), "AppContainerUnregisterSid");
    if (unregister_sid) unregister_sid(AsPsid(sid));
  }

  // The shell allocates the path; CoTaskMemTraits frees it once it has been copied into the
  // returned string.
  std::optional<std::wstring> LocalAppDataFolder() override {
    base::win::ScopedGeneric<CoTaskMemTraits> path;
    if (FAILED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, path.Receive()))) return std::nullopt;
    return std::wstring(path.get());
  }

 private:
  struct CoTaskMemTraits {
    using Type = wchar_t*;
    static wchar_t* InvalidValue() { return nullptr; }
    static void Free(wchar_t* memory) { ::CoTaskMemFree(memory); }
  };

  // kernelbase.dll is taken as already loaded, and no module reference is added.
  static HMODULE KernelBase() { return ::GetModuleHandleW(L"kernelbase.dll"); }
};

// Lets the package SID into the "AC" folder and everything below it, on top of what it inherits.
bool GrantPackageAccess(const std::wstring& folder, const SidBytes& package_sid) {
  // dacl points into descriptor, which stays alive until the new DACL has been built and set.
  ACL* dacl = nullptr;
  base::win::ScopedLocalFree<PSECURITY_DESCRIPTOR> descriptor;
  DWORD error = ::GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                        nullptr, &dacl, nullptr, descriptor.Receive());
  if (error != ERROR_SUCCESS) {
    LOG(ERROR) << "GetNamedSecurityInfoW: " << logging::SystemErrorCodeToString(error);
    return false;
  }
  // The new DACL is the old one merged with the package grant, so the existing entries are kept.
  base::win::ScopedLocalFree<ACL*> new_dacl = DaclGrantingPackageAccess(dacl, package_sid);
  if (!new_dacl.is_valid()) return false;
  error = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(folder.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, new_dacl.get(), nullptr);
  if (error != ERROR_SUCCESS) {
    LOG(ERROR) << "SetNamedSecurityInfoW: " << logging::SystemErrorCodeToString(error);
    return false;
  }
  return true;
}

bool CreateFolder(const std::wstring& path) {
  if (::CreateDirectoryW(path.c_str(), nullptr)) return true;
  PLOG(ERROR) << "CreateDirectoryW";
  return false;
}

// The profile folder of a newly registered package: the package folder, "AC" in it with the
// package's access, "Temp" in that. On failure whatever was made is removed again.
bool CreateProfileFolder(const std::wstring& package_folder, const SidBytes& package_sid) {
  const std::wstring ac = package_folder + L"\\AC";
  const std::wstring temp = ac + L"\\Temp";
  // If the package folder itself cannot be made, nothing was created and there is nothing to
  // remove.
  if (!CreateFolder(package_folder)) return false;
  if (CreateFolder(ac)) {
    // Folders are made parent first and removed child first on failure. RemoveDirectoryW removes
    // only empty folders and simply fails on one that was never made.
    if (GrantPackageAccess(ac, package_sid) && CreateFolder(temp)) return true;
    ::RemoveDirectoryW(temp.c_str());
    ::RemoveDirectoryW(ac.c_str());
  }
  ::RemoveDirectoryW(package_folder.c_str());
  return false;
}

bool IsDirectory(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  // False both for a missing path and for a plain file.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

// Merges one grant into `dacl`: FILE_ALL_ACCESS for the package SID, inherited by files and
// subfolders. The caller owns the resulting LocalAlloc'd ACL; on failure it comes back empty, with
// is_valid false.
base::win::ScopedLocalFree<ACL*> DaclGrantingPackageAccess(ACL* dacl, const SidBytes& package_sid) {
  EXPLICIT_ACCESSW access = {};
  access.grfAccessPermissions = FILE_ALL_ACCESS;
  access.grfAccessMode = GRANT_ACCESS;
  access.grfInheritance = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.ptstrName = static_cast<LPWSTR>(AsPsid(package_sid));
  base::win::ScopedLocalFree<ACL*> new_dacl;
  const DWORD error = ::SetEntriesInAclW(1, &access, dacl, new_dacl.Receive());
  if (error != ERROR_SUCCESS) {
    LOG(ERROR) << "SetEntriesInAclW: " << logging::SystemErrorCodeToString(error);
    new_dacl.Reset();
  }
  return new_dacl;
}

std::optional<SidBytes> SidFromString(std::wstring_view text) {
  // Some systems read an empty string as a SID.
  if (text.empty()) return std::nullopt;
  // The view need not end in a null character, so it is copied into a string that does.
  const std::wstring terminated(text);
  base::win::ScopedLocalFree<PSID> sid;
  if (!::ConvertStringSidToSidW(terminated.c_str(), sid.Receive())) return std::nullopt;
  return CopySid(sid.get());
}

std::wstring SidToString(const SidBytes& sid) {
  // Empty or malformed bytes give an empty string, and are checked before any conversion is tried.
  if (sid.empty() || !::IsValidSid(AsPsid(sid))) return {};
  base::win::ScopedLocalFree<wchar_t*> text;
  if (!::ConvertSidToStringSidW(AsPsid(sid), text.Receive())) return {};
  return text.get();
}

// Number n becomes S-1-15-3-(n+1), so 0 gives S-1-15-3-1. The addition is unsigned, so 0xFFFFFFFF
// wraps to 0.
SidBytes WellKnownCapabilitySid(uint32_t number) { return CapabilitySid({number + 1}); }

std::optional<SidBytes> NamedCapabilitySid(std::wstring_view name) {
  // Order matters: the name at index i maps to well-known number i, so "contacts" at index 11
  // gives S-1-15-3-12.
  static constexpr const wchar_t* kKnownNames[] = {
      L"INTERNETCLIENT",        L"INTERNETCLIENTSERVER",     L"PRIVATENETWORKCLIENTSERVER",
      L"PICTURESLIBRARY",       L"VIDEOSLIBRARY",            L"MUSICLIBRARY",
      L"DOCUMENTSLIBRARY",      L"ENTERPRISEAUTHENTICATION", L"SHAREDUSERCERTIFICATES",
      L"REMOVABLESTORAGE",      L"APPOINTMENTS",             L"CONTACTS"};
  // Only ASCII letters are upper-cased, so names match case-insensitively for those letters alone.
  std::wstring upper(name);
  for (wchar_t& c : upper) {
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  }
  for (uint32_t i = 0; i < std::size(kKnownNames); ++i) {
    if (upper == kKnownNames[i]) return WellKnownCapabilitySid(i);
  }
  // Any name not in the list is hashed as its upper-cased UTF-16 bytes. The 32-byte digest is read
  // as eight DWORDs in memory order, which follow 1024 in the SID.
  const auto digest = Sha256(upper.data(), upper.size() * sizeof(wchar_t));
  if (!digest) {
    LOG(ERROR) << "SHA-256 of a capability name failed";
    return std::nullopt;
  }
  DWORD words[8];
  std::memcpy(words, digest->data(), sizeof(words));
  return CapabilitySid({kCapabilityAppRid, words[0], words[1], words[2], words[3], words[4], words[5],
                        words[6], words[7]});
}

// Copies the SIDs into the block, then points value_ at those copies; the pointers stay valid only
// while the block lives and its vectors are left unchanged. Every capability is marked enabled,
// and an empty list gives a null array with a count of zero.
SecurityCapabilitiesBlock::SecurityCapabilitiesBlock(const SidBytes& package_sid,
                                                     const std::vector<SidBytes>& capabilities)
    : package_sid_(package_sid), capability_sids_(capabilities) {
  for (SidBytes& sid : capability_sids_) capabilities_.push_back({AsPsid(sid), SE_GROUP_ENABLED});
  value_.AppContainerSid = AsPsid(package_sid_);
  value_.Capabilities = capabilities_.empty() ? nullptr : capabilities_.data();
  value_.CapabilityCount = static_cast<DWORD>(capabilities_.size());
  value_.Reserved = 0;
}

AppContainerSystem* RealAppContainerSystem() {
  // Created on the first call and never deleted, so the pointer stays usable until the process
  // exits.
  static RealSystem* const system = new RealSystem();
  return system;
}

AppContainerInfo::AppContainerInfo(std::wstring package_name, SidBytes package_sid, AppContainerType type)
    : package_name_(std::move(package_name)), package_sid_(std::move(package_sid)), type_(type) {}

AppContainerInfo::~AppContainerInfo() = default;

std::unique_ptr<AppContainerInfo> AppContainerInfo::CreateProfile(const std::wstring& package_name,
                                                                  AppContainerSystem* system) {
  // The SID is derived before the lock is taken, so a name that cannot be derived fails without
  // touching the mutex.
  std::optional<SidBytes> sid = system->DeriveSid(package_name);
  if (!sid) return nullptr;

  base::win::ScopedHandle lock(::CreateMutexW(nullptr, FALSE, kProfileLockName));
  if (!lock.is_valid()) {
    PLOG(ERROR) << "CreateMutexW";
    return nullptr;
  }
  // WAIT_ABANDONED still hands over ownership, so a lock left behind by a process that exited is
  // taken rather than treated as a failure.
  const DWORD wait = ::WaitForSingleObject(lock.get(), INFINITE);
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
    PLOG(ERROR) << "WaitForSingleObject";
    return nullptr;
  }
  // Declared after `lock`, so on every return the mutex is released before its handle is closed.
  struct Release {
    HANDLE mutex;
    ~Release() { ::ReleaseMutex(mutex); }
  } release{lock.get()};

  // An already-registered SID skips the folder step entirely, so an existing profile is returned
  // without its folder being checked.
  const HRESULT registered = system->RegisterSid(*sid, package_name, kAppContainerDisplayName);
  if (registered != kAlreadyRegistered) {
    if (FAILED(registered)) {
      LOG(ERROR) << "AppContainerRegisterSid: " << logging::SystemErrorCodeToString(registered);
      return nullptr;
    }
    // A new registration gets its folder; without one the registration is taken back.
    const std::optional<std::wstring> local_app_data = system->LocalAppDataFolder();
    bool folder_ok = false;
    if (local_app_data) {
      const std::wstring packages = *local_app_data + L"\\Packages";
      const std::wstring package_folder = packages + L"\\" + package_name;
      // The result is ignored here; if Packages still does not exist, making the profile folder
      // fails below.
      if (!IsDirectory(packages)) ::CreateDirectoryW(packages.c_str(), nullptr);
      // An existing package folder is accepted as is, without AC or Temp being checked.
      folder_ok = IsDirectory(package_folder) || CreateProfileFolder(package_folder, *sid);
    }
    if (!folder_ok) {
      system->UnregisterSid(*sid);
      return nullptr;
    }
  }
  return std::unique_ptr<AppContainerInfo>(
      new AppContainerInfo(package_name, std::move(*sid), AppContainerType::kProfile));
}

// No derivation, registration or folder here: the SID string is parsed and the package name is the
// fixed "lowbox". An empty or unparsable string gives null.
std::unique_ptr<AppContainerInfo> AppContainerInfo::CreateLowbox(std::wstring_view sid_string) {
  std::optional<SidBytes> sid = SidFromString(sid_string);
  if (!sid) return nullptr;
  return std::unique_ptr<AppContainerInfo>(new AppContainerInfo(L"lowbox", std::move(*sid), AppContainerType::kLowbox));
}

// Full capabilities go into both lists, so every full capability is also an impersonation
// capability; duplicates are not filtered.
void AppContainerInfo::AddCapability(uint32_t well_known) {
  const SidBytes sid = WellKnownCapabilitySid(well_known);
  capabilities_.push_back(sid);
  impersonation_capabilities_.push_back(sid);
}

// A name whose SID cannot be built is dropped without any report.
void AppContainerInfo::AddCapability(std::wstring_view name) {
  std::optional<SidBytes> sid = NamedCapabilitySid(name);
  if (!sid) return;
  capabilities_.push_back(*sid);
  impersonation_capabilities_.push_back(std::move(*sid));
}

bool AppContainerInfo::AddCapabilitySid(std::wstring_view sid_string) {
  std::optional<SidBytes> sid = SidFromString(sid_string);
  if (!sid) return false;
  capabilities_.push_back(*sid);
  impersonation_capabilities_.push_back(std::move(*sid));
  return true;
}

// Only the impersonation list grows, so this SID never reaches SecurityCapabilities.
void AppContainerInfo::AddImpersonationCapability(uint32_t well_known) {
  impersonation_capabilities_.push_back(WellKnownCapabilitySid(well_known));
}

void AppContainerInfo::AddImpersonationCapability(std::wstring_view name) {
  std::optional<SidBytes> sid = NamedCapabilitySid(name);
  if (sid) impersonation_capabilities_.push_back(std::move(*sid));
}

bool AppContainerInfo::AddImpersonationCapabilitySid(std::wstring_view sid_string) {
  std::optional<SidBytes> sid = SidFromString(sid_string);
  if (!sid) return false;
  impersonation_capabilities_.push_back(std::move(*sid));
  return true;
}

void AppContainerInfo::SetLowPrivilege(bool low_privilege) { low_privilege_ = low_privilege; }
bool AppContainerInfo::LowPrivilege() const { return low_privilege_; }
AppContainerType AppContainerInfo::Type() const { return type_; }
const std::vector<SidBytes>& AppContainerInfo::Capabilities() const { return capabilities_; }
const std::vector<SidBytes>& AppContainerInfo::ImpersonationCapabilities() const {
  return impersonation_capabilities_;
}

// Built from capabilities_ alone, leaving out SIDs added only for impersonation. Each call returns
// a new block that owns its own copies.
std::unique_ptr<SecurityCapabilitiesBlock> AppContainerInfo::SecurityCapabilities() const {
  return std::make_unique<SecurityCapabilitiesBlock>(package_sid_, capabilities_);
}

}  // namespace sandbox
