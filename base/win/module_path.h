#ifndef BASE_WIN_MODULE_PATH_H_
#define BASE_WIN_MODULE_PATH_H_

#include <windows.h>

#include <string>

namespace base::win {

// The full path of `module` (null: the program), however long; empty on failure, with the
// system's error left for the caller to report.
std::wstring GetModulePath(HMODULE module);

// The program's directory with its trailing backslash; empty on failure.
std::wstring GetExecutableDirectory();

}  // namespace base::win

#endif  // BASE_WIN_MODULE_PATH_H_
