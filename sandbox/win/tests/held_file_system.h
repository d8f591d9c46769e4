#ifndef SANDBOX_WIN_TESTS_HELD_FILE_SYSTEM_H_
#define SANDBOX_WIN_TESTS_HELD_FILE_SYSTEM_H_

// A file system whose opens are held until the test lets them go, the way a child can hold a
// broker's call (an oplock it never breaks, a pipe with I/O pending): every open counts, signals
// that it arrived, and then fails with "not found" once released.

#include <windows.h>

#include <atomic>
#include <string>

#include "base/win/scoped_handle.h"
#include "sandbox/win/src/file_system_calls.h"

namespace sandbox {

class HeldFileSystem final : public FileSystemCalls {
 public:
  HeldFileSystem()
      : entered_event_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)),
        release_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  NTSTATUS CreateFile(HANDLE*, ACCESS_MASK, OBJECT_ATTRIBUTES*, IO_STATUS_BLOCK*, ULONG, ULONG, ULONG,
                      ULONG) override {
    ++entered;
    ::SetEvent(entered_event_.get());
    ::WaitForSingleObject(release_.get(), 60000);
    return static_cast<NTSTATUS>(0xC0000034);
  }
  DWORD FileType(HANDLE) override { return FILE_TYPE_UNKNOWN; }
  bool FinalName(HANDLE, std::wstring*) override { return false; }
  bool ObjectName(HANDLE, std::wstring*) override { return false; }
  bool DriveOfDevice(std::wstring_view, std::wstring*) override { return false; }
  bool Attributes(HANDLE, uint32_t*) override { return false; }
  NTSTATUS QueryInformation(HANDLE, IO_STATUS_BLOCK*, void*, ULONG, FILE_INFORMATION_CLASS) override { return -1; }
  NTSTATUS SetInformation(HANDLE, IO_STATUS_BLOCK*, void*, ULONG, FILE_INFORMATION_CLASS) override { return -1; }

  // Whether an open arrived since the last time this said so, waiting at most `timeout_ms`.
  bool WaitEntered(DWORD timeout_ms) {
    return ::WaitForSingleObject(entered_event_.get(), timeout_ms) == WAIT_OBJECT_0;
  }
  void Release() { ::SetEvent(release_.get()); }

  std::atomic<int> entered{0};

 private:
  base::win::ScopedHandle entered_event_;
  base::win::ScopedHandle release_;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_TESTS_HELD_FILE_SYSTEM_H_
