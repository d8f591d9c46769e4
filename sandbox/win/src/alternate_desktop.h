#ifndef SANDBOX_WIN_SRC_ALTERNATE_DESKTOP_H_
#define SANDBOX_WIN_SRC_ALTERNATE_DESKTOP_H_

// The alternate window station and desktops children can be started on, with their security and
// integrity label.

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "sandbox/win/src/acl.h"
#include "sandbox/win/src/sandbox_types.h"

namespace sandbox {

// "sbox_alternate_desktop_" ["local_winstation_"] "0x<PID>"; the middle part when the desktop is
// on the broker's own window station.
std::wstring AlternateDesktopNameFor(DWORD process_id, bool on_alternate_winstation);

// The changes made to the DACL of the broker's desktop for the alternate one: a null DACL first
// gets explicit grants (so the deny entry does not leave everyone else without access), then
// restricted code loses the rights to change, delete, switch to, record or hook the desktop.
std::vector<AccessEntry> AlternateDesktopDaclEntries(bool null_dacl);

// A DACL as read from an object: nothing for a null DACL.
using ObjectDacl = std::optional<std::vector<uint8_t>>;

// The window system calls, so that what Wine stubs (object DACLs and labels) can be checked as it
// is passed. Calls mirror their system calls and leave the system error as the last error.
// The system ACL that labels a desktop at the integrity level `rid` (one mandatory label entry,
// no write up); empty when it cannot be built.
std::vector<uint8_t> MandatoryLabelAcl(DWORD rid);

class DesktopApi {
 public:
  virtual ~DesktopApi() = default;
  virtual HWINSTA GetProcessWindowStation() = 0;
  virtual HDESK GetThreadDesktop() = 0;
  virtual DWORD ReadDacl(HANDLE object, ObjectDacl* dacl) = 0;
  virtual HWINSTA CreateWindowStation(ACCESS_MASK access, const ObjectDacl& dacl) = 0;
  virtual BOOL SetProcessWindowStation(HWINSTA station) = 0;
  virtual HDESK CreateDesktop(const std::wstring& name, ACCESS_MASK access, const ObjectDacl& dacl) = 0;
  virtual std::wstring ObjectName(HANDLE object) = 0;
  virtual DWORD SetLabel(HDESK desktop, DWORD rid) = 0;
  virtual void CloseDesktop(HDESK desktop) = 0;
  virtual void CloseWindowStation(HWINSTA station) = 0;
  virtual DWORD ProcessId() = 0;
};

DesktopApi* SystemDesktopApi();

// One alternate desktop, and the window station it lives on when it has one of its own.
struct AltDesktop {
  HDESK desktop = nullptr;
  HWINSTA winstation = nullptr;
  // The label last set on the desktop; starts at the most trusted level.
  IntegrityLevel integrity = INTEGRITY_LEVEL_SYSTEM;
};

// The broker's two alternate desktops: one on its own window station, one on an alternate
// window station.
class AlternateDesktops {
 public:
  explicit AlternateDesktops(DesktopApi* api = SystemDesktopApi()) : api_(api) {}
  ~AlternateDesktops() { CloseAll(); }
  AlternateDesktops(const AlternateDesktops&) = delete;
  AlternateDesktops& operator=(const AlternateDesktops&) = delete;

  // Creates the desktop of `kind` unless it exists; kind 0 needs none.
  SandboxResult Make(DesktopKind kind);
  void CloseAll();
  // "station\desktop", or the desktop's name alone when it has no station of its own; empty
  // when there is no such desktop.
  std::wstring Name(DesktopKind kind);
  // Moves the label of the desktop of `kind` to `level` when that is less trusted than its
  // current one; a label never moves towards more trust.
  SandboxResult SetIntegrity(DesktopKind kind, IntegrityLevel level);

  const AltDesktop* holder(DesktopKind kind) const;

 private:
  AltDesktop* Slot(DesktopKind kind);
  void Close(AltDesktop* holder);
  SandboxResult CreateWindowStation(HWINSTA* station);
  SandboxResult CreateDesktop(HWINSTA station, HDESK* desktop);

  DesktopApi* api_;
  std::optional<AltDesktop> alt_desktop_;
  std::optional<AltDesktop> alt_winstation_desktop_;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_ALTERNATE_DESKTOP_H_
