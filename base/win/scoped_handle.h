#ifndef BASE_WIN_SCOPED_HANDLE_H_
#define BASE_WIN_SCOPED_HANDLE_H_

#include <windows.h>

#include <utility>

namespace base::win {

// Closes `handle`; a failing close is a broken contract and ends the process.
void CloseHandleChecked(HANDLE handle);

// Owns one kernel handle. Both null and INVALID_HANDLE_VALUE mean "no handle".
class ScopedHandle {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(HANDLE handle) { Set(handle); }
  ScopedHandle(ScopedHandle&& other) noexcept : handle_(other.Take()) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) Set(other.Take());
    return *this;
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle() { Close(); }

  static bool IsHandleValid(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
  bool is_valid() const { return IsHandleValid(handle_); }
  HANDLE get() const { return handle_; }

  void Set(HANDLE handle) {
    Close();
    if (IsHandleValid(handle)) handle_ = handle;
  }
  // Gives the handle up without closing it.
  HANDLE Take() { return std::exchange(handle_, nullptr); }
  void Close() {
    if (is_valid()) CloseHandleChecked(std::exchange(handle_, nullptr));
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_HANDLE_H_
