// Stands in for the browser's setup program. It appends what it was given to the file named by
// SETUP_RECORDER_LOG: its command line, its own path and every file beside it with its size
// and a hash of its bytes, and its own file attributes. Asked to produce a new setup program (--new-setup-exe="PATH"), it
// copies itself there. It exits with SETUP_RECORDER_EXIT_CODE (default 0).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::wstring Environment(const wchar_t* name) {
  wchar_t value[1024];
  const DWORD n = ::GetEnvironmentVariableW(name, value, 1024);
  return n > 0 && n < 1024 ? std::wstring(value, n) : std::wstring();
}

// FNV-1a over the file's bytes: enough to tell the test whether the archive arrived intact.
unsigned long long HashFile(const std::wstring& path) {
  unsigned long long hash = 14695981039346656037ull;
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  static unsigned char buffer[1 << 16];
  DWORD read = 0;
  while (::ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read) {
    for (DWORD i = 0; i < read; ++i) hash = (hash ^ buffer[i]) * 1099511628211ull;
  }
  ::CloseHandle(file);
  return hash;
}

std::string Utf8(const std::wstring& text) {
  std::string out(text.size() * 3 + 1, '\0');
  out.resize(::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(),
                                   static_cast<int>(out.size()), nullptr, nullptr));
  return out;
}

}  // namespace

int wmain() {
  const std::wstring log = Environment(L"SETUP_RECORDER_LOG");
  const std::wstring exit_code = Environment(L"SETUP_RECORDER_EXIT_CODE");
  const std::wstring command_line = ::GetCommandLineW();
  wchar_t self[MAX_PATH];
  const DWORD self_length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::wstring self_path(self, self_length);

  const std::wstring new_setup_switch = L"--new-setup-exe=\"";
  const size_t at = command_line.find(new_setup_switch);
  if (at != std::wstring::npos) {
    const size_t start = at + new_setup_switch.size();
    const std::wstring target = command_line.substr(start, command_line.find(L'"', start) - start);
    ::CopyFileW(self_path.c_str(), target.c_str(), FALSE);
  }

  if (!log.empty()) {
    std::string text = "command_line=" + Utf8(command_line) + "\nmodule=" + Utf8(self_path) + "\n";
    char attributes[64];
    std::snprintf(attributes, sizeof(attributes), "module_attributes=0x%lx\n", ::GetFileAttributesW(self));
    text += attributes;
    const std::wstring directory = self_path.substr(0, self_path.rfind(L'\\'));
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileW((directory + L"\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        char line[128];
        std::snprintf(line, sizeof(line), " size=%llu hash=%016llx\n",
                      (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow,
                      HashFile(directory + L"\\" + data.cFileName));
        text += "file=" + Utf8(data.cFileName) + line;
      } while (::FindNextFileW(find, &data));
      ::FindClose(find);
    }
    text += "end\n";
    HANDLE file = ::CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
    DWORD written = 0;
    ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    ::CloseHandle(file);
  }
  return exit_code.empty() ? 0 : std::wcstol(exit_code.c_str(), nullptr, 10);
}
