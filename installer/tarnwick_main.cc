// The installer's entry. The program runs without the C runtime's start-up: nothing of it is
// needed, and without it the installer stays small and starts nothing before its own code.
#include <windows.h>

#include "installer/installer_flow.h"

extern "C" void TarnwickEntry() {
  const installer::ExitResult result = installer::RunInstaller(::GetModuleHandleW(nullptr), ::GetCommandLineW());
  ::ExitProcess(result.exit_code);
}
