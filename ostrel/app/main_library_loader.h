#ifndef OSTREL_APP_MAIN_LIBRARY_LOADER_H_
#define OSTREL_APP_MAIN_LIBRARY_LOADER_H_

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/command_line.h"

namespace ostrel {

inline constexpr wchar_t kMainLibraryName[] = L"ostrel.dll";
inline constexpr wchar_t kVersionDirectory[] = L"24.0.1803.377";
inline constexpr char kMainLibraryEntry[] = "OstrelMain";
inline constexpr int kExitCodeMainLibraryMissing = 7;
inline constexpr DWORD kChildShutdownLevel = 0x27F;

// The sandbox a process runs in; kNone is the only kind the launcher itself acts on.
enum class SandboxKind : int {
  kService = 0,
  kServiceWithJit = 1,
  kUtility = 2,
  kAudio = 3,
  kCdm = 4,
  kNetwork = 5,
  kOnDeviceModelExecution = 6,
  kNone = 7,
  kGpu = 8,
  kPrintCompositor = 9,
  kRenderer = 10,
  kSpeechRecognition = 11,
  kIconReader = 12,
  kMediaFoundationCdm = 13,
  kNoneAndElevated = 14,
  kPdfConversion = 15,
  kPrintBackend = 16,
  kScreenAI = 17,
  kXrCompositing = 18,
  kProxyResolver = 19,
};

// Nothing for a process type (or utility sandbox name) this build does not know.
std::optional<SandboxKind> SandboxKindFromCommandLine(const base::CommandLine& command_line);

// The main library's path: the versioned subdirectory of `exe_dir` when it holds the library,
// else `exe_dir` itself.
std::wstring FindMainLibrary(const std::wstring& exe_dir);

// Fetches the whole image at `path` into memory with one request, so that loading it does not
// fault it in page by page. False when any step failed; failures only cost time.
bool PreReadImage(const std::wstring& path);

using OstrelMainFunction = int (*)(HINSTANCE instance, void* sandbox_info, int64_t entry_ticks,
                                   int64_t preread_begin_ticks, int64_t preread_end_ticks);

// Loads the main library and runs its entry. The library is never unloaded.
class MainLibraryLoader {
 public:
  MainLibraryLoader() = default;
  MainLibraryLoader(const MainLibraryLoader&) = delete;
  MainLibraryLoader& operator=(const MainLibraryLoader&) = delete;

  // The entry's result, or kExitCodeMainLibraryMissing when the library cannot be loaded.
  int Launch(HINSTANCE instance, int64_t entry_ticks);

  HMODULE module() const { return module_; }
  const std::string& process_type() const { return process_type_; }

 private:
  HMODULE module_ = nullptr;
  std::string process_type_;
};

}  // namespace ostrel

#endif  // OSTREL_APP_MAIN_LIBRARY_LOADER_H_
