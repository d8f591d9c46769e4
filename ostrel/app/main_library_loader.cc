/*
 * Starts the program by locating, pre-reading and loading the main library, either in a version
 * directory or beside the executable, and then calling its entry point. Launch reads the process
 * type from the command line and fills a static sandbox interface record, unless the child was
 * started explicitly without a sandbox. It passes that record, together with the pre-read timings,
 * to the entry. The sandbox kind comes from the type switch and, for utility children, from the
 * service sandbox type.
 */
#include "ostrel/app/main_library_loader.h"

#include <iterator>
#include <string_view>

#include "base/files/file_path.h"
#include "base/logging.h"
#include "base/strings/utf.h"
#include "base/time/time_ticks.h"
#include "base/win/get_proc_address.h"
#include "base/win/module_path.h"
#include "base/win/scoped_handle.h"
#include "ostrel/app/ostrel_elf_imports.h"
#include "sandbox/win/src/sandbox.h"

namespace ostrel {
namespace {

// The system only declares this flag from some SDK versions on.
#ifndef SEC_IMAGE_NO_EXECUTE
#define SEC_IMAGE_NO_EXECUTE 0x11000000
#endif

std::wstring ExecutableDirectory() {
  const std::wstring path = base::win::GetModulePath(nullptr);
  if (path.empty()) return {};
  return base::FilePath(path).DirName().value();
}

// Tests for existence by opening the file for reading; any failure counts as absent.
bool CanOpenForReading(const std::wstring& path) {
  base::win::ScopedHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return file.is_valid();
}

}  // namespace

// Maps the file as an image without execute rights and asks the system to prefetch the whole view,
// so that later loading finds its pages already read. It answers true only when the prefetch call
// itself succeeds.
bool PreReadImage(const std::wstring& path) {
  base::win::ScopedHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.is_valid()) return false;
  base::win::ScopedHandle mapping(
      ::CreateFileMappingW(file.get(), nullptr, PAGE_READONLY | SEC_IMAGE_NO_EXECUTE, 0, 0, nullptr));
  if (!mapping.is_valid()) return false;
  void* view = ::MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0);
  if (!view) return false;
  MEMORY_BASIC_INFORMATION info = {};
  size_t size = 0;
  // An image view is several regions (one per section); add them up.
  for (auto* cursor = static_cast<uint8_t*>(view);
       ::VirtualQuery(cursor, &info, sizeof(info)) && info.AllocationBase == view; cursor += info.RegionSize) {
    size += info.RegionSize;
  }
  using PrefetchFunction = BOOL(WINAPI*)(HANDLE, ULONG_PTR, PWIN32_MEMORY_RANGE_ENTRY, ULONG);
  // The function is looked up once per process. Where kernel32 lacks it, the image is mapped but
  // not prefetched, and the answer is false.
  static const auto prefetch =
      base::win::GetProcAddressAs<PrefetchFunction>(::GetModuleHandleW(L"kernel32.dll"), "PrefetchVirtualMemory");
  bool prefetched = false;
  if (prefetch && size) {
    WIN32_MEMORY_RANGE_ENTRY range = {view, size};
    prefetched = prefetch(::GetCurrentProcess(), 1, &range, 0);
  }
  ::UnmapViewOfFile(view);
  return prefetched;
}

namespace {

std::optional<SandboxKind> UtilitySandboxKind(std::string_view name) {
  static constexpr std::pair<std::string_view, SandboxKind> kUtilityKinds[] = {
      {"service", SandboxKind::kService},
      {"service_with_jit", SandboxKind::kServiceWithJit},
      {"utility", SandboxKind::kUtility},
      {"audio", SandboxKind::kAudio},
      {"cdm", SandboxKind::kCdm},
      {"network", SandboxKind::kNetwork},
      {"on_device_model_execution", SandboxKind::kOnDeviceModelExecution},
      {"none", SandboxKind::kNone},
      {"print_compositor", SandboxKind::kPrintCompositor},
      {"speech_recognition", SandboxKind::kSpeechRecognition},
      {"icon_reader", SandboxKind::kIconReader},
      {"mf_cdm", SandboxKind::kMediaFoundationCdm},
      {"none_and_elevated", SandboxKind::kNoneAndElevated},
      {"pdf_conversion", SandboxKind::kPdfConversion},
      {"print_backend", SandboxKind::kPrintBackend},
      {"screen_ai", SandboxKind::kScreenAI},
      {"xr_compositing", SandboxKind::kXrCompositing},
      {"proxy_resolver_win", SandboxKind::kProxyResolver},
  };
  // A linear scan by exact name; an unlisted or empty name gives no kind.
  for (const auto& [known, kind] : kUtilityKinds) {
    if (known == name) return kind;
  }
  return std::nullopt;
}

}  // namespace

