// The option parser's messages, for the native fuzzing build: formatted (so that a bad format
// argument is still caught by the sanitizers) and dropped unless HARROWIND_FUZZ_LOG is set.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "skorrel/handler/option_parser.h"

namespace skorrel {

void PrintToStandardError(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  char buffer[512];
  std::vsnprintf(buffer, sizeof(buffer), format, arguments);
  va_end(arguments);
  if (std::getenv("HARROWIND_FUZZ_LOG")) std::fputs(buffer, stderr);
}

}  // namespace skorrel
