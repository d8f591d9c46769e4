/*
 * Creates, names, labels and closes alternate desktops, either in the process's current window
 * station or in a new window station of their own. AlternateDesktops keeps at most one AltDesktop
 * per kind in two optional slots and makes every system call through a DesktopApi, which
 * SystemDesktop forwards to the Win32 window-station and desktop functions. Make must succeed for
 * a kind before Name or SetIntegrity give a result for it. CloseAll releases the handles and
 * empties both slots.
 */
#include "sandbox/win/src/alternate_desktop.h"

#include <aclapi.h>

#include <cstdio>

#include "base/logging.h"
#include "base/win/scoped_generic.h"
#include "sandbox/win/src/restricted_token.h"

namespace sandbox {

namespace {

// Write owner, write DAC, delete, switch, journal playback and record, hooks, menus and windows.
constexpr ACCESS_MASK kRestrictedCodeDenied = 0xD013E;
static_assert(kRestrictedCodeDenied ==
              (WRITE_OWNER | WRITE_DAC | DELETE | DESKTOP_SWITCHDESKTOP | DESKTOP_JOURNALPLAYBACK |
               DESKTOP_JOURNALRECORD | DESKTOP_HOOKCONTROL | DESKTOP_CREATEMENU | DESKTOP_CREATEWINDOW));

// A security descriptor holding `dacl` for creating a window object.
class Descriptor {
 public:
  // Keeps its own copy of the DACL because the descriptor points into that copy's bytes, so it is
  // valid only while this object lives. The Create methods keep it in scope across the create
  // call. A missing or empty DACL becomes a null DACL, which sets no access limits.
  explicit Descriptor(const ObjectDacl& dacl) : dacl_(dacl) {
    ::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION);
    ::SetSecurityDescriptorDacl(&descriptor_, TRUE,
                                dacl_ && !dacl_->empty() ? reinterpret_cast<PACL>(dacl_->data()) : nullptr, FALSE);
    attributes_.nLength = sizeof(attributes_);
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  SECURITY_ATTRIBUTES* get() { return &attributes_; }

 private:
  ObjectDacl dacl_;
  SECURITY_DESCRIPTOR descriptor_ = {};
  SECURITY_ATTRIBUTES attributes_ = {};
};

class SystemDesktop : public DesktopApi {
 public:
  HWINSTA GetProcessWindowStation() override { return ::GetProcessWindowStation(); }
  HDESK GetThreadDesktop() override { return ::GetThreadDesktop(::GetCurrentThreadId()); }
  DWORD ReadDacl(HANDLE object, ObjectDacl* dacl) override {
    PACL acl = nullptr;
    base::win::ScopedLocalFree<PSECURITY_DESCRIPTOR> descriptor;
    const DWORD error = ::GetSecurityInfo(object, SE_WINDOW_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                                          nullptr, descriptor.Receive());
    if (error != ERROR_SUCCESS) {
      LOG(ERROR) << "GetSecurityInfo(SE_WINDOW_OBJECT): " << error;
      return error;
    }
    // A null DACL pointer on success means the object has a null DACL. The optional is then reset,
    // so callers can tell it apart from an ACL with no entries. The bytes are copied because `acl`
    // points into the descriptor that is freed at return.
    if (acl) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(acl);
      *dacl = std::vector<uint8_t>(bytes, bytes + acl->AclSize);
    } else {
      dacl->reset();
    }
    return ERROR_SUCCESS;
  }
  HWINSTA CreateWindowStation(ACCESS_MASK access, const ObjectDacl& dacl) override {
    Descriptor descriptor(dacl);
    return ::CreateWindowStationW(nullptr, 0, access, descriptor.get());
  }
  BOOL SetProcessWindowStation(HWINSTA station) override { return ::SetProcessWindowStation(station); }
  HDESK CreateDesktop(const std::wstring& name, ACCESS_MASK access, const ObjectDacl& dacl) override {
    Descriptor descriptor(dacl);
    return ::CreateDesktopW(name.c_str(), nullptr, nullptr, 0, access, descriptor.get());
  }
  std::wstring ObjectName(HANDLE object) override {
    DWORD size = 0;
    ::GetUserObjectInformationW(object, UOI_NAME, nullptr, 0, &size);
    if (size == 0) return {};
    std::wstring name(size / sizeof(wchar_t), L'\0');
    if (!::GetUserObjectInformationW(object, UOI_NAME, name.data(), size, &size)) return {};
    name.resize(wcsnlen(name.c_str(), name.size()));
    return name;
  }
  DWORD SetLabel(HDESK desktop, DWORD rid) override {
    std::vector<uint8_t> sacl = MandatoryLabelAcl(rid);
    // An empty ACL means InitializeAcl or AddMandatoryAce failed, so the error they left in the
    // thread's last-error value is returned.
    if (sacl.empty()) return ::GetLastError();
    auto* acl = reinterpret_cast<PACL>(sacl.data());
    const DWORD error =
        ::SetSecurityInfo(desktop, SE_WINDOW_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, acl);
    if (error != ERROR_SUCCESS) LOG(ERROR) << "SetSecurityInfo(LABEL_SECURITY_INFORMATION): " << error;
    return error;
  }
  void CloseDesktop(HDESK desktop) override { CHECK(::CloseDesktop(desktop)); }
  void CloseWindowStation(HWINSTA station) override { CHECK(::CloseWindowStation(station)); }
  DWORD ProcessId() override { return ::GetCurrentProcessId(); }
};

}  // namespace

