#include "ostrel/app/fallback_handler_road.h"

#include <windows.h>

#include <string>

#include "base/logging.h"
#include "base/strings/utf.h"
#include "ostrel/app/fallback_crash_handler.h"
#include "ostrel/app/install_paths.h"

int RunFallbackHandlerRoad(const base::CommandLine& command_line) {
  // The fallback's exit code is its only report: nothing of it goes to a log beside the program.
  logging::LogSettings log_settings;
  log_settings.logging_dest = logging::LOG_NONE;
  logging::ConfigureLogging(log_settings);

  wchar_t exe_path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, exe_path, MAX_PATH);
  CHECK(length != 0 && length < MAX_PATH);
  std::wstring product_name, version, special_build, channel_name;
  ostrel::ReadProductInfo(exe_path, &product_name, &version, &special_build, &channel_name);
  return ostrel::RunFallbackCrashHandler(command_line, base::WideToUTF8(product_name), base::WideToUTF8(version),
                                         base::WideToUTF8(channel_name));
}
