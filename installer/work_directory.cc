#include "installer/work_directory.h"

#include <ntsecapi.h>
#include <sddl.h>

#include "installer/scoped_handle.h"
#include "installer/wide_string.h"

namespace installer {
namespace {

constexpr wchar_t kWorkDirectoryPrefix[] = L"ZQ_";
constexpr wchar_t kWorkDirectorySuffix[] = L".tmp";
constexpr size_t kNameDigits = 5;
constexpr int kCreateAttempts = 10;
// Room that must stay free after the prefix: five digits, ".tmp", the backslash and the terminator.
constexpr size_t kNameRoom = 11;
constexpr size_t kSddlCapacity = 300;
// Administrators and SYSTEM get everything on the directory and below it, objects created inside
// belong to their creator, and the installing user reaches the directory itself. The DACL is
// protected so that a permissive parent cannot widen it.
constexpr wchar_t kSddlPrefix[] =
    L"D:PAI(A;;FA;;;BA)(A;OIIOCI;GA;;;BA)(A;;FA;;;SY)(A;OIIOCI;GA;;;SY)(A;OIIOCI;GA;;;CO)(A;;FA;;;";
constexpr int kDeleteAttempts = 100;
constexpr DWORD kDeleteRetryDelayMs = 100;

// Wine, asked this for the root of Z:, prints "Read access denied for device" on standard error
// while it looks for a label and serial nobody asked for; the flags it returns are still right.
bool RealVolumeFlags(const wchar_t* directory, DWORD* flags) {
  wchar_t volume[kPathCapacity];
  if (!::GetVolumePathNameW(directory, volume, kPathCapacity)) return false;
  return ::GetVolumeInformationW(volume, nullptr, 0, nullptr, nullptr, flags, nullptr, 0) != FALSE;
}

BOOLEAN WINAPI RealGenRandom(PVOID buffer, ULONG length) { return RtlGenRandom(buffer, length); }

constexpr WorkDirectorySystem kRealSystem = {RealVolumeFlags, RealGenRandom, ::CreateDirectoryW,
                                             ::OpenProcessToken};

// The descriptor that keeps other users out of the work directory, or none (null, success) when
// the volume would not keep it anyway. Free a non-null result with LocalFree.
ExitResult BuildWorkDirectoryDescriptor(const wchar_t* directory, const WorkDirectorySystem& system,
                                        PSECURITY_DESCRIPTOR* descriptor) {
  *descriptor = nullptr;
  DWORD flags = 0;
  if (!system.volume_flags(directory, &flags) || !(flags & FILE_PERSISTENT_ACLS)) return {};

  HANDLE raw_token = nullptr;
  if (!system.open_process_token(::GetCurrentProcess(), TOKEN_QUERY, &raw_token)) {
    return Fail(kSecurityDescriptorFailed, ::GetLastError());
  }
  ScopedHandle token(raw_token);
  DWORD size = 0;
  if (::GetTokenInformation(token.get(), TokenOwner, nullptr, 0, &size) ||
      ::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return Fail(kSecurityDescriptorFailed, ::GetLastError());
  }
  HANDLE heap = ::GetProcessHeap();
  auto* owner = static_cast<TOKEN_OWNER*>(::HeapAlloc(heap, 0, size));
  if (!owner) return Fail(kSecurityDescriptorFailed, ERROR_NOT_ENOUGH_MEMORY);
  ExitResult result;
  wchar_t* owner_text = nullptr;
  if (!::GetTokenInformation(token.get(), TokenOwner, owner, size, &size) ||
      !::ConvertSidToStringSidW(owner->Owner, &owner_text)) {
    result = Fail(kSecurityDescriptorFailed, ::GetLastError());
  } else {
    wchar_t sddl[kSddlCapacity] = L"";
    if (!AppendString(sddl, kSddlCapacity, kSddlPrefix) || !AppendString(sddl, kSddlCapacity, owner_text) ||
        !AppendString(sddl, kSddlCapacity, L")")) {
      result = Fail(kSecurityDescriptorFailed, ERROR_INSUFFICIENT_BUFFER);
    } else if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, descriptor,
                                                                       nullptr)) {
      result = Fail(kSecurityDescriptorFailed, ::GetLastError());
      *descriptor = nullptr;
    }
    ::LocalFree(owner_text);
  }
  ::HeapFree(heap, 0, owner);
  return result;
}

}  // namespace