// Builds a SACL holding one mandatory label ACE for `rid`, with the no-write-up policy. It is
// sized for the ACL header, the ACE and the label SID, and an empty vector is returned if either
// system call fails.
std::vector<uint8_t> MandatoryLabelAcl(DWORD rid) {
  const Sid label = Sid::FromParts(16, {rid});
  std::vector<uint8_t> sacl(sizeof(ACL) + sizeof(SYSTEM_MANDATORY_LABEL_ACE) + ::GetLengthSid(label.get()));
  auto* acl = reinterpret_cast<PACL>(sacl.data());
  if (!::InitializeAcl(acl, static_cast<DWORD>(sacl.size()), ACL_REVISION) ||
      !::AddMandatoryAce(acl, ACL_REVISION, 0, SYSTEM_MANDATORY_LABEL_NO_WRITE_UP, label.get())) {
    return {};
  }
  return sacl;
}

DesktopApi* SystemDesktopApi() {
  // Created on the first call and never deleted, so the pointer stays valid for the rest of the
  // process.
  static SystemDesktop* api = new SystemDesktop();
  return api;
}

std::wstring AlternateDesktopNameFor(DWORD process_id, bool on_alternate_winstation) {
  wchar_t id[17] = {};
  // For process id 1234 with no alternate window station, the name is
  // sbox_alternate_desktop_local_winstation_0x4D2.
  std::swprintf(id, 17, L"0x%X", static_cast<unsigned>(process_id));
  std::wstring name = L"sbox_alternate_desktop_";
  if (!on_alternate_winstation) name += L"local_winstation_";
  return name + id;
}

std::vector<AccessEntry> AlternateDesktopDaclEntries(bool null_dacl) {
  std::vector<AccessEntry> entries;
  // Applying entries to a null DACL yields an ACL holding only those entries. Without these two
  // grants, the single deny would turn a desktop open to everyone into one with no allowed users.
  if (null_dacl) {
    entries.push_back(
        {Sid::FromKnown(WellKnownSid::kAllApplicationPackages), AccessMode::kGrant, GENERIC_ALL, NO_INHERITANCE});
    entries.push_back({Sid::FromKnown(WellKnownSid::kWorld), AccessMode::kGrant, GENERIC_ALL, NO_INHERITANCE});
  }
  entries.push_back(
      {Sid::FromKnown(WellKnownSid::kRestricted), AccessMode::kDeny, kRestrictedCodeDenied, NO_INHERITANCE});
  return entries;
}

AltDesktop* AlternateDesktops::Slot(DesktopKind kind) {
  // Every kind but kAlternateWinstation maps to alt_desktop_, kDefault included, so callers rule
  // out kDefault first. holder makes that check itself.
  std::optional<AltDesktop>& slot = kind == DesktopKind::kAlternateWinstation ? alt_winstation_desktop_ : alt_desktop_;
  return slot ? &*slot : nullptr;
}

const AltDesktop* AlternateDesktops::holder(DesktopKind kind) const {
  const std::optional<AltDesktop>& slot =
      kind == DesktopKind::kAlternateWinstation ? alt_winstation_desktop_ : alt_desktop_;
  return kind != DesktopKind::kDefault && slot ? &*slot : nullptr;
}

void AlternateDesktops::Close(AltDesktop* holder) {
  // The desktop is closed before its window station. Both handles are cleared, so a second Close
  // on the same holder does nothing.
  if (holder->desktop) api_->CloseDesktop(holder->desktop);
  if (holder->winstation) api_->CloseWindowStation(holder->winstation);
  holder->desktop = nullptr;
  holder->winstation = nullptr;
}

void AlternateDesktops::CloseAll() {
  for (std::optional<AltDesktop>* slot : {&alt_desktop_, &alt_winstation_desktop_}) {
    if (*slot) Close(&**slot);
    slot->reset();
  }
}

SandboxResult AlternateDesktops::CreateWindowStation(HWINSTA* station) {
  HWINSTA current = api_->GetProcessWindowStation();
  if (!current) return SBOX_ERROR_CANNOT_GET_WINSTATION;
  ObjectDacl dacl;
  if (api_->ReadDacl(current, &dacl) != ERROR_SUCCESS) return SBOX_ERROR_CANNOT_QUERY_WINSTATION_SECURITY;
  *station = api_->CreateWindowStation(GENERIC_READ | WINSTA_CREATEDESKTOP, dacl);
  // If the wider access is refused, creation is retried with only the rights to create desktops
  // and read attributes. Both attempts copy the current station's DACL.
  if (!*station && ::GetLastError() == ERROR_ACCESS_DENIED) {
    *station = api_->CreateWindowStation(WINSTA_CREATEDESKTOP | WINSTA_READATTRIBUTES, dacl);
  }
  return *station ? SBOX_ALL_OK : SBOX_ERROR_CANNOT_CREATE_WINSTATION;
}

