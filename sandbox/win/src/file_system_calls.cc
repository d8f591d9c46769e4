#include "sandbox/win/src/file_system_calls.h"

#include <iterator>
#include <vector>

#include "base/win/scoped_generic.h"
#include "sandbox/win/src/nt_entry_table.h"
#include "sandbox/win/src/policy_engine.h"

namespace sandbox {

namespace {

constexpr OBJECT_INFORMATION_CLASS kObjectNameInformation = static_cast<OBJECT_INFORMATION_CLASS>(1);

class SystemCalls final : public FileSystemCalls {
 public:
  NTSTATUS CreateFile(HANDLE* file, ACCESS_MASK access, OBJECT_ATTRIBUTES* object, IO_STATUS_BLOCK* io,
                      ULONG file_attributes, ULONG share, ULONG disposition, ULONG options) override {
    return Nt().NtCreateFile(file, access, object, io, nullptr, file_attributes, share, disposition, options, nullptr,
                             0);
  }

  DWORD FileType(HANDLE file) override { return ::GetFileType(file); }

  // The object manager's name of the file object is the name the open ended at, past every
  // reparse point on the way: the final name. It costs one query, where the final path's DOS
  // form asks the mount manager too.
  bool FinalName(HANDLE file, std::wstring* name) override {
    std::wstring object_name;
    if (!ObjectName(file, &object_name)) return false;
    *name = RuleFormOfObjectName(this, object_name);
    return !name->empty();
  }

  bool ObjectName(HANDLE file, std::wstring* name) override {
    alignas(8) uint8_t buffer[sizeof(UNICODE_STRING) + 2 * 1024];
    ULONG returned = 0;
    if (Nt().NtQueryObject(file, kObjectNameInformation, buffer, sizeof(buffer), &returned) < 0) return false;
    const auto* counted = reinterpret_cast<const UNICODE_STRING*>(buffer);
    if (!counted->Buffer) return false;
    name->assign(counted->Buffer, counted->Length / 2u);
    return true;
  }

  bool Attributes(HANDLE file, uint32_t* attributes) override {
    FILE_ATTRIBUTE_TAG_INFO tag = {};
    if (!::GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof(tag))) return false;
    *attributes = tag.FileAttributes;
    return true;
  }

  bool DriveOfDevice(std::wstring_view device, std::wstring* drive) override {
    {
      base::win::ScopedSRWLockShared lock(&drives_lock_);
      if (FindDrive(device, drive)) return true;
    }
    // Drives come and go: a device not known is looked up again, at most once a second.
    base::win::ScopedSRWLockExclusive lock(&drives_lock_);
    const ULONGLONG now = ::GetTickCount64();
    if (drives_read_ && now - drives_read_at_ < 1000) return FindDrive(device, drive);
    drives_.clear();
    wchar_t target[1024];
    for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
      const wchar_t drive_name[] = {letter, L':', 0};
      // The first string is the target in force.
      if (::QueryDosDeviceW(drive_name, target, static_cast<DWORD>(std::size(target))) != 0)
        drives_.emplace_back(target, drive_name);
    }
    drives_read_ = true;
    drives_read_at_ = now;
    return FindDrive(device, drive);
  }

  NTSTATUS QueryInformation(HANDLE file, IO_STATUS_BLOCK* io, void* buffer, ULONG size,
                            FILE_INFORMATION_CLASS information_class) override {
    return QueryInformationFile()(file, io, buffer, size, information_class);
  }

  NTSTATUS SetInformation(HANDLE file, IO_STATUS_BLOCK* io, void* buffer, ULONG size,
                          FILE_INFORMATION_CLASS information_class) override {
    return Nt().NtSetInformationFile(file, io, buffer, size, information_class);
  }

 private:
  bool FindDrive(std::wstring_view device, std::wstring* drive) const {
    for (const auto& [known_device, known_drive] : drives_) {
      if (known_device.size() == device.size() &&
          EqualsIgnoringCase(known_device.data(), device.data(), device.size())) {
        *drive = known_drive;
        return true;
      }
    }
    return false;
  }

  SRWLOCK drives_lock_ = SRWLOCK_INIT;
  std::vector<std::pair<std::wstring, std::wstring>> drives_;  // device, drive
  bool drives_read_ = false;
  ULONGLONG drives_read_at_ = 0;

  using QueryInformationFileFunction = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG,
                                                         FILE_INFORMATION_CLASS);

  static const NtEntryTable& Nt() {
    FillNtEntryTable();
    return g_nt_entry_points;
  }

  // Only the broker queries by handle, so the child's entry-point table does not carry it.
  static QueryInformationFileFunction QueryInformationFile() {
    static const auto function = reinterpret_cast<QueryInformationFileFunction>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationFile")));
    return function;
  }
};

}  // namespace

FileSystemCalls* SystemFileSystemCalls() {
  static SystemCalls calls;
  return &calls;
}

std::wstring RuleFormOfFinalPath(std::wstring_view final_path) {
  constexpr std::wstring_view kLocal = L"\\\\?\\";
  constexpr std::wstring_view kRuleForm = L"\\??\\";
  if (!final_path.starts_with(kLocal)) return {};
  const std::wstring_view rest = final_path.substr(kLocal.size());
  // Only a drive (C:\...) or a share (UNC\...) is a form rules can be written for; a volume GUID
  // or a device path is not.
  const bool drive = rest.size() >= 3 && rest[1] == L':' && rest[2] == L'\\' &&
                     ((rest[0] >= L'A' && rest[0] <= L'Z') || (rest[0] >= L'a' && rest[0] <= L'z'));
  if (!drive && !StartsWithIgnoringCase(rest, L"UNC\\")) return {};
  return std::wstring(kRuleForm).append(rest);
}

std::wstring RuleFormOfDeviceName(FileSystemCalls* calls, const std::wstring& name) {
  constexpr std::wstring_view kDevice = L"\\Device\\";
  if (!StartsWithIgnoringCase(name, kDevice)) return name;
  // The device is the component after \Device\; a pipe keeps its own spelling.
  const size_t device_end = name.find(L'\\', kDevice.size());
  if (device_end == std::wstring::npos || device_end == kDevice.size()) return name;
  std::wstring drive;
  if (!calls->DriveOfDevice(std::wstring_view(name).substr(0, device_end), &drive)) return name;
  return L"\\??\\" + drive + name.substr(device_end);
}

std::wstring RuleFormOfObjectName(FileSystemCalls* calls, const std::wstring& object_name) {
  if (std::wstring pipe = RuleFormOfPipeObjectName(object_name); !pipe.empty()) return pipe;
  // A share's files live under the multiple-provider redirector.
  constexpr std::wstring_view kRedirector = L"\\Device\\Mup\\";
  std::wstring name = StartsWithIgnoringCase(object_name, kRedirector)
                          ? L"\\??\\UNC\\" + object_name.substr(kRedirector.size())
                          : RuleFormOfDeviceName(calls, object_name);
  // Only a drive's or a share's name is one rules are written for (Wine names files so already).
  if (!StartsWithIgnoringCase(name, L"\\??\\")) return {};
  return RuleFormOfFinalPath(L"\\\\?\\" + name.substr(4));
}

std::wstring RuleFormOfPipeObjectName(std::wstring_view object_name) {
  constexpr std::wstring_view kPipeDevice = L"\\Device\\NamedPipe\\";
  if (!StartsWithIgnoringCase(object_name, kPipeDevice) || object_name.size() == kPipeDevice.size()) return {};
  return std::wstring(L"\\??\\pipe\\").append(object_name.substr(kPipeDevice.size()));
}

}  // namespace sandbox