const WorkDirectorySystem& RealWorkDirectorySystem() { return kRealSystem; }

ExitResult CreateWorkDirectory(const wchar_t* installer_directory, wchar_t (&work_directory)[kPathCapacity],
                               const WorkDirectorySystem& system) {
  work_directory[0] = L'\0';
  wchar_t path[kPathCapacity] = L"";
  if (!AppendString(path, kPathCapacity, installer_directory) ||
      !AppendString(path, kPathCapacity, kWorkDirectoryPrefix)) {
    return Fail(kPathTooLong, ERROR_FILENAME_EXCED_RANGE);
  }
  const size_t name_start = WideLength(path);
  if (kPathCapacity - name_start < kNameRoom) return Fail(kPathTooLong, ERROR_FILENAME_EXCED_RANGE);

  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ExitResult result = BuildWorkDirectoryDescriptor(installer_directory, system, &descriptor);
  if (!result.ok()) return result;
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), descriptor, FALSE};

  result = Fail(kNoWorkDirectory);
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    unsigned char random[4];
    if (!system.gen_random(random, sizeof(random))) {
      result.windows_error = ::GetLastError();
      continue;
    }
    static constexpr wchar_t kHex[] = L"0123456789ABCDEF";
    wchar_t digits[8];
    for (int i = 0; i < 4; ++i) {
      digits[2 * i] = kHex[random[i] >> 4];
      digits[2 * i + 1] = kHex[random[i] & 0xF];
    }
    path[name_start] = L'\0';
    AppendChars(path, kPathCapacity, digits, kNameDigits);
    AppendString(path, kPathCapacity, kWorkDirectorySuffix);
    if (system.create_directory(path, descriptor ? &attributes : nullptr)) {
      AppendString(path, kPathCapacity, L"\\");
      CopyString(work_directory, kPathCapacity, path);
      result = {};
      break;
    }
    result.windows_error = ::GetLastError();
  }
  if (descriptor) ::LocalFree(descriptor);
  return result;
}

bool DeleteWithRetry(const wchar_t* path) {
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  // Backup semantics open directories; the reparse flag makes a link delete itself, not its target.
  constexpr DWORD kOpenFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
  int attempt = 1;
  bool marked = false;
  for (;;) {
    DWORD error = 0;
    {
      ScopedHandle object(::CreateFileW(path, DELETE, kShareAll, nullptr, OPEN_EXISTING, kOpenFlags, nullptr));
      if (object.is_valid()) {
        // Once the last handle closes the object is gone, and the next open says so.
        if (MarkForDeletion(object.get())) {
          if (!marked) {
            marked = true;
            continue;
          }
          // Still there after an earlier mark: another handle keeps it open (some systems let
          // a delete-pending object be opened again), so wait for it like for a busy one.
          error = ERROR_SHARING_VIOLATION;
        } else {
          error = ::GetLastError();
        }
      } else {
        error = ::GetLastError();
      }
    }

    if (error == ERROR_ACCESS_DENIED) {
      ScopedHandle object(::CreateFileW(path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll, nullptr,
                                        OPEN_EXISTING, kOpenFlags, nullptr));
      FILE_BASIC_INFO basic = {};
      if (object.is_valid() &&
          ::GetFileInformationByHandleEx(object.get(), FileBasicInfo, &basic, sizeof(basic)) &&
          (basic.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
        basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
        // A read-only file with no other attribute left must say "normal", or the change is ignored.
        if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        if (::SetFileInformationByHandle(object.get(), FileBasicInfo, &basic, sizeof(basic))) continue;
      }
      error = ERROR_SHARING_VIOLATION;  // treated like a busy object from here on
    }
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_DIR_NOT_EMPTY) {
      if (attempt >= kDeleteAttempts) return false;
      ++attempt;
      ::Sleep(kDeleteRetryDelayMs);
      continue;
    }
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  }
}

}  // namespace installer
