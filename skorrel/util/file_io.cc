/*
 * Win32 file primitives: opening with a chosen create-or-reuse rule, byte-range locking, complete
 * reads and writes, seeking, truncation, deletion, directory listing, sizes and time conversion.
 * Failing system calls are logged with PLOG, and callers see only false, -1, kFailure or nullopt.
 * The whole-file and timed lock functions are built on LockFileRegion. DirectorySize recurses
 * through ListDirectory, and both ListDirectory and LastWriteTime turn FILETIMEs into seconds with
 * FileTimeToUnixSeconds. FileWriter and FileReader own a ScopedHandle and forward to
 * WriteFileFully, ReadFileUpTo and SeekFile, so code using the position-based interfaces gets the
 * same chunking and logging.
 */
#include "skorrel/util/file_io.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string_view>

#include "base/logging.h"
#include "base/strings/utf.h"

namespace skorrel {

namespace {

// Converts to UTF-8 only for log messages.
std::string U8(const FilePath& path) { return base::WideToUTF8(path.value()); }

// The four modes map onto the four creation dispositions. Only kTruncateOrCreate empties an
// existing file. kReuseOnly and kReuseOrCreate keep its bytes, so writing "new" over "oldold"
// leaves "newold". kCreateOrFail refuses a file that is already there.
DWORD Disposition(FileWriteMode mode) {
  switch (mode) {
    case FileWriteMode::kReuseOnly:
      return OPEN_EXISTING;
    case FileWriteMode::kReuseOrCreate:
      return OPEN_ALWAYS;
    case FileWriteMode::kTruncateOrCreate:
      return CREATE_ALWAYS;
    case FileWriteMode::kCreateOrFail:
      return CREATE_NEW;
  }
  // Reached only for a value outside the enum, for example one cast from an integer. The fallback
  // then opens existing files only and never creates one.
  NOTREACHED();
  return OPEN_EXISTING;
}

// Read and write sharing lets several handles on one file coexist, as the locking test needs.
// Coordination between them comes from byte-range locks, not from the share mode. On failure the
// invalid handle is returned after logging.
ScopedHandle OpenWithAccess(const FilePath& path, DWORD access, DWORD disposition) {
  ScopedHandle file(::CreateFileW(path.value().c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.is_valid()) PLOG(ERROR) << "CreateFile " << U8(path);
  return file;
}

// FILETIME counts 100-nanosecond intervals, so one second is 10,000,000 ticks.
constexpr int64_t kFileTimeTicksPerSecond = 10000000;
// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kFileTimeUnixEpoch = 116444736000000000;

}  // namespace

ScopedHandle OpenFileForRead(const FilePath& path) { return OpenWithAccess(path, GENERIC_READ, OPEN_EXISTING); }

ScopedHandle OpenFileForWrite(const FilePath& path, FileWriteMode mode) {
  return OpenWithAccess(path, GENERIC_WRITE, Disposition(mode));
}

ScopedHandle OpenFileForReadAndWrite(const FilePath& path, FileWriteMode mode) {
  return OpenWithAccess(path, GENERIC_READ | GENERIC_WRITE, Disposition(mode));
}

// The 64-bit offset and length are each split into low and high DWORDs. For example, offset
// 0x100000010 becomes Offset 0x10 and OffsetHigh 1. The handles opened here are not overlapped, so
// a blocking request waits inside LockFileEx until the range is free.
FileLockingResult LockFileRegion(HANDLE file, uint64_t offset, uint64_t length, FileLocking locking,
                                 FileLockingBlocking blocking) {
  DWORD flags = locking == FileLocking::kExclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0;
  if (blocking == FileLockingBlocking::kNonBlocking) flags |= LOCKFILE_FAIL_IMMEDIATELY;
  // The OVERLAPPED struct carries only the start of the region here; every other field must stay
  // zero.
  OVERLAPPED overlapped = {};
  overlapped.Offset = static_cast<DWORD>(offset);
  overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
  if (::LockFileEx(file, flags, 0, static_cast<DWORD>(length), static_cast<DWORD>(length >> 32), &overlapped)) {
    return FileLockingResult::kSuccess;
  }
  // Only a non-blocking request that met another holder is reported as contention, and without
  // logging. Every other failure is logged and returned as kFailure.
  if (blocking == FileLockingBlocking::kNonBlocking && ::GetLastError() == ERROR_LOCK_VIOLATION) {
    return FileLockingResult::kWouldBlock;
  }
  PLOG(ERROR) << "LockFileEx";
  return FileLockingResult::kFailure;
}

// The range must match a region that was locked. Unlocking a range that is not held fails, as the
// tests show.
bool UnlockFileRegion(HANDLE file, uint64_t offset, uint64_t length) {
  OVERLAPPED overlapped = {};
  overlapped.Offset = static_cast<DWORD>(offset);
  overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
  if (::UnlockFileEx(file, 0, static_cast<DWORD>(length), static_cast<DWORD>(length >> 32), &overlapped)) return true;
  PLOG(ERROR) << "UnlockFileEx";
  return false;
}

FileLockingResult LockWholeFile(HANDLE file, FileLocking locking, FileLockingBlocking blocking) {
  // Length ~0 reaches past any current end, so the lock keeps covering the file as it grows.
  // Locking ranges may lie past the end of the file.
  return LockFileRegion(file, 0, ~uint64_t{0}, locking, blocking);
}

bool UnlockWholeFile(HANDLE file) { return UnlockFileRegion(file, 0, ~uint64_t{0}); }

// When timeout_ms is INFINITE, a single blocking call is made. Otherwise non-blocking attempts are
// polled, and kFailure ends the wait at once. For a 50 ms timeout, attempts run at 0, 20 and 40
// ms. The next sleep is cut to 10 ms, and the attempt at 50 ms is the last one.
FileLockingResult LockWholeFileWithin(HANDLE file, FileLocking locking, DWORD timeout_ms) {
  if (timeout_ms == INFINITE) return LockWholeFile(file, locking, FileLockingBlocking::kBlocking);
  // A waiting lock cannot be given up on, so the lock is tried again and again until the time
  // is up; the holders keep it for one short operation at a time.
  constexpr DWORD kRetryMilliseconds = 20;
  // GetTickCount64 counts milliseconds in 64 bits, so adding the timeout does not wrap in
  // practice.
  const ULONGLONG deadline = ::GetTickCount64() + timeout_ms;
  for (;;) {
    const FileLockingResult result = LockWholeFile(file, locking, FileLockingBlocking::kNonBlocking);
    if (result != FileLockingResult::kWouldBlock) return result;
    const ULONGLONG now = ::GetTickCount64();
    if (now >= deadline) {
      LOG(ERROR) << "LockFileEx: still held elsewhere after " << timeout_ms << " ms";
      return FileLockingResult::kWouldBlock;
    }
    ::Sleep(static_cast<DWORD>(std::min<ULONGLONG>(kRetryMilliseconds, deadline - now)));
  }
}

// ReadFile may return fewer bytes than asked, so the loop keeps requesting. Each request is capped
// at 2^30 bytes so the count fits a DWORD. The loop stops early at end of file and returns the
// short count. For example, asking for 16 bytes at position 8 of a 10-byte file gives 2.
int64_t ReadFileUpTo(HANDLE file, void* buffer, size_t size, bool log_errors) {
  size_t total = 0;
  char* out = static_cast<char*>(buffer);
  while (total < size) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size - total, 1u << 30));
    DWORD read = 0;
    if (!::ReadFile(file, out + total, chunk, &read, nullptr)) {
      if (log_errors) PLOG(ERROR) << "ReadFile";
      return -1;
    }
    // A synchronous ReadFile that succeeds with zero bytes means the file position is at its end.
    if (read == 0) break;
    total += read;
  }
  return static_cast<int64_t>(total);
}