SandboxResult AlternateDesktops::CreateDesktop(HWINSTA station, HDESK* desktop) {
  // With a new window station the name drops the local_winstation_ part, for example
  // sbox_alternate_desktop_0x4D2 for process 1234.
  const std::wstring name = AlternateDesktopNameFor(api_->ProcessId(), station != nullptr);
  HDESK current = api_->GetThreadDesktop();
  if (!current) return SBOX_ERROR_CANNOT_GET_DESKTOP;
  ObjectDacl dacl;
  if (api_->ReadDacl(current, &dacl) != ERROR_SUCCESS) return SBOX_ERROR_CANNOT_QUERY_DESKTOP_SECURITY;
  std::vector<uint8_t> new_dacl;
  // A null current DACL (`!dacl`) asks for the two grants ahead of the deny for restricted code.
  if (ApplyAccessEntries(dacl ? reinterpret_cast<const ACL*>(dacl->data()) : nullptr,
                         AlternateDesktopDaclEntries(!dacl), &new_dacl) != ERROR_SUCCESS) {
    return SBOX_ERROR_CANNOT_CREATE_DESKTOP;
  }
  constexpr ACCESS_MASK kAccess = WRITE_OWNER | WRITE_DAC | READ_CONTROL | DESKTOP_CREATEWINDOW | DESKTOP_READOBJECTS;
  HWINSTA own_station = nullptr;
  // CreateDesktopW places the desktop in the process's current window station, so the process
  // switches to the new station for the call and back afterwards. A failed switch back gets its
  // own error, even when the desktop was made.
  if (station) {
    own_station = api_->GetProcessWindowStation();
    if (!api_->SetProcessWindowStation(station)) return SBOX_ERROR_CANNOT_CREATE_DESKTOP;
  }
  *desktop = api_->CreateDesktop(name, kAccess, ObjectDacl(std::move(new_dacl)));
  if (station && !api_->SetProcessWindowStation(own_station)) return SBOX_ERROR_FAILED_TO_SWITCH_BACK_WINSTATION;
  return *desktop ? SBOX_ALL_OK : SBOX_ERROR_CANNOT_CREATE_DESKTOP;
}

SandboxResult AlternateDesktops::Make(DesktopKind kind) {
  if (kind == DesktopKind::kDefault) return SBOX_ALL_OK;
  // An existing desktop of this kind is reused, so repeated calls create nothing.
  if (Slot(kind)) return SBOX_ALL_OK;
  AltDesktop made;
  SandboxResult result = SBOX_ALL_OK;
  if (kind == DesktopKind::kAlternateWinstation) result = CreateWindowStation(&made.winstation);
  if (result == SBOX_ALL_OK) result = CreateDesktop(made.winstation, &made.desktop);
  // A desktop or station whose name cannot be read counts as a failure, because Name builds its
  // result from these names.
  if (result == SBOX_ALL_OK &&
      (api_->ObjectName(made.desktop).empty() || (made.winstation && api_->ObjectName(made.winstation).empty()))) {
    result = SBOX_ERROR_CANNOT_CREATE_DESKTOP;
  }
  if (result != SBOX_ALL_OK) {
    // Close releases whatever part was made, including a desktop whose switch back failed, and the
    // slot stays empty.
    Close(&made);
    return result;
  }
  (kind == DesktopKind::kAlternateWinstation ? alt_winstation_desktop_ : alt_desktop_) = made;
  return SBOX_ALL_OK;
}

std::wstring AlternateDesktops::Name(DesktopKind kind) {
  if (kind == DesktopKind::kDefault) return {};
  AltDesktop* holder = Slot(kind);
  if (!holder || !holder->desktop) return {};
  const std::wstring desktop = api_->ObjectName(holder->desktop);
  if (!holder->winstation) return desktop;
  // A desktop in its own window station is reported as the station name, a backslash, then the
  // desktop name.
  return api_->ObjectName(holder->winstation) + L"\\" + desktop;
}

SandboxResult AlternateDesktops::SetIntegrity(DesktopKind kind, IntegrityLevel level) {
  // INTEGRITY_LEVEL_LAST is taken as no level to set.
  if (kind == DesktopKind::kDefault || level == INTEGRITY_LEVEL_LAST) return SBOX_ALL_OK;
  AltDesktop* holder = Slot(kind);
  if (!holder || !holder->desktop) return SBOX_ERROR_CANNOT_CREATE_DESKTOP;
  // The label is written only when `level` compares greater than the level last recorded, so
  // repeating a level or asking for a smaller one succeeds without a system call.
  if (holder->integrity >= level) return SBOX_ALL_OK;
  if (api_->SetLabel(holder->desktop, *IntegrityLevelRid(level)) != ERROR_SUCCESS) {
    return SBOX_ERROR_CANNOT_SET_DESKTOP_INTEGRITY;
  }
  holder->integrity = level;
  return SBOX_ALL_OK;
}

}  // namespace sandbox
