// Exercises logging in a process of its own, so tests can see files, standard error and
// crashes from outside. The first argument picks what it does.
#include <windows.h>

#include <string>

#include "base/command_line.h"
#include "base/logging.h"

namespace {
// Writes straight to the standard error handle with WriteFile, outside the logging setup, so the
// text reaches whatever handle the parent redirected.
void WriteStderr(const std::string& text) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}
}  // namespace

// Returns 2 for an unknown or missing mode, 3 when the named log file cannot be configured, 4 when
// debug.log cannot be deleted and 5 when the switch is absent; every other path returns 0.
int wmain(int argc, wchar_t** argv) {
  base::CommandLine::InitForCurrentProcess();
  const base::CommandLine& command_line = *base::CommandLine::Current();
  const auto args = command_line.GetArgs();
  const std::wstring mode = args.empty() ? L"" : args[0];

  if (mode == L"error") {
    LOG(ERROR) << "child error message";
    LOG(INFO) << "child info message";
    return 0;
  }
  if (mode == L"debugger-only") {
    logging::LogSettings settings;
    settings.logging_dest = logging::LOG_TO_SYSTEM_DEBUG_LOG;
    logging::ConfigureLogging(settings);
    LOG(ERROR) << "debugger only error";
    return 0;
  }
  // Logs once under the default settings and then switches to the debugger; a return of 4 shows
  // that debug.log was absent or could not be deleted after the switch.
  if (mode == L"file-then-debugger") {
    LOG(ERROR) << "opens the default file";
    logging::LogSettings settings;
    settings.logging_dest = logging::LOG_TO_SYSTEM_DEBUG_LOG;
    logging::ConfigureLogging(settings);
    return ::DeleteFileW(L"debug.log") ? 0 : 4;
  }
  // Needs exactly a path and one more argument; only the word delete clears an old file, and any
  // other value appends.
  if (mode == L"log-file" && args.size() == 3) {
    logging::LogSettings settings;
    settings.logging_dest = logging::LOG_TO_FILE;
    settings.log_file_path = args[1];
    settings.delete_old = args[2] == L"delete" ? logging::DELETE_OLD_LOG_FILE : logging::APPEND_TO_OLD_LOG_FILE;
    if (!logging::ConfigureLogging(settings)) return 3;
    LOG(WARNING) << "to the named file";
    return 0;
  }
  if (mode == L"verbose") {
    logging::LogSettings settings;
    settings.logging_dest = logging::LOG_TO_FILE;
    settings.log_file_path = args.size() > 1 ? args[1] : L"verbose.log";
    logging::ConfigureLogging(settings);
    // Three levels are logged so the parent can see which verbosity levels reach the file.
    VLOG(1) << "verbose one";
    VLOG(2) << "verbose two";
    VLOG(3) << "verbose three";
    return 0;
  }
  if (mode == L"check") {
    // Both handlers are static, so they still exist when CHECK fails. The inner one is installed
    // last and is meant to take the failure; the outer one writes a telltale line if it runs
    // instead.
    static logging::ScopedLogAssertHandler outer([](const char*, int, std::string_view) {
      WriteStderr("outer handler must not run\n");
    });
    static logging::ScopedLogAssertHandler inner([](const char*, int line, std::string_view message) {
      WriteStderr("assert handler: " + std::string(message));
    });
    int answer = 41;
    CHECK(answer == 42) << "the answer was " << answer;
    return 0;
  }
  if (mode == L"switch-uppercase") {
    return command_line.HasSwitch("Type") ? 0 : 5;
  }
  if (mode == L"prefetch-zero") {
    base::CommandLine::PrefetchArgumentFor(0);
    return 0;
  }
  if (mode == L"file-without-path") {
    logging::LogSettings settings;
    settings.logging_dest = logging::LOG_TO_FILE;
    logging::ConfigureLogging(settings);
    return 0;
  }
  return 2;
}