// An I/O error returns -1 and is already logged by ReadFileUpTo. A short count is logged here with
// the expected and observed sizes. In both cases the bytes that were read stay consumed.
bool ReadFileExactly(HANDLE file, void* buffer, size_t size) {
  const int64_t read = ReadFileUpTo(file, buffer, size);
  if (read < 0) return false;
  if (static_cast<size_t>(read) != size) {
    LOG(ERROR) << "ReadFile: expected " << size << ", observed " << read;
    return false;
  }
  return true;
}

// The write is chunked like ReadFileUpTo and repeated until every byte is accepted.
bool WriteFileFully(HANDLE file, const void* data, size_t size) {
  const char* in = static_cast<const char*>(data);
  while (size > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, in, chunk, &written, nullptr)) {
      PLOG(ERROR) << "WriteFile";
      return false;
    }
    // A success that writes nothing would otherwise loop forever.
    if (written == 0) {
      LOG(ERROR) << "WriteFile: no progress";
      return false;
    }
    in += written;
    size -= written;
  }
  return true;
}

// Any whence other than kCurrent or kEnd seeks from the start. A resulting negative position fails
// and returns -1, as seeking to -1 from the start shows.
int64_t SeekFile(HANDLE file, int64_t offset, FileSeekWhence whence) {
  DWORD method = FILE_BEGIN;
  if (whence == FileSeekWhence::kCurrent) method = FILE_CURRENT;
  if (whence == FileSeekWhence::kEnd) method = FILE_END;
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  LARGE_INTEGER position;
  if (!::SetFilePointerEx(file, distance, &position, method)) {
    PLOG(ERROR) << "SetFilePointerEx";
    return -1;
  }
  return position.QuadPart;
}

