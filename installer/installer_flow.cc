/*
 * Drives one installer run: it reads settings from the module's resource, the per-user registry,
 * the command line and the environment, then makes a work directory and unpacks the payload into
 * it. It then runs a setup program with a command line it builds, and waits for that program's
 * exit code. When the payload's setup comes as a patch, the installed setup found through the
 * registry's uninstall string is run first to produce the new setup program. Every step reports
 * through ExitResult, and setup's own exit code becomes the result. Unpacked files and the work
 * directory are deleted at the end unless a registry value asks to keep them.
 */
#include "installer/installer_flow.h"

#include <shellapi.h>

#include "installer/payload.h"
#include "installer/scoped_handle.h"
#include "installer/wide_string.h"
#include "installer/work_directory.h"

namespace installer {
namespace {

constexpr wchar_t kInstallerKey[] = L"Software\\Quellmar";
constexpr wchar_t kCleanupValue[] = L"OstrelInstallerCleanup";
constexpr wchar_t kUninstallValue[] = L"UninstallString";
constexpr wchar_t kMachineVariable[] = L"DovraneUpdateIsMachine";
constexpr WORD kPreviousVersionResource = 1;

// The previous-version resource is a terminated UTF-16 string; anything else is ignored.
const wchar_t* ReadPreviousVersion(HMODULE module) {
  HRSRC resource = ::FindResourceW(module, MAKEINTRESOURCEW(kPreviousVersionResource), MAKEINTRESOURCEW(10));
  if (!resource) return nullptr;
  const DWORD size = ::SizeofResource(module, resource);
  // An empty resource or an odd byte count cannot hold whole UTF-16 units.
  if (size == 0 || size % sizeof(wchar_t) != 0) return nullptr;
  HGLOBAL loaded = ::LoadResource(module, resource);
  const auto* text = static_cast<const wchar_t*>(loaded ? ::LockResource(loaded) : nullptr);
  // With 28 bytes, the last of 14 units, text[13], must be zero. The returned pointer stays inside
  // the loaded image, so it lives as long as `module` does.
  if (!text || text[size / sizeof(wchar_t) - 1] != L'\0') return nullptr;
  return text;
}

// Someone debugging an installation can keep the unpacked files by setting the value to "0".
bool ShouldDeleteExtractionDirectory() {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kInstallerKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return true;
  // Two units hold "0" and its terminator; any longer value makes the query fail with
  // ERROR_MORE_DATA, which falls to the default of deleting.
  wchar_t value[2] = {};
  DWORD type = 0;
  DWORD size = sizeof(value);
  const LSTATUS status = ::RegQueryValueExW(key, kCleanupValue, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  ::RegCloseKey(key);
  // A missing key or value, a longer string, or another type such as REG_EXPAND_SZ all mean
  // delete.
  if (status != ERROR_SUCCESS || type != REG_SZ) return true;
  // A stored string without its terminator only fits when there is room to add one.
  const size_t units = size / sizeof(wchar_t);
  // Traced: "0" stored with its terminator is 4 bytes, units 2 and value[1] zero, so the files are
  // kept; without it, it is 2 bytes and units 1, also kept; "00" without a terminator leaves '0'
  // in value[1] and deletes.
  if (units == 2 && value[1] != L'\0') return true;
  return !(units >= 1 && value[0] == L'0');
}

// Starts `command_line` with `program` and waits for it. `codes` are the exit codes for a program
// that is not found, a folder that is not found and any other start failure.
ExitResult RunAndWait(const wchar_t* program, wchar_t* command_line, const DWORD (&codes)[3]) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  // Passing `program` as the application name means no search path is tried; no handles are
  // inherited and no console window is made.
  if (!::CreateProcessW(program, command_line, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &process)) {
    const DWORD error = ::GetLastError();
    // `codes` lets the two callers report a new setup's start failures and the previous setup's
    // start failures with separate exit codes.
    if (error == ERROR_FILE_NOT_FOUND) return Fail(codes[0], error);
    if (error == ERROR_PATH_NOT_FOUND) return Fail(codes[1], error);
    return Fail(codes[2], error);
  }
  ::CloseHandle(process.hThread);
  // The process handle is kept for the wait and the exit code; the thread handle is never used.
  ScopedHandle owner(process.hProcess);
  DWORD exit_code = 0;
  if (::WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0 ||
      !::GetExitCodeProcess(process.hProcess, &exit_code)) {
    return Fail(kWaitForSetupFailed, ::GetLastError());
  }
  // The child's exit code is passed through as the result, so 0 from setup counts as success and
  // anything else as failure.
  return Fail(exit_code);
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// A drive letter with its root (C:\setup.exe) or a UNC or device path (\\server\share\setup.exe).
// C:setup.exe and \setup.exe depend on the current folder or drive and do not count.
bool IsAbsolutePath(const wchar_t* path) {
  const wchar_t drive = FoldAsciiCase(path[0]);
  // The drive letter is compared after ASCII case folding, so "c:/old" passes as well as "C:\old".
  // An empty string stops at these checks without reading past its terminator.
  if (drive >= L'a' && drive <= L'z' && path[1] == L':' && IsSeparator(path[2])) return true;
  return IsSeparator(path[0]) && IsSeparator(path[1]);
}

// Appends ` --name="value"`. When a piece does not fit, the buffer may hold part of the switch,
// and callers then discard the whole command line.
bool AppendSwitch(wchar_t* buffer, const wchar_t* name, const wchar_t* value) {
  return AppendString(buffer, kCommandLineCapacity, L" --") && AppendString(buffer, kCommandLineCapacity, name) &&
         AppendString(buffer, kCommandLineCapacity, L"=\"") && AppendString(buffer, kCommandLineCapacity, value) &&
         AppendString(buffer, kCommandLineCapacity, L"\"");
}

}  // namespace

ExitResult ReadConfiguration(HMODULE module, const wchar_t* command_line, InstallerConfig* config) {
  config->previous_version = ReadPreviousVersion(module);
  config->delete_extraction_directory = ShouldDeleteExtractionDirectory();
  config->command_line = command_line;
  // The argument array is freed by InstallerConfig's destructor. Argument 0, the program name, is
  // skipped below.
  config->arguments = ::CommandLineToArgvW(command_line, &config->argument_count);
  if (!config->arguments) return Fail(kConfigurationFailed, ::GetLastError());
  for (int i = 1; i < config->argument_count; ++i) {
    const wchar_t* argument = config->arguments[i];
    // Whole arguments are matched, ignoring case, so "--system-level=1" or "--cleanupx" set
    // nothing.
    if (::lstrcmpiW(argument, L"--system-level") == 0) {
      config->is_system_level = true;
    } else if (::lstrcmpiW(argument, L"--cleanup") == 0 || ::lstrcmpiW(argument, L"--ostrel-frame") == 0) {
      config->is_cleanup = true;
    }
  }
  // The environment is consulted only when no switch asked for system level.
  if (!config->is_system_level) {
    wchar_t value[2] = {};
    // With a two-unit buffer, "1" returns length 1. "11" returns the 3 units it would need and an
    // unset variable returns 0, so only exactly "1" counts.
    config->is_system_level = ::GetEnvironmentVariableW(kMachineVariable, value, 2) == 1 && value[0] == L'1';
  }
  return {};
}

bool AppendInstallerArguments(const wchar_t* command_line, wchar_t* buffer, size_t capacity) {
  const wchar_t* rest = command_line;
  // A quoted program name ends at the next quote; an unquoted one ends at the first space or tab.
  if (*rest == L'"') {
    ++rest;
    while (*rest && *rest != L'"') ++rest;
    if (!*rest) return true;  // an unterminated program name swallows everything
    ++rest;
  } else {
    while (*rest && *rest != L' ' && *rest != L'\t') ++rest;
  }
  if (!*rest) return true;
  const size_t length = WideLength(buffer);
  // `rest` keeps its leading space or tab, so text is passed on as typed. Only a quoted name
  // followed directly by text, as in "C:\t.exe"--a, needs a space added.
  const bool needs_separator = *rest != L' ' && *rest != L'\t';
  if ((needs_separator && !AppendString(buffer, capacity, L" ")) || !AppendString(buffer, capacity, rest)) {
    // Writing the terminator back at the old length undoes a separator or partial arguments,
    // leaving `buffer` as it was.
    buffer[length] = L'\0';
    return false;
  }
  return true;
}

ExitResult FindPreviousSetup(const InstallerConfig& config, wchar_t (&path)[kPathCapacity]) {
  // Cleared first so that every failure leaves an empty path.
  path[0] = L'\0';
  HKEY key = nullptr;
  // Machine-wide installs are looked up under HKEY_LOCAL_MACHINE and per-user ones under
  // HKEY_CURRENT_USER, both in the 32-bit registry view.
  LSTATUS status = ::RegOpenKeyExW(config.is_system_level ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, kInstallerKey,
                                   0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key);
  if (status != ERROR_SUCCESS) return Fail(kUninstallStringUnreadable, status);
  wchar_t value[kPathCapacity];
  DWORD type = 0;
  DWORD size = sizeof(value);
  // A string over 520 bytes does not fit and the query fails with ERROR_MORE_DATA; 300 characters
  // plus a terminator, 602 bytes, is such a case.
  status = ::RegQueryValueExW(key, kUninstallValue, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  ::RegCloseKey(key);
  // REG_EXPAND_SZ and every other non-REG_SZ type are reported as ERROR_NOT_SUPPORTED.
  if (status == ERROR_SUCCESS && type != REG_SZ) status = ERROR_NOT_SUPPORTED;
  // Registry strings need not carry a terminator, and `size` counts the bytes actually stored, so
  // `units` is the stored length in UTF-16 units.
  size_t units = size / sizeof(wchar_t);
  if (status == ERROR_SUCCESS && (units == 0 || value[units - 1] != L'\0')) {
    if (units == kPathCapacity) status = ERROR_MORE_DATA;  // no room for the missing terminator
    else value[units++] = L'\0';
  }
  if (status != ERROR_SUCCESS) return Fail(kUninstallStringUnreadable, status);

  // The version may appear anywhere in the value, ignoring ASCII case, e.g. "v1-beta" in
  // C:\App\V1-BETA\setup.exe. Without a previous version, any value is accepted.
  if (config.previous_version && !ContainsIgnoringAsciiCase(value, config.previous_version)) {
    return Fail(kUninstallStringLacksVersion);
  }
  const wchar_t* start = value;
  const size_t length = WideLength(value);
  // Only one pair of surrounding quotes is removed. The value is not split into program and
  // arguments, so an unquoted value with arguments is taken whole as the path.
  if (length >= 2 && value[0] == L'"' && value[length - 1] == L'"') {
    value[length - 1] = L'\0';
    ++start;
  }
  // A relative path would be resolved against whatever folder the installer was started from,
  // which anyone can fill; such a value cannot name the installed setup program.
  if (!IsAbsolutePath(start)) return Fail(kUninstallStringUnreadable, ERROR_BAD_PATHNAME);
  if (!CopyString(path, kPathCapacity, start)) return Fail(kPathTooLong, ERROR_FILENAME_EXCED_RANGE);
  return {};
}

ExitResult LaunchSetup(const InstallerConfig& config, const wchar_t* archive_path, const wchar_t* setup_path,
                       bool archive_is_compressed) {
  wchar_t previous_setup[kPathCapacity];
  // An empty `setup_path` selects the installed setup found through the registry. `previous_setup`
  // lives until the function returns, keeping `setup_path` valid for RunAndWait.
  if (!setup_path[0]) {
    ExitResult found = FindPreviousSetup(config, previous_setup);
    if (!found.ok()) return found;
    setup_path = previous_setup;
  }
  wchar_t command_line[kCommandLineCapacity] = L"";
  // Builds "setup" --install-archive="archive" (or --uncompressed-archive), then
  // --previous-version when the module has one, then the installer's own arguments; the && chain
  // stops at the first piece that does not fit.
  const bool built =
      AppendString(command_line, kCommandLineCapacity, L"\"") &&
      AppendString(command_line, kCommandLineCapacity, setup_path) &&
      AppendString(command_line, kCommandLineCapacity, L"\"") &&
      AppendSwitch(command_line, archive_is_compressed ? L"install-archive" : L"uncompressed-archive", archive_path) &&
      (!config.previous_version || AppendSwitch(command_line, L"previous-version", config.previous_version)) &&
      AppendInstallerArguments(config.command_line, command_line, kCommandLineCapacity);
  // Setup run without some of the installer's switches would do another install than the one
  // asked for (a machine-wide one silently becoming per-user), so it is not run at all.
  if (!built) return Fail(kCommandLineTooLong, ERROR_INSUFFICIENT_BUFFER);
  // Start failures of this setup get codes 122 to 124, apart from the 119 to 121 used for the
  // previous setup.
  static constexpr DWORD kStartCodes[3] = {kSetupFileNotFound, kSetupPathNotFound, kSetupStartFailed};
  return RunAndWait(setup_path, command_line, kStartCodes);
}

ExitResult PatchPreviousSetup(const InstallerConfig& config, const wchar_t* patch_path,
                              const wchar_t* new_setup_path) {
  wchar_t previous_setup[kPathCapacity];
  // If the previous setup cannot be located, the run is skipped, but control still reaches the
  // patch deletion below.
  ExitResult result = FindPreviousSetup(config, previous_setup);
  if (result.ok()) {
    wchar_t command_line[kCommandLineCapacity] = L"";
    // The previous setup gets the patch, the path to write the new setup to, and the installer's
    // own arguments.
    const bool built = AppendString(command_line, kCommandLineCapacity, L"\"") &&
                       AppendString(command_line, kCommandLineCapacity, previous_setup) &&
                       AppendString(command_line, kCommandLineCapacity, L"\"") &&
                       AppendSwitch(command_line, L"update-setup-exe", patch_path) &&
                       AppendSwitch(command_line, L"new-setup-exe", new_setup_path) &&
                       AppendInstallerArguments(config.command_line, command_line, kCommandLineCapacity);
    if (built) {
      static constexpr DWORD kStartCodes[3] = {kPreviousSetupFileNotFound, kPreviousSetupPathNotFound,
                                               kPreviousSetupStartFailed};
      result = RunAndWait(previous_setup, command_line, kStartCodes);
    } else {
      result = Fail(kCommandLineTooLong, ERROR_INSUFFICIENT_BUFFER);
    }
  }
  // Runs on every path, success or failure, after the previous setup has finished with the patch.
  DeleteWithRetry(patch_path);
  return result;
}

ExitResult RunInstaller(HMODULE module, const wchar_t* command_line) {
  InstallerConfig config;
  ExitResult result = ReadConfiguration(module, command_line, &config);
  if (!result.ok()) return result;
  // A cleanup request, from either cleanup switch, does no work and returns its own code, 118.
  if (config.is_cleanup) return Fail(kCleanupRequested);

  wchar_t installer_directory[kPathCapacity];
  const DWORD length = ::GetModuleFileNameW(module, installer_directory, kPathCapacity);
  // A length equal to the capacity means the name was cut short. Zero means the call failed, and
  // its error is kept.
  if (length == 0 || length >= kPathCapacity) {
    return Fail(kPathTooLong, length ? ERROR_FILENAME_EXCED_RANGE : ::GetLastError());
  }
  // Cutting after the last backslash keeps that backslash, so C:\dl\t.exe becomes C:\dl\; with no
  // backslash the directory is empty.
  size_t cut = length;
  while (cut > 0 && installer_directory[cut - 1] != L'\\') --cut;
  installer_directory[cut] = L'\0';

  wchar_t work_directory[kPathCapacity];
  result = CreateWorkDirectory(installer_directory, work_directory);
  if (!result.ok()) return result;

  UnpackedPayload payload;
  result = UnpackPayload(module, work_directory, &payload);
  // A compressed setup type means the payload's setup is a patch that the installed setup must
  // turn into setup.exe in the work directory. The name is appended with no separator added.
  if (result.ok() && lstrcmpW(payload.setup_type, kCompressedType) == 0) {
    wchar_t new_setup[kPathCapacity] = L"";
    if (!AppendString(new_setup, kPathCapacity, work_directory) ||
        !AppendString(new_setup, kPathCapacity, L"setup.exe")) {
      result = Fail(kPathTooLong, ERROR_FILENAME_EXCED_RANGE);
    } else {
      result = PatchPreviousSetup(config, payload.setup_path, new_setup);
      if (result.ok()) {
        // From here on, the new setup.exe is the program launched and later deleted.
        CopyString(payload.setup_path, kPathCapacity, new_setup);
      } else {
        // The previous setup may have left a partial program behind; it must not keep the work
        // directory from being removed.
        if (config.delete_extraction_directory) DeleteWithRetry(new_setup);
        // PatchPreviousSetup already deleted the patch, so clearing the path stops a second
        // delete; the failed result also skips LaunchSetup.
        payload.setup_path[0] = L'\0';
      }
    }
  }
  // The archive's pages were only passed through; give them back before setup needs memory.
  ::SetProcessWorkingSetSize(::GetCurrentProcess(), static_cast<SIZE_T>(-1), static_cast<SIZE_T>(-1));
  if (result.ok()) {
    result = LaunchSetup(config, payload.archive_path, payload.setup_path,
                         lstrcmpW(payload.archive_type, kCompressedType) == 0);
  }

  if (config.delete_extraction_directory) {
    // Files are deleted before the work directory that holds them. Empty paths mark files that
    // were never produced or are already gone.
    if (payload.archive_path[0]) DeleteWithRetry(payload.archive_path);
    if (payload.setup_path[0]) DeleteWithRetry(payload.setup_path);
    DeleteWithRetry(work_directory);
  }
  return result;
}

}  // namespace installer