std::optional<SandboxKind> SandboxKindFromCommandLine(const base::CommandLine& command_line) {
  // no-sandbox wins over every type, and a process without a type switch gets kNone as well.
  if (command_line.HasSwitch("no-sandbox")) return SandboxKind::kNone;
  if (!command_line.HasSwitch("type")) return SandboxKind::kNone;
  const std::string type = command_line.GetSwitchValueAscii("type");
  if (type == "renderer") return SandboxKind::kRenderer;
  if (type == "gpu-process") {
    // A GPU child runs unsandboxed only when its own disable switch is present.
    return command_line.HasSwitch("disable-gpu-sandbox") ? SandboxKind::kNone : SandboxKind::kGpu;
  }
  if (type == "plugin-loader") return SandboxKind::kUtility;
  if (type == "utility") return UtilitySandboxKind(command_line.GetSwitchValueAscii("service-sandbox-type"));
  // Any other type has no known kind, and Launch still fills the sandbox interfaces for it.
  return std::nullopt;
}

std::wstring FindMainLibrary(const std::wstring& exe_dir) {
  if (exe_dir.empty()) return {};
  const base::FilePath dir(exe_dir);
  const std::wstring versioned = dir.Append(kVersionDirectory).Append(kMainLibraryName).value();
  // The copy under the version directory is preferred when it can be opened; otherwise the path
  // beside the executable is returned without being checked.
  if (CanOpenForReading(versioned)) return versioned;
  return dir.Append(kMainLibraryName).value();
}

int MainLibraryLoader::Launch(HINSTANCE instance, int64_t entry_ticks) {
  const base::CommandLine& command_line = *base::CommandLine::Current();
  process_type_ = command_line.GetSwitchValueAscii("type");

  // Lives as long as the process: the main library keeps using it.
  static sandbox::SandboxInterfaceInfo sandbox_info;
  const std::optional<SandboxKind> kind = SandboxKindFromCommandLine(command_line);
  // A child whose kind is unknown is treated like one started inside a sandbox: the interfaces
  // are filled, and only a child started explicitly without one goes without them.
  if (process_type_.empty() || kind != SandboxKind::kNone) {
    sandbox::FillSandboxInterface(&sandbox_info,
                                  IsExtensionPointDisableSet() ? sandbox::kMitigationExtensionPointDisable : 0);
  }

  // An empty path comes only from an empty executable directory, that is, when the module path
  // could not be obtained.
  const std::wstring dll_path = FindMainLibrary(ExecutableDirectory());
  if (dll_path.empty()) {
    PLOG(ERROR) << "Cannot find module " << base::WideToUTF8(kMainLibraryName);
    return kExitCodeMainLibraryMissing;
  }

  ::SetCurrentDirectoryW(base::FilePath(dll_path).DirName().value().c_str());

  int64_t preread_begin = 0;
  int64_t preread_end = 0;
  // The browser always pre-reads, and a child pre-reads unless given no-pre-read-main-dll. When
  // the step is skipped, both stamps stay zero and the entry receives them as zero.
  if (process_type_.empty() || !command_line.HasSwitch("no-pre-read-main-dll")) {
    preread_begin = base::TimeTicksNowMicroseconds();
    PreReadImage(dll_path);
    preread_end = base::TimeTicksNowMicroseconds();
  }

  // With an altered search path, the library's dependencies are looked for first in the library's
  // own directory rather than the executable's.
  module_ = ::LoadLibraryExW(dll_path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module_) {
    PLOG(ERROR) << "Failed to load Ostrel DLL from " << base::WideToUTF8(dll_path);
    return kExitCodeMainLibraryMissing;
  }

  // The browser keeps the default level, so at session end its children go first.
  if (!process_type_.empty()) ::SetProcessShutdownParameters(kChildShutdownLevel, SHUTDOWN_NORETRY);

  auto entry = base::win::GetProcAddressAs<OstrelMainFunction>(module_, kMainLibraryEntry);
  if (!entry) {
    // Not a main library: ended like one that could not be loaded, and not handed on to the
    // browser's relaunch step either.
    PLOG(ERROR) << "Ostrel DLL " << base::WideToUTF8(dll_path) << " has no entry " << kMainLibraryEntry;
    // The handle is dropped without being freed, so the library stays loaded while the loader no
    // longer refers to it.
    module_ = nullptr;
    return kExitCodeMainLibraryMissing;
  }
  // The entry's return value is returned from Launch unchanged.
  return entry(instance, &sandbox_info, entry_ticks, preread_begin, preread_end);
}

}  // namespace ostrel
