#include "skorrel/client/settings.h"

#include <atomic>

#include "base/logging.h"
#include "skorrel/util/file_io.h"

namespace skorrel {

Settings::LockedHandle& Settings::LockedHandle::operator=(LockedHandle&& other) {
  if (this != &other) {
    Release();
    handle_ = std::move(other.handle_);
  }
  return *this;
}

void Settings::LockedHandle::Release() {
  if (!handle_.is_valid()) return;
  UnlockWholeFile(handle_.get());
  handle_.Close();
}

bool Settings::OpenSettings(const base::FilePath& path) {
  file_path_ = path;
  state_.store(State::kInitializing);
  Data data;
  LockedHandle handle = OpenForWriting(&data);
  const bool ok = handle.is_valid();
  handle.Release();
  state_.store(State::kValid);
  return ok;
}

bool Settings::GetUploadsEnabled(bool* enabled) {
  Data data;
  if (!OpenForReading(&data)) return false;
  *enabled = (data.options & kUploadsEnabled) != 0;
  return true;
}

bool Settings::GetLastUploadAttemptTime(int64_t* time) {
  Data data;
  if (!OpenForReading(&data)) return false;
  *time = data.last_upload_attempt_time;
  return true;
}

bool Settings::GetClientID(UUID* client_id) {
  Data data;
  if (!OpenForReading(&data)) return false;
  *client_id = data.client_id;
  return true;
}

bool Settings::StoreLastAttemptTime(int64_t time) {
  Data data;
  LockedHandle handle = OpenForWriting(&data);
  if (!handle.is_valid()) return false;
  data.last_upload_attempt_time = time;
  return WriteData(handle.get(), data);
}

bool Settings::SetUploadsEnabled(bool enabled) {
  Data data;
  LockedHandle handle = OpenForWriting(&data);
  if (!handle.is_valid()) return false;
  data.options = enabled ? (data.options | kUploadsEnabled) : (data.options & ~kUploadsEnabled);
  return WriteData(handle.get(), data);
}

bool Settings::ReadData(HANDLE handle, Data* data, bool log_read_errors) {
  if (SeekFile(handle, 0, FileSeekWhence::kBegin) != 0) return false;
  *data = Data{};
  Data bytes = {};
  const int64_t read = ReadFileUpTo(handle, &bytes, sizeof(bytes), log_read_errors);
  if (read <= 0) return false;
  return DecodeData(std::string_view(reinterpret_cast<const char*>(&bytes), static_cast<size_t>(read)), data);
}

bool Settings::OpenForReading(Data* data) {
  if (state_.load() != State::kValid) {
    LOG(ERROR) << "Settings used before OpenSettings";
    return false;
  }
  ScopedHandle file = OpenFileForRead(file_path_);
  if (file.is_valid()) {
    if (LockWithinLimit(file.get(), FileLocking::kShared) !=
        FileLockingResult::kSuccess) {
      return false;
    }
    LockedHandle locked(std::move(file));
    if (ReadData(locked.get(), data, /*log_read_errors=*/true)) return true;
  }
  // Damaged, or removed behind our back: put fresh data in place and report that.
  return RepairWithoutHandle(data);
}

bool Settings::ReadExisting(const base::FilePath& path, Data* data) {
  ScopedHandle file = OpenFileForRead(path);
  if (!file.is_valid()) return false;
  if (LockWholeFile(file.get(), FileLocking::kShared, FileLockingBlocking::kBlocking) != FileLockingResult::kSuccess) {
    return false;
  }
  LockedHandle locked(std::move(file));
  return ReadData(locked.get(), data, /*log_read_errors=*/true);
}

Settings::LockedHandle Settings::OpenForWriting(Data* data) {
  if (state_.load() != State::kValid) {
    // Opening quietly first: a missing file is the normal first start, not an error.
    ScopedHandle file(::CreateFileW(file_path_.value().c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    bool log_read = true;
    if (!file.is_valid() ||
        LockWithinLimit(file.get(), FileLocking::kExclusive) !=
            FileLockingResult::kSuccess) {
      file.Close();
      file.Set(::CreateFileW(file_path_.value().c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                             nullptr));
      if (file.is_valid() && LockWithinLimit(file.get(), FileLocking::kExclusive) !=
                                 FileLockingResult::kSuccess) {
        file.Close();
      }
      log_read = false;  // a file just created is empty
    }
    if (file.is_valid()) {
      LockedHandle locked(std::move(file));
      if (ReadData(locked.get(), data, log_read) || Repair(locked.get(), data)) return locked;
      return LockedHandle();
    }
  }
  ScopedHandle file = OpenFileForReadAndWrite(file_path_, FileWriteMode::kReuseOrCreate);
  if (!file.is_valid()) return LockedHandle();
  if (LockWithinLimit(file.get(), FileLocking::kExclusive) !=
      FileLockingResult::kSuccess) {
    return LockedHandle();
  }
  LockedHandle locked(std::move(file));
  if (ReadData(locked.get(), data, /*log_read_errors=*/true) || Repair(locked.get(), data)) return locked;
  return LockedHandle();
}

bool Settings::RepairWithoutHandle(Data* data) {
  ScopedHandle file = OpenFileForReadAndWrite(file_path_, FileWriteMode::kReuseOrCreate);
  LockedHandle locked;
  if (file.is_valid() && LockWithinLimit(file.get(), FileLocking::kExclusive) ==
                             FileLockingResult::kSuccess) {
    locked = LockedHandle(std::move(file));
    // Another process may have repaired it while we waited for the lock.
    if (ReadData(locked.get(), data, /*log_read_errors=*/true)) return true;
  }
  if (!locked.is_valid()) {
    LOG(ERROR) << "Invalid file handle";
    return false;
  }
  return Repair(locked.get(), data);
}

bool Settings::Repair(HANDLE handle, Data* data) {
  Data fresh = {};
  fresh.magic = kMagic;
  fresh.version = kVersion;
  if (!fresh.client_id.InitializeWithNew()) return false;
  if (!WriteData(handle, fresh)) return false;
  return ReadData(handle, data, /*log_read_errors=*/true);
}

namespace {

// Steps left before a write stops as if its process had died; negative: no limit.
std::atomic<int> g_steps_before_cut{-1};

bool CutShortForTesting() {
  int left = g_steps_before_cut.load();
  while (left > 0 && !g_steps_before_cut.compare_exchange_weak(left, left - 1)) {
  }
  return left == 0;
}

}  // namespace

void SetSettingsWriteStepsBeforeCutForTesting(int steps) { g_steps_before_cut.store(steps); }

// The 40 bytes go over the old ones and the file is cut to them afterwards. Emptying it first
// would leave an empty file behind a write cut short, which the next reader would replace with a
// new client id and uploads off, losing the user's choice; it also made the file system flush
// the file on close.
bool Settings::WriteData(HANDLE handle, const Data& data) {
  if (SeekFile(handle, 0, FileSeekWhence::kBegin) != 0) return false;
  if (CutShortForTesting() || !WriteFileFully(handle, &data, sizeof(data))) return false;
  return !CutShortForTesting() && TruncateFileHere(handle);
}

}  // namespace skorrel
