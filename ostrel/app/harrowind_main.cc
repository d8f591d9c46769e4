// The launcher's entry. Until its roads are built it reports the command line it was given.
#include <windows.h>

#include "base/command_line.h"
#include "base/logging.h"
#include "base/strings/utf.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, wchar_t*, int) {
  base::CommandLine::InitForCurrentProcess();
  const base::CommandLine& command_line = *base::CommandLine::Current();
  logging::LogSettings settings;
  settings.logging_dest = logging::LOG_TO_FILE | logging::LOG_TO_STDERR;
  settings.log_file_path = L"debug.log";
  logging::ConfigureLogging(settings);
  LOG(INFO) << "program: " << base::WideToUTF8(command_line.GetProgram().value());
  for (const auto& [name, value] : command_line.switches()) {
    LOG(INFO) << "switch " << name << " = " << base::WideToUTF8(value);
  }
  for (const auto& arg : command_line.GetArgs()) LOG(INFO) << "argument: " << base::WideToUTF8(arg);
  LOG(INFO) << "rebuilt: " << base::WideToUTF8(command_line.ToCommandLineString());
  VLOG(1) << "verbose level 1 is on for this file";
  return 0;
}
