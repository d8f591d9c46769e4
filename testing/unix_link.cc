#include "testing/unix_link.h"

#include <windows.h>

namespace testing_support {

namespace {

using ToUnixFunction = char*(CDECL*)(const wchar_t*);

ToUnixFunction ToUnix() {
  static const auto function = reinterpret_cast<ToUnixFunction>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  return function;
}

std::wstring Widened(const std::string& text) { return std::wstring(text.begin(), text.end()); }

}  // namespace

bool CanMakeUnixLinks() { return ToUnix() != nullptr; }

std::string UnixPath(const std::wstring& path) {
  if (!ToUnix()) return {};
  char* unix_path = ToUnix()(path.c_str());
  if (!unix_path) return {};
  std::string result(unix_path);
  ::HeapFree(::GetProcessHeap(), 0, unix_path);
  return result;
}

bool MakeUnixLink(const std::string& target, const std::wstring& link) {
  const std::string unix_link = UnixPath(link);
  if (unix_link.empty() || target.find(' ') != std::string::npos || unix_link.find(' ') != std::string::npos)
    return false;
  // A unix program gets its arguments split at spaces, with no quoting.
  std::wstring command = L"Z:\\bin\\ln -s " + Widened(target) + L" " + Widened(unix_link);
  STARTUPINFOW startup = {sizeof(startup)};
  PROCESS_INFORMATION process = {};
  if (!::CreateProcessW(L"Z:\\bin\\ln", command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process))
    return false;
  // A unix program's handles cannot be waited on under Wine: the link is there once its name
  // leads to its target. Nothing else tells when it is made.
  ::CloseHandle(process.hProcess);
  if (process.hThread) ::CloseHandle(process.hThread);
  for (int tries = 0; tries < 1000; ++tries) {
    if (::GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    ::Sleep(10);
  }
  return false;
}

}  // namespace testing_support
