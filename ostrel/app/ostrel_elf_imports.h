#ifndef OSTREL_APP_OSTREL_ELF_IMPORTS_H_
#define OSTREL_APP_OSTREL_ELF_IMPORTS_H_

#include "ostrel/app/install_details_payload.h"

// Imported at load time from the early-load companion library "ostrel_elf.dll".
extern "C" {
__declspec(dllimport) bool IsBrowserProcess();
__declspec(dllimport) const ostrel::InstallDetailsPayload* GetInstallDetailsPayload();
__declspec(dllimport) void SignalInitializeCrashReporting();
__declspec(dllimport) void SignalOstrelElf();
__declspec(dllimport) bool IsExtensionPointDisableSet();
}

#endif  // OSTREL_APP_OSTREL_ELF_IMPORTS_H_
