#include "ostrel/app/skorrel_handler_road.h"

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/strings/utf.h"
#include "base/win/scoped_handle.h"
#include "base/win/thread_name.h"
#include "components/varn_asan/crash_handler/crash_handler.h"
#include "ostrel/app/exit_code_watcher.h"
#include "ostrel/app/fallback_crash_handling.h"
#include "ostrel/app/process_preparation.h"
#include "ostrel/app/stability_report_user_stream_data_source.h"
#include "skorrel/client/skorrel_info.h"
#include "skorrel/handler/handler_main.h"
#include "skorrel/handler/handler_metrics.h"
#include "skorrel/util/initial_client_data.h"

namespace {

constexpr char kProcessTypeSwitch[] = "type";
constexpr char kUserDataDirSwitch[] = "user-data-dir";

constexpr char kInitialClientDataSwitch[] = "initial-client-data";
constexpr char kNoPeriodicTasksSwitch[] = "no-periodic-tasks";

bool StartsWith(const std::wstring& text, const std::wstring& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

int RunCrashReportService(const base::CommandLine& command_line) {
  // Again, in case something since the process's preparation replaced them.
  ostrel::InstallOutOfMemoryHandling();
  ostrel::RegisterRawLogAbortHook();
  base::win::SetCurrentThreadName(L"SkorrelMainThread");

  // A crash of the handler itself is labelled with its process type.
  const std::string process_type = command_line.GetSwitchValueAscii(kProcessTypeSwitch);
  if (!process_type.empty()) skorrel::GetOrCreateSimpleAnnotations()->SetKeyValue("ptype", process_type);

  // The handler's parser knows nothing of the launcher's own switches, nor of the prefetch
  // arguments.
  const std::wstring type_prefix = L"--" + base::UTF8ToWide(kProcessTypeSwitch) + L"=";
  const std::wstring user_data_dir_prefix = L"--" + base::UTF8ToWide(kUserDataDirSwitch) + L"=";
  std::vector<std::string> arguments;
  for (const std::wstring& argument : command_line.argv()) {
    if (StartsWith(argument, type_prefix) || StartsWith(argument, user_data_dir_prefix) || StartsWith(argument, L"/")) {
      continue;
    }
    arguments.push_back(base::WideToUTF8(argument));
  }
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  ostrel::StabilityReportUserStreamDataSource stability_report_source;
  varn_asan::VarnAsanUserStreamDataSource allocator_crash_source;
  const skorrel::UserStreamDataSources user_stream_sources = {&stability_report_source, &allocator_crash_source};
  return skorrel::RunHandler(static_cast<int>(arguments.size()), argv.data(), &user_stream_sources);
}

// A watcher for the client named by the initial client data, which is the browser when the
// browser started this handler; null when there is none to watch.
std::unique_ptr<ostrel::ExitCodeWatcher> StartExitCodeWatcher(const base::CommandLine& command_line) {
  if (!command_line.HasSwitch(kInitialClientDataSwitch)) return nullptr;
  skorrel::InitialClientData data;
  // A value that does not parse is the handler's to report.
  if (!data.InitializeFromString(command_line.GetSwitchValueAscii(kInitialClientDataSwitch), false)) return nullptr;
  HANDLE duplicate = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), data.client_process(), ::GetCurrentProcess(), &duplicate,
                         PROCESS_QUERY_INFORMATION, FALSE, DUPLICATE_SAME_ACCESS)) {
    PLOG(ERROR) << "DuplicateHandle";
    return nullptr;
  }
  auto watcher = std::make_unique<ostrel::ExitCodeWatcher>();
  if (watcher->Initialize(base::win::ScopedHandle(duplicate))) watcher->StartWatching();
  return watcher;
}

}  // namespace

int RunSkorrelHandlerRoad(const base::CommandLine& command_line) {
  // Without a database the handler refuses to run and says why itself; --help and --version
  // need none.
  if (!ostrel::PrepareFallbackCrashHandling(command_line) && !command_line.GetSwitchValue("database").empty()) {
    LOG(ERROR) << "crashes of this handler will not be dumped";
  }
  // The second handler of --monitor-self runs without periodic tasks, and its client is the
  // first handler, not a browser.
  std::unique_ptr<ostrel::ExitCodeWatcher> watcher;
  if (!command_line.HasSwitch(kNoPeriodicTasksSwitch)) watcher = StartExitCodeWatcher(command_line);
  const int result = RunCrashReportService(command_line);
  // A handler that failed says nothing about how the browser ends.
  if (result != 0 && watcher) watcher->StopWatching();
  watcher.reset();
  // The exit code may have been recorded after the handler's own last flush.
  skorrel::FlushPersistentHistograms();
  return result;
}