// Cuts the file at the handle's current position, so callers must seek first.
bool TruncateFileHere(HANDLE file) {
  if (::SetEndOfFile(file)) return true;
  PLOG(ERROR) << "SetEndOfFile";
  return false;
}

// Truncation happens only if the rewind lands exactly at 0. A failed seek returns -1 and stops
// here.
bool EmptyFile(HANDLE file) {
  if (SeekFile(file, 0, FileSeekWhence::kBegin) != 0) return false;
  return TruncateFileHere(file);
}

bool RemoveFileAt(const FilePath& path) {
  if (::DeleteFileW(path.value().c_str())) return true;
  PLOG(ERROR) << "DeleteFile " << U8(path);
  return false;
}

// Fails for a directory that still holds entries.
bool RemoveEmptyDirectory(const FilePath& path) {
  if (::RemoveDirectoryW(path.value().c_str())) return true;
  PLOG(ERROR) << "RemoveDirectory " << U8(path);
  return false;
}

// The whole directory is gathered in memory before returning. Any failure after opening discards
// the partial list and returns nullopt. FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a
// directory handle. Opening a regular file as a directory fails later with an error other than
// ERROR_NO_MORE_FILES.
std::optional<std::vector<DirectoryEntry>> ListDirectory(const FilePath& path, bool log_errors) {
  // Entries are fetched in large batches by handle: under load this is markedly cheaper than the
  // find-file calls, which also work out short names that nothing here uses.
  ScopedHandle directory(::CreateFileW(path.value().c_str(), FILE_LIST_DIRECTORY,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!directory.is_valid()) {
    if (log_errors) PLOG(ERROR) << "CreateFile " << U8(path);
    return std::nullopt;
  }
  constexpr size_t kBufferSize = 64 * 1024;
  // The buffer is declared as uint64_t elements so its start is 8-byte aligned, as the entry
  // records require.
  std::vector<uint64_t> buffer(kBufferSize / sizeof(uint64_t));  // entries are 8-byte aligned
  const char* const begin = reinterpret_cast<const char*>(buffer.data());
  std::vector<DirectoryEntry> entries;
  for (;;) {
    // Each call continues the enumeration where the previous one stopped and fills up to 64 KiB.
    // ERROR_NO_MORE_FILES marks the normal end.
    if (!::GetFileInformationByHandleEx(directory.get(), FileFullDirectoryInfo, buffer.data(), kBufferSize)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_NO_MORE_FILES) break;
      if (log_errors) {
        LOG(ERROR) << "GetFileInformationByHandleEx " << U8(path) << ": " << logging::SystemErrorCodeToString(error);
      }
      return std::nullopt;
    }
    // The fixed header of a record ends where its name begins.
    constexpr size_t kNameOffset = offsetof(FILE_FULL_DIR_INFO, FileName);
    for (size_t offset = 0;;) {
      // The system fills the buffer, but nothing past its end is read on its word.
      if (offset > kBufferSize - kNameOffset) break;
      const auto* info = reinterpret_cast<const FILE_FULL_DIR_INFO*>(begin + offset);
      // This check makes sure the name's bytes lie inside the buffer as well.
      if (info->FileNameLength > kBufferSize - kNameOffset - offset) break;
      // FileNameLength is in bytes, and the name is not NUL-terminated.
      const std::wstring_view name(info->FileName, info->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        DirectoryEntry entry;
        entry.name = std::wstring(name);
        // A link to a directory carries both flags. Callers such as DirectorySize test is_link
        // first and so never follow it.
        entry.is_link = (info->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        entry.is_directory = (info->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        entry.size = static_cast<uint64_t>(info->EndOfFile.QuadPart);
        FILETIME write_time;
        write_time.dwLowDateTime = info->LastWriteTime.LowPart;
        // The LARGE_INTEGER halves are copied into a FILETIME so that the shared conversion can be
        // reused.
        write_time.dwHighDateTime = static_cast<DWORD>(info->LastWriteTime.HighPart);
        entry.last_write_time = FileTimeToUnixSeconds(write_time);
        entries.push_back(std::move(entry));
      }
      // A zero NextEntryOffset marks the last record in this batch. The outer loop then asks for
      // the next batch.
      if (info->NextEntryOffset == 0) break;
      offset += info->NextEntryOffset;
    }
  }
  return entries;
}

// A missing path is not a regular file. A reparse point counts as neither a regular file nor a
// directory, even if it points at one.
bool IsRegularFile(const FilePath& path) {
  const DWORD attributes = ::GetFileAttributesW(path.value().c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

bool IsDirectory(const FilePath& path) {
  const DWORD attributes = ::GetFileAttributesW(path.value().c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// True for files, directories and links alike.
bool PathExists(const FilePath& path) { return ::GetFileAttributesW(path.value().c_str()) != INVALID_FILE_ATTRIBUTES; }

int64_t FileSizeByHandle(HANDLE file) {
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(file, &size)) {
    PLOG(ERROR) << "GetFileSizeEx";
    return -1;
  }
  return size.QuadPart;
}

int64_t FileSizeAt(const FilePath& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(path.value().c_str(), GetFileExInfoStandard, &data)) {
    PLOG(ERROR) << "GetFileAttributesEx " << U8(path);
    return -1;
  }
  // The two 32-bit halves are combined. For example, high 1 and low 5 give 4,294,967,301.
  return static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

// Sizes are summed recursively, with links skipped. An unreadable or missing directory adds 0
// without logging. For the test tree, a (5 bytes) plus sub/b (3 bytes) gives 8.
uint64_t DirectorySize(const FilePath& path) {
  auto entries = ListDirectory(path, /*log_errors=*/false);
  if (!entries) return 0;
  uint64_t total = 0;
  for (const DirectoryEntry& entry : *entries) {
    if (entry.is_link) continue;
    total += entry.is_directory ? DirectorySize(path.Append(entry.name)) : entry.size;
  }
  return total;
}

std::optional<int64_t> LastWriteTime(const FilePath& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(path.value().c_str(), GetFileExInfoStandard, &data)) {
    PLOG(ERROR) << "GetFileAttributesEx " << U8(path);
    return std::nullopt;
  }
  return FileTimeToUnixSeconds(data.ftLastWriteTime);
}

int64_t FileTimeToUnixSeconds(const FILETIME& time) {
  const int64_t ticks =
      static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
  // The 1601-to-1970 offset is subtracted and the result divided into whole seconds, dropping any
  // fraction. A time of 1,700,000,000 seconds round-trips through UnixSecondsToFileTime unchanged.
  return (ticks - kFileTimeUnixEpoch) / kFileTimeTicksPerSecond;
}

FILETIME UnixSecondsToFileTime(int64_t seconds) {
  // This is the inverse conversion, producing ticks on whole-second boundaries.
  const uint64_t ticks = static_cast<uint64_t>(seconds * kFileTimeTicksPerSecond + kFileTimeUnixEpoch);
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(ticks);
  time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return time;
}

ScopedFileRemover::~ScopedFileRemover() {
  // After Release or default construction the path is empty and nothing is deleted. A failed
  // deletion is only logged.
  if (!path_.empty()) RemoveFileAt(path_);
}

bool FileWriter::Open(const FilePath& path, FileWriteMode mode) {
  file_ = OpenFileForWrite(path, mode);
  return file_.is_valid();
}

// Partial writes are retried by WriteFileFully, so a false return means an error or zero progress.
bool FileWriter::Write(const void* data, size_t size) { return WriteFileFully(file_.get(), data, size); }

int64_t FileWriter::Seek(int64_t offset, FileSeekWhence whence) { return SeekFile(file_.get(), offset, whence); }

bool FileReader::Open(const FilePath& path) {
  file_ = OpenFileForRead(path);
  return file_.is_valid();
}

// Returns as many bytes as are available, 0 at the end and -1 on error. ReadExactly builds on this
// count.
int64_t FileReader::Read(void* buffer, size_t size) { return ReadFileUpTo(file_.get(), buffer, size); }

int64_t FileReader::Seek(int64_t offset, FileSeekWhence whence) { return SeekFile(file_.get(), offset, whence); }

}  // namespace skorrel
