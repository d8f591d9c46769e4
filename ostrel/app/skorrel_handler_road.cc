#include "ostrel/app/skorrel_handler_road.h"

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/strings/utf.h"
#include "base/win/get_proc_address.h"
#include "ostrel/app/process_preparation.h"
#include "skorrel/client/skorrel_info.h"
#include "skorrel/handler/handler_main.h"

namespace {

constexpr char kProcessTypeSwitch[] = "type";
constexpr char kUserDataDirSwitch[] = "user-data-dir";

void NameCurrentThread(const wchar_t* name) {
  using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  // kernel32 stays loaded for the life of the process, so one lookup serves every call.
  static const auto set_thread_description = base::win::GetProcAddressAs<SetThreadDescriptionFunction>(
      ::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription");
  if (set_thread_description) set_thread_description(::GetCurrentThread(), name);
}

bool StartsWith(const std::wstring& text, const std::wstring& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

int RunCrashReportService(const base::CommandLine& command_line) {
  // Again, in case something since the process's preparation replaced them.
  ostrel::InstallOutOfMemoryHandling();
  ostrel::RegisterRawLogAbortHook();
  NameCurrentThread(L"SkorrelMainThread");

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

  // The stability report and allocator crash analysis sources join this list when they are
  // part of the build.
  const skorrel::UserStreamDataSources user_stream_sources;
  return skorrel::RunHandler(static_cast<int>(arguments.size()), argv.data(), &user_stream_sources);
}

}  // namespace

int RunSkorrelHandlerRoad(const base::CommandLine& command_line) {
  return RunCrashReportService(command_line);
}
