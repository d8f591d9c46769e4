#ifndef SKORREL_UTIL_FILE_IO_H_
#define SKORREL_UTIL_FILE_IO_H_

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/win/scoped_handle.h"
#include "skorrel/util/file_interface.h"

// File primitives for the crash report database and its settings file. Every failing system
// call is logged once with the call and the path; callers only decide what follows.
namespace skorrel {

using base::FilePath;
using base::win::ScopedHandle;

enum class FileWriteMode {
  kReuseOnly = 0,       // open an existing file
  kReuseOrCreate = 1,   // open or create
  kTruncateOrCreate = 2,
  kCreateOrFail = 3,    // create a new file; fails if one is there
};

enum class FileLocking { kShared, kExclusive };
enum class FileLockingBlocking { kBlocking, kNonBlocking };
enum class FileLockingResult { kSuccess, kFailure, kWouldBlock };


// Read access, sharing read and write, the file must exist.
ScopedHandle OpenFileForRead(const FilePath& path);
ScopedHandle OpenFileForWrite(const FilePath& path, FileWriteMode mode);
ScopedHandle OpenFileForReadAndWrite(const FilePath& path, FileWriteMode mode);

// Locks cover the whole 64-bit range of the file.
FileLockingResult LockWholeFile(HANDLE file, FileLocking locking, FileLockingBlocking blocking);
bool UnlockWholeFile(HANDLE file);
// Waits for the whole-file lock at most `timeout_ms` (INFINITE: as long as it takes); kWouldBlock
// when the time ran out with the lock still held elsewhere.
FileLockingResult LockWholeFileWithin(HANDLE file, FileLocking locking, DWORD timeout_ms);
// The same for `length` bytes from `offset`, which may lie past the end of the file.
FileLockingResult LockFileRegion(HANDLE file, uint64_t offset, uint64_t length, FileLocking locking,
                                 FileLockingBlocking blocking);
bool UnlockFileRegion(HANDLE file, uint64_t offset, uint64_t length);

// False unless exactly `size` bytes were read; a short read is logged as such.
bool ReadFileExactly(HANDLE file, void* buffer, size_t size);
// Reads at most `size` bytes; the count, or -1 on error.
int64_t ReadFileUpTo(HANDLE file, void* buffer, size_t size, bool log_errors = true);
bool WriteFileFully(HANDLE file, const void* data, size_t size);
// The new position, or -1 on failure.
int64_t SeekFile(HANDLE file, int64_t offset, FileSeekWhence whence);
// Truncates at the current position.
bool TruncateFileHere(HANDLE file);
// Rewinds (the position must come back as 0), then truncates.
bool EmptyFile(HANDLE file);

bool RemoveFileAt(const FilePath& path);
bool RemoveEmptyDirectory(const FilePath& path);

struct DirectoryEntry {
  std::wstring name;
  bool is_directory = false;
  // A reparse point (symbolic link or junction); never followed by the helpers here.
  bool is_link = false;
  uint64_t size = 0;
  int64_t last_write_time = 0;  // seconds since 1970
};
// Every entry except "." and ".."; nothing when the directory cannot be listed.
std::optional<std::vector<DirectoryEntry>> ListDirectory(const FilePath& path, bool log_errors = true);

// Neither follows a symbolic link: a link is neither a regular file nor a directory.
bool IsRegularFile(const FilePath& path);
bool IsDirectory(const FilePath& path);
bool PathExists(const FilePath& path);

// Size of an open file, or -1.
int64_t FileSizeByHandle(HANDLE file);
// Size of the file at `path`, or -1.
int64_t FileSizeAt(const FilePath& path);
// The sizes of every regular file below `path`, links not followed; 0 for a missing directory.
uint64_t DirectorySize(const FilePath& path);
// Last-write time in seconds since 1970, or nothing.
std::optional<int64_t> LastWriteTime(const FilePath& path);

int64_t FileTimeToUnixSeconds(const FILETIME& time);
FILETIME UnixSecondsToFileTime(int64_t seconds);

// Deletes the file it names when dropped, unless released first.
class ScopedFileRemover {
 public:
  ScopedFileRemover() = default;
  explicit ScopedFileRemover(FilePath path) : path_(std::move(path)) {}
  ScopedFileRemover(const ScopedFileRemover&) = delete;
  ScopedFileRemover& operator=(const ScopedFileRemover&) = delete;
  ~ScopedFileRemover();
  void Set(FilePath path) { path_ = std::move(path); }
  void Release() { path_ = FilePath(); }

 private:
  FilePath path_;
};

// An owned handle opened for writing, with the position-based operations minidump writers need.
class FileWriter final : public FileWriterInterface {
 public:
  bool Open(const FilePath& path, FileWriteMode mode);
  bool Write(const void* data, size_t size) override;
  int64_t Seek(int64_t offset, FileSeekWhence whence) override;
  void Close() { file_.Close(); }
  HANDLE handle() const { return file_.get(); }

 private:
  ScopedHandle file_;
};

class FileReader final : public FileReaderInterface {
 public:
  bool Open(const FilePath& path);
  int64_t Read(void* buffer, size_t size) override;
  int64_t Seek(int64_t offset, FileSeekWhence whence) override;
  void Close() { file_.Close(); }
  HANDLE handle() const { return file_.get(); }

 private:
  ScopedHandle file_;
};

}  // namespace skorrel

#endif  // SKORREL_UTIL_FILE_IO_H_
