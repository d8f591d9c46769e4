#ifndef SKORREL_CLIENT_SETTINGS_H_
#define SKORREL_CLIENT_SETTINGS_H_

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

#include "base/files/file_path.h"
#include "base/win/scoped_handle.h"
#include "skorrel/util/file_io.h"
#include "skorrel/util/uuid.h"

namespace skorrel {

// For tests: the next writes of settings files stop after `steps` more of their writing and
// truncating steps, as if their process had died there. Negative lifts the limit.
void SetSettingsWriteStepsBeforeCutForTesting(int steps);

// The database's settings file: the upload consent bit, the last upload attempt and the client
// id, shared by every process that opens the database. Every call opens, locks and closes the
// file, so processes see each other's changes at once.
class Settings {
 public:
  static constexpr uint32_t kMagic = 0x534B6473;
  static constexpr uint32_t kVersion = 1;
  static constexpr uint32_t kUploadsEnabled = 1u << 0;

  struct Data {
    uint32_t magic;
    uint32_t version;
    uint32_t options;
    uint32_t padding;
    int64_t last_upload_attempt_time;
    UUID client_id;
  };

  Settings() = default;
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // Creates or repairs the file at `path`; false if it could not be opened at all.
  bool OpenSettings(const base::FilePath& path);

  bool GetUploadsEnabled(bool* enabled);
  bool GetLastUploadAttemptTime(int64_t* time);
  bool GetClientID(UUID* client_id);

  bool StoreLastAttemptTime(int64_t time);
  // Records the user's consent; nothing in the service itself changes it.
  bool SetUploadsEnabled(bool enabled);

  const base::FilePath& file_path() const { return file_path_; }

  // Every lock of the file is waited for at most this long from now on (INFINITE, the default:
  // as long as it takes). A call whose lock did not come in time fails as if the file could not
  // be opened. For a process that must go on even when another holds the file for good.
  void SetLockWaitLimit(DWORD milliseconds) { lock_wait_ms_.store(milliseconds); }

  // Reads the file at `path` as it is, creating and repairing nothing, for readers that must not
  // change the database. False, logged, when it is missing or damaged.
  static bool ReadExisting(const base::FilePath& path, Data* data);

  // Checks the file's leading bytes (any bytes past the record are ignored): false, logged and
  // with `data` cleared, when they are too few or not this file's magic and version.
  static bool DecodeData(std::string_view bytes, Data* data);

 private:
  enum class State { kUninitialized = 0, kInitializing = 1, kValid = 2 };

  // An open, locked handle of the file; unlocks and closes it when dropped.
  class LockedHandle {
   public:
    LockedHandle() = default;
    explicit LockedHandle(base::win::ScopedHandle handle) : handle_(std::move(handle)) {}
    LockedHandle(LockedHandle&&) = default;
    LockedHandle& operator=(LockedHandle&& other);
    ~LockedHandle() { Release(); }
    void Release();
    bool is_valid() const { return handle_.is_valid(); }
    HANDLE get() const { return handle_.get(); }

   private:
    base::win::ScopedHandle handle_;
  };

  bool OpenForReading(Data* data);
  LockedHandle OpenForWriting(Data* data);
  // Replaces damaged contents with fresh data (a new client id, uploads off). With no handle of
  // its own it opens and locks the file itself.
  bool Repair(HANDLE handle, Data* data);
  bool RepairWithoutHandle(Data* data);
  bool WriteData(HANDLE handle, const Data& data);
  static bool ReadData(HANDLE handle, Data* data, bool log_read_errors);
  FileLockingResult LockWithinLimit(HANDLE file, FileLocking locking) const {
    return LockWholeFileWithin(file, locking, lock_wait_ms_.load());
  }

  base::FilePath file_path_;
  std::atomic<State> state_{State::kUninitialized};
  std::atomic<DWORD> lock_wait_ms_{INFINITE};
};

static_assert(sizeof(Settings::Data) == 40);
static_assert(offsetof(Settings::Data, options) == 8);
static_assert(offsetof(Settings::Data, last_upload_attempt_time) == 16);
static_assert(offsetof(Settings::Data, client_id) == 24);

}  // namespace skorrel

#endif  // SKORREL_CLIENT_SETTINGS_H_
