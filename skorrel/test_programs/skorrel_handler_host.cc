// Runs the crash handler road as the launcher does, so the handler can be tested on its own.
#include <windows.h>

#include "base/command_line.h"
#include "ostrel/app/skorrel_handler_road.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int) {
  base::CommandLine::InitForCurrentProcess();
  return RunSkorrelHandlerRoad(*base::CommandLine::Current());
}
