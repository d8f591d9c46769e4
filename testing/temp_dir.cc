/*
 * Creates uniquely named scratch directories under the temporary path and deletes each tree, depth
 * first, when its owner is destroyed.
 */
#include "testing/temp_dir.h"

#include <windows.h>

#include <atomic>

namespace testing_support {

ScopedTempDir::ScopedTempDir() {
  static std::atomic<unsigned> counter{0};
  wchar_t base[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
  std::wstring root(base, n);
  if (!root.empty() && root.back() == L'\\') root.pop_back();
  for (;;) {
    // The name joins the process id, a per-process counter and the tick count, so parallel test
    // processes and repeated constructions differ; a name already taken moves on to the next
    // counter value.
    path_ = root + L"\\hrw_test_" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
            std::to_wstring(counter.fetch_add(1)) + L"_" + std::to_wstring(::GetTickCount64());
    if (::CreateDirectoryW(path_.c_str(), nullptr)) break;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
}

ScopedTempDir::~ScopedTempDir() { DeleteTree(path_); }

void DeleteTree(const std::wstring& path) {
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileW((path + L"\\*").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring child = path + L"\\" + name;
      ::SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
      // Reparse points are removed as entries and never entered, so a link to a directory is
      // deleted without touching the target's contents.
      const bool is_link = data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
      if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !is_link) {
        DeleteTree(child);
      } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        ::RemoveDirectoryW(child.c_str());
      } else {
        ::DeleteFileW(child.c_str());
      }
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
  }
  ::RemoveDirectoryW(path.c_str());
}

}  // namespace testing_support
