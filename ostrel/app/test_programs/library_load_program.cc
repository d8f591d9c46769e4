// A reference of the start-up benchmark: the empty program that also loads the libraries named
// on its command line (separated by single spaces, no quoting), so that the benchmark can show
// what loading them adds to a process start. Exit code 3 when one cannot be loaded.
#include <windows.h>

#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int) {
  // The system's command-line splitter would itself load a library; the names hold no spaces.
  std::wstring text = ::GetCommandLineW();
  size_t at = text[0] == L'"' ? text.find(L'"', 1) + 1 : text.find(L' ');
  while (at != std::wstring::npos && at < text.size()) {
    at = text.find_first_not_of(L' ', at);
    if (at == std::wstring::npos) break;
    const size_t end = text.find(L' ', at);
    const std::wstring name = text.substr(at, end == std::wstring::npos ? std::wstring::npos : end - at);
    if (!::LoadLibraryW(name.c_str())) return 3;
    at = end;
  }
  return 0;
}
