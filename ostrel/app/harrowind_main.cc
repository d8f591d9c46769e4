// The entry of every process of the browser: the browser itself and each of its children.
#include <windows.h>

#include <memory>
#include <string>

#include "base/at_exit_registry.h"
#include "base/command_line.h"
#include "base/logging.h"
#include "base/strings/utf.h"
#include "base/time/time_ticks.h"
#include "base/win/module_path.h"
#include "base/win/get_proc_address.h"
#include "ostrel/app/fallback_handler_road.h"
#include "ostrel/app/install_details.h"
#include "ostrel/app/install_paths.h"
#include "ostrel/app/main_library_loader.h"
#include "ostrel/app/ostrel_elf_imports.h"
#include "ostrel/app/process_preparation.h"
#include "ostrel/app/running_instance.h"
#include "ostrel/app/skorrel_handler_road.h"

namespace {

// A browser start is forwarded only when it carries nothing but an optional profile choice, so a
// start that asks for anything else gets a browser of its own.
bool MayForward(const base::CommandLine& command_line) {
  const auto& switches = command_line.switches();
  if (switches.empty()) return true;
  return switches.size() == 1 && switches.begin()->first == "profile-directory";
}

bool ForwardedToRunningInstance(const base::CommandLine& command_line) {
  if (!MayForward(command_line)) return false;
  std::wstring user_data_dir;
  if (!ostrel::DefaultUserDataDirectory(&user_data_dir)) return false;
  if (!ostrel::ApplyUserDataDirPolicy(HKEY_LOCAL_MACHINE, &user_data_dir)) {
    ostrel::ApplyUserDataDirPolicy(HKEY_CURRENT_USER, &user_data_dir);
  }
  HWND window = ostrel::FindRunningWindow(user_data_dir);
  if (!window) return false;
  return ostrel::NotifyRunningInstance(window) == ostrel::NotifyOutcome::kSuccess;
}

int RunMainRoad(HINSTANCE instance, const base::CommandLine& command_line, const std::string& process_type) {
  const int64_t entry_ticks = base::TimeTicksNowMicroseconds();
  SignalOstrelElf();
  auto at_exit_registry = std::make_unique<base::AtExitRegistry>();

  if (ForwardedToRunningInstance(command_line)) return 0;  // the registry ends on the way out

  VLOG(1) << "About to load main DLL.";
  auto loader = std::make_unique<ostrel::MainLibraryLoader>();
  const int rc = loader->Launch(instance, entry_ticks);
  if (loader->module() && process_type.empty()) {
    using RelaunchFunction = void (*)();
    auto relaunch = base::win::GetProcAddressAs<RelaunchFunction>(
        loader->module(), "RelaunchOstrelBrowserWithNewCommandLineIfNeeded");
    CHECK(relaunch) << "the main library lacks RelaunchOstrelBrowserWithNewCommandLineIfNeeded";
    relaunch();
  }
  loader.reset();  // the library stays loaded

  // These children must not run any shutdown work once the main library's entry is done.
  if (process_type == "plugin" || process_type == "utility") {
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(rc));
  }
  return rc;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, wchar_t*, int) {
  if (IsBrowserProcess()) {
    const std::wstring directory = base::win::GetExecutableDirectory();
    if (!directory.empty()) ::SetCurrentDirectoryW(directory.c_str());
  }

  ostrel::InstallDetails::SetForProcess(GetInstallDetailsPayload());
  SignalInitializeCrashReporting();

  if (IsBrowserProcess()) ostrel::DisableDelayLoadFailureHook();
  ostrel::InstallDelayLoadFailureHook();
  ostrel::InstallOutOfMemoryHandling();
  ostrel::RegisterRawLogAbortHook();

  base::CommandLine::InitForCurrentProcess();
  const base::CommandLine& command_line = *base::CommandLine::Current();
  // The defaults write "debug.log" beside the program on the first message; opening it here
  // would make every child create it, also where a locked-down child must not touch the
  // install directory.
  logging::InitVerboseLoggingFromCommandLine();
  const std::string process_type = command_line.GetSwitchValueAscii("type");

  if (process_type == "skorrel-handler") return RunSkorrelHandlerRoad(command_line);
  if (process_type == "fallback-handler") return RunFallbackHandlerRoad(command_line);
  return RunMainRoad(instance, command_line, process_type);
}
