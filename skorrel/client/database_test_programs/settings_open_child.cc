// Opens the settings file at the given path as soon as the named start event is set, and
// writes the client id it sees to standard error (no newline).
//   settings_open_child SETTINGS_PATH EVENT_NAME
#include <windows.h>

#include <cstdio>

#include "base/strings/utf.h"
#include "skorrel/client/settings.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  HANDLE start = ::OpenEventW(SYNCHRONIZE, FALSE, argv[2]);
  if (!start || ::WaitForSingleObject(start, 60000) != WAIT_OBJECT_0) return 3;
  skorrel::Settings settings;
  if (!settings.OpenSettings(base::FilePath(argv[1]))) return 4;
  skorrel::UUID client_id;
  if (!settings.GetClientID(&client_id)) return 5;
  std::fputs(client_id.ToString().c_str(), stderr);
  return 0;
}
