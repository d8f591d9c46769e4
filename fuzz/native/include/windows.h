// The Windows type names that decoders' headers mention, with the sizes they have on Windows,
// for the native fuzzing build. Deliberately no functions: a decoder that calls the system
// fails to build here, which is the sign that its decoding still needs to be split from its I/O.
#ifndef HARROWIND_FUZZ_NATIVE_WINDOWS_H_
#define HARROWIND_FUZZ_NATIVE_WINDOWS_H_

#include <cstddef>
#include <cstdint>

using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using LONG = int32_t;
using ULONG = uint32_t;
using BOOL = int32_t;
using ULONGLONG = uint64_t;
using LONGLONG = int64_t;
using DWORD64 = uint64_t;
using ULONG_PTR = uintptr_t;
using SIZE_T = std::size_t;
using WCHAR = wchar_t;
using HANDLE = void*;
using HMODULE = struct HINSTANCE__*;
using HINSTANCE = HMODULE;

#define MAX_PATH 260
#define INFINITE 0xFFFFFFFF
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_INVALID_DATA 13L
#define ERROR_TOO_MANY_NAMES 68L
#define ERROR_FILENAME_EXCED_RANGE 206L

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

#endif  // HARROWIND_FUZZ_NATIVE_WINDOWS_H_
