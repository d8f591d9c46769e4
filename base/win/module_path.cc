#include "base/win/module_path.h"

namespace base::win {

std::wstring GetModulePath(HMODULE module) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    // A name that does not fit comes back cut to the buffer's size.
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::wstring GetExecutableDirectory() {
  const std::wstring path = GetModulePath(nullptr);
  return path.substr(0, path.rfind(L'\\') + 1);
}

}  // namespace base::win
