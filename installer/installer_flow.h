#ifndef INSTALLER_INSTALLER_FLOW_H_
#define INSTALLER_INSTALLER_FLOW_H_

#include <windows.h>

#include "installer/exit_result.h"

namespace installer {

// Longest command line the installer builds for a setup program, terminator included.
inline constexpr size_t kCommandLineCapacity = 1040;

struct InstallerConfig {
  InstallerConfig() = default;
  InstallerConfig(const InstallerConfig&) = delete;
  InstallerConfig& operator=(const InstallerConfig&) = delete;
  ~InstallerConfig() {
    if (arguments) ::LocalFree(arguments);
  }

  wchar_t** arguments = nullptr;  // from CommandLineToArgvW
  int argument_count = 0;
  const wchar_t* command_line = nullptr;  // the process's own text, passed on to setup
  bool is_system_level = false;
  bool is_cleanup = false;
  bool delete_extraction_directory = true;
  const wchar_t* previous_version = nullptr;  // inside the module's image, or null
};

// Fills `config` from `module`'s resources, the per-user registry, `command_line` and the
// environment. Fails only when the command line cannot be split (101).
ExitResult ReadConfiguration(HMODULE module, const wchar_t* command_line, InstallerConfig* config);

// Appends what follows the program name in `command_line` to the terminated text in `buffer`.
// Fails, leaving `buffer` as it was, when that does not fit; nothing to pass on is success.
bool AppendInstallerArguments(const wchar_t* command_line, wchar_t* buffer, size_t capacity);

// Locates the installed setup program through "UninstallString" (32-bit registry view) into `path`.
ExitResult FindPreviousSetup(const InstallerConfig& config, wchar_t (&path)[kPathCapacity]);

// Runs the setup program at `setup_path` (or the installed one when empty) against the archive
// and returns its exit code.
ExitResult LaunchSetup(const InstallerConfig& config, const wchar_t* archive_path, const wchar_t* setup_path,
                       bool archive_is_compressed);

// Has the installed setup program apply `patch_path` to produce `new_setup_path`; the patch is
// deleted afterwards. A setup exit code other than 0 is a failure.
ExitResult PatchPreviousSetup(const InstallerConfig& config, const wchar_t* patch_path,
                              const wchar_t* new_setup_path);

// The whole installer: configuration, work directory, payload, setup, cleanup.
ExitResult RunInstaller(HMODULE module, const wchar_t* command_line);

}  // namespace installer

#endif  // INSTALLER_INSTALLER_FLOW_H_
