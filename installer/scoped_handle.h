#ifndef INSTALLER_SCOPED_HANDLE_H_
#define INSTALLER_SCOPED_HANDLE_H_

#include <windows.h>

namespace installer {

// Owns one kernel handle; both null and INVALID_HANDLE_VALUE mean "none". The installer links
// neither the C runtime nor base, so base's owner (which closes through the handle verifier) is
// out of its reach.
class ScopedHandle {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle() { Close(); }

  bool is_valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  void Set(HANDLE handle) {
    Close();
    handle_ = handle;
  }
  // Closes now and reports whether the close worked (a flush failure can surface here).
  bool Close() {
    bool closed = true;
    if (is_valid()) closed = ::CloseHandle(handle_) != FALSE;
    handle_ = nullptr;
    return closed;
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace installer

#endif  // INSTALLER_SCOPED_HANDLE_H_
