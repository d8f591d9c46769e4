#ifndef SANDBOX_WIN_SRC_FILE_SYSTEM_CALLS_H_
#define SANDBOX_WIN_SRC_FILE_SYSTEM_CALLS_H_

// The file system calls the broker makes on a child's behalf, behind one interface: what reaches
// the system (object attributes, options) and what the system reports back (final names,
// reparse points) can then be shown for Windows where Wine behaves differently.

#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace sandbox {

class FileSystemCalls {
 public:
  virtual ~FileSystemCalls() = default;

  virtual NTSTATUS CreateFile(HANDLE* file, ACCESS_MASK access, OBJECT_ATTRIBUTES* object, IO_STATUS_BLOCK* io,
                              ULONG file_attributes, ULONG share, ULONG disposition, ULONG options) = 0;
  // FILE_TYPE_DISK, FILE_TYPE_PIPE, ...; asks the device only, so a handle with I/O pending on
  // it cannot hold the caller.
  virtual DWORD FileType(HANDLE file) = 0;
  // The final name of an open file or pipe in the form rules are written in (\??\C:\...,
  // \??\UNC\server\share\..., \??\pipe\...); false when it has no such name.
  virtual bool FinalName(HANDLE file, std::wstring* name) = 0;
  // The object's name as the system's object manager gives it (\Device\...); false on failure.
  virtual bool ObjectName(HANDLE file, std::wstring* name) = 0;
  // The drive ("C:") whose device is `device` (\Device\HarddiskVolume3); false when none is.
  virtual bool DriveOfDevice(std::wstring_view device, std::wstring* drive) = 0;
  // The file's attributes; false when the system would not tell.
  virtual bool Attributes(HANDLE file, uint32_t* attributes) = 0;
  virtual NTSTATUS QueryInformation(HANDLE file, IO_STATUS_BLOCK* io, void* buffer, ULONG size,
                                    FILE_INFORMATION_CLASS information_class) = 0;
  virtual NTSTATUS SetInformation(HANDLE file, IO_STATUS_BLOCK* io, void* buffer, ULONG size,
                                  FILE_INFORMATION_CLASS information_class) = 0;
};

// The system's own calls; lives as long as the process.
FileSystemCalls* SystemFileSystemCalls();

// A final path as the system gives it for a file (\\?\C:\dir\x, \\?\UNC\server\share\x) in the
// rules' form (\??\C:\dir\x, \??\UNC\server\share\x); empty for any other form.
std::wstring RuleFormOfFinalPath(std::wstring_view final_path);

// A name in the system's device form (\Device\HarddiskVolume3\dir\x, as a child gets by
// asking a folder's handle its name on Windows) in the rules' form (\??\C:\dir\x), when a
// drive maps that device; any other name is returned as it is.
std::wstring RuleFormOfDeviceName(FileSystemCalls* calls, const std::wstring& name);

// An open file's or pipe's object name (\Device\HarddiskVolume3\x, \Device\Mup\server\share\x,
// \Device\NamedPipe\x, or under Wine \??\C:\x) in the rules' form; empty when it is on no
// drive, share or pipe.
std::wstring RuleFormOfObjectName(FileSystemCalls* calls, const std::wstring& object_name);

// A pipe's object name (\Device\NamedPipe\x) in the rules' form (\??\pipe\x); empty for any
// other name.
std::wstring RuleFormOfPipeObjectName(std::wstring_view object_name);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_FILE_SYSTEM_CALLS_H_
