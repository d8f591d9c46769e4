#ifndef BASE_WIN_SCOPED_GENERIC_H_
#define BASE_WIN_SCOPED_GENERIC_H_

#include <windows.h>

#include <utility>

namespace base::win {

// Owns one resource that is released by a call other than CloseHandle. `Traits` gives the
// resource type (`Type`), the value that means "nothing owned" (`InvalidValue()`) and the release
// call (`Free(Type)`). Kernel handles use ScopedHandle instead, which closes through the handle
// verifier.
template <typename Traits>
class ScopedGeneric {
 public:
  using Type = typename Traits::Type;

  ScopedGeneric() = default;
  explicit ScopedGeneric(Type value) : value_(value) {}
  ScopedGeneric(ScopedGeneric&& other) noexcept : value_(other.Take()) {}
  ScopedGeneric& operator=(ScopedGeneric&& other) noexcept {
    if (this != &other) Reset(other.Take());
    return *this;
  }
  ScopedGeneric(const ScopedGeneric&) = delete;
  ScopedGeneric& operator=(const ScopedGeneric&) = delete;
  ~ScopedGeneric() { Reset(); }

  bool is_valid() const { return value_ != Traits::InvalidValue(); }
  Type get() const { return value_; }
  // For the out-parameter of the call that creates the resource; frees what was owned before.
  Type* Receive() {
    Reset();
    return &value_;
  }

  void Reset(Type value = Traits::InvalidValue()) {
    const Type old = std::exchange(value_, value);
    if (old != Traits::InvalidValue()) Traits::Free(old);
  }
  // Gives the resource up without freeing it.
  Type Take() { return std::exchange(value_, Traits::InvalidValue()); }

 private:
  Type value_ = Traits::InvalidValue();
};

struct RegKeyTraits {
  using Type = HKEY;
  static HKEY InvalidValue() { return nullptr; }
  static void Free(HKEY key) { ::RegCloseKey(key); }
};

template <typename T>
struct LocalFreeTraits {
  using Type = T;
  static T InvalidValue() { return nullptr; }
  static void Free(T memory) { ::LocalFree(memory); }
};

struct LibraryTraits {
  using Type = HMODULE;
  static HMODULE InvalidValue() { return nullptr; }
  static void Free(HMODULE module) { ::FreeLibrary(module); }
};

struct MappedViewTraits {
  using Type = void*;
  static void* InvalidValue() { return nullptr; }
  static void Free(void* view) { ::UnmapViewOfFile(view); }
};

using ScopedRegKey = ScopedGeneric<RegKeyTraits>;
// A view of a file mapping, unmapped on destruction.
using ScopedMappedView = ScopedGeneric<MappedViewTraits>;
// Memory the system allocated with LocalAlloc on the caller's behalf, of pointer type `T`.
template <typename T>
using ScopedLocalFree = ScopedGeneric<LocalFreeTraits<T>>;
using ScopedLibrary = ScopedGeneric<LibraryTraits>;

// Holds an SRW lock exclusively for the life of the guard.
class ScopedSRWLockExclusive {
 public:
  explicit ScopedSRWLockExclusive(SRWLOCK* lock) : lock_(lock) { ::AcquireSRWLockExclusive(lock_); }
  ~ScopedSRWLockExclusive() { ::ReleaseSRWLockExclusive(lock_); }
  ScopedSRWLockExclusive(const ScopedSRWLockExclusive&) = delete;
  ScopedSRWLockExclusive& operator=(const ScopedSRWLockExclusive&) = delete;

 private:
  SRWLOCK* lock_;
};

// Holds an SRW lock shared for the life of the guard.
class ScopedSRWLockShared {
 public:
  explicit ScopedSRWLockShared(SRWLOCK* lock) : lock_(lock) { ::AcquireSRWLockShared(lock_); }
  ~ScopedSRWLockShared() { ::ReleaseSRWLockShared(lock_); }
  ScopedSRWLockShared(const ScopedSRWLockShared&) = delete;
  ScopedSRWLockShared& operator=(const ScopedSRWLockShared&) = delete;

 private:
  SRWLOCK* lock_;
};

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_GENERIC_H_
