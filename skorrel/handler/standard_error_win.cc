// Kept apart from the option parser so that the parser itself makes no system call.
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "skorrel/handler/option_parser.h"

namespace skorrel {

void PrintToStandardError(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  va_list copy;
  va_copy(copy, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length > 0) {
    std::vector<char> buffer(static_cast<size_t>(length) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, arguments);
    // Straight to the handle: the C runtime's text mode would turn each "\n" into "\r\n".
    const HANDLE standard_error = ::GetStdHandle(STD_ERROR_HANDLE);
    DWORD written = 0;
    if (standard_error && standard_error != INVALID_HANDLE_VALUE) {
      ::WriteFile(standard_error, buffer.data(), static_cast<DWORD>(length), &written, nullptr);
    }
  }
  va_end(arguments);
}

}  // namespace skorrel
