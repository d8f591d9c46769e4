// A child for the launch tests: it reports what it was started with.
//
//   sandbox_launch_child wait                 sleeps until it is killed
//   sandbox_launch_child exit CODE            ends at once with CODE
//   sandbox_launch_child report HANDLE...     writes to its standard output, one line each:
//       "env NAME=VALUE" for every entry of its environment,
//       "handle VALUE 1|0" for every HANDLE (decimal) as valid or not in this process,
//       "thread-token TYPE LEVEL" of the token its main thread runs with ("thread-token none ERROR"
//       when there is none),
//       "in-job 1|0",
//       "desktop NAME" of the desktop its main thread is on,
//   then ends with 0.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void Write(HANDLE out, const std::wstring& line) {
  const std::string utf8 = [&] {
    std::string text;
    const int size =
        ::WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), nullptr, 0, nullptr, nullptr);
    text.resize(size);
    ::WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), text.data(), size, nullptr, nullptr);
    return text + "\n";
  }();
  DWORD written = 0;
  ::WriteFile(out, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
}

int Report(int argc, wchar_t** argv) {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1) Write(out, L"env " + std::wstring(entry));
    ::FreeEnvironmentStringsW(block);
  }
  for (int i = 2; i < argc; ++i) {
    HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::wcstoull(argv[i], nullptr, 10)));
    DWORD flags = 0;
    Write(out, L"handle " + std::wstring(argv[i]) + (::GetHandleInformation(handle, &flags) ? L" 1" : L" 0"));
  }
  HANDLE token = nullptr;
  if (::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
    TOKEN_STATISTICS statistics = {};
    DWORD size = 0;
    ::GetTokenInformation(token, TokenStatistics, &statistics, sizeof(statistics), &size);
    Write(out, L"thread-token " + std::to_wstring(statistics.TokenType) + L" " +
                   std::to_wstring(statistics.ImpersonationLevel));
    ::CloseHandle(token);
  } else {
    Write(out, L"thread-token none " + std::to_wstring(::GetLastError()));
  }
  BOOL in_job = FALSE;
  ::IsProcessInJob(::GetCurrentProcess(), nullptr, &in_job);
  Write(out, L"in-job " + std::to_wstring(in_job ? 1 : 0));
  wchar_t desktop[256] = {};
  DWORD desktop_size = 0;
  ::GetUserObjectInformationW(::GetThreadDesktop(::GetCurrentThreadId()), UOI_NAME, desktop, sizeof(desktop) - 2,
                              &desktop_size);
  Write(out, L"desktop " + std::wstring(desktop));
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 100;
  const std::wstring mode = argv[1];
  if (mode == L"wait") {
    ::Sleep(INFINITE);
    return 0;
  }
  if (mode == L"exit" && argc == 3) return static_cast<int>(std::wcstoul(argv[2], nullptr, 10));
  if (mode == L"report") return Report(argc, argv);
  return 101;
}
