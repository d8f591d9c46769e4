// Checks a report out for upload and then hangs on to it until it is killed, as an uploader that
// dies in the middle of an upload would.
//   database_checkout_child DATABASE UUID EVENT
// Sets the named event once the report is checked out. Exit codes: 2 bad usage, 3 no database,
// 4 the check-out failed, 5 the event could not be set.
#include <windows.h>

#include <memory>

#include "skorrel/client/crash_report_database_win.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) return 2;
  auto database = skorrel::CrashReportDatabaseWin::Open(base::FilePath(argv[1]), false);
  if (!database) return 3;
  skorrel::UUID uuid;
  if (!uuid.InitializeFromString(std::wstring_view(argv[2]))) return 2;
  std::unique_ptr<const skorrel::CrashReportDatabase::ReportUpload> upload;
  if (database->CheckOutForUpload(uuid, &upload, false) != skorrel::DatabaseStatus::kOk) return 4;
  HANDLE event = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[3]);
  if (!event || !::SetEvent(event)) return 5;
  for (;;) ::Sleep(INFINITE);
}
