#ifndef SKORREL_HANDLER_HANDLER_MAIN_H_
#define SKORREL_HANDLER_HANDLER_MAIN_H_

#include <map>
#include <string>
#include <vector>

#include "skorrel/minidump/user_stream_data_source.h"
#include "skorrel/util/initial_client_data.h"

namespace skorrel {

// Owned by the caller; handed to the capture pipeline unchanged.
using UserStreamDataSources = std::vector<UserStreamDataSource*>;

// The crash handler's entry. `argv` holds `argc` UTF-8 arguments, the program first. Returns
// the process exit code: 0 after a normal stop, --help or --version, 1 on any failure.
int RunHandler(int argc, char* argv[], const UserStreamDataSources* user_stream_sources);

struct HandlerOptions {
  std::map<std::string, std::string> annotations;
  std::map<std::string, std::string> monitor_self_annotations;
  std::string url;
  std::wstring database;
  std::wstring metrics_dir;
  std::vector<std::string> monitor_self_arguments;
  std::string pipe_name;
  InitialClientData initial_client_data;
  bool identify_client_via_url = true;
  bool monitor_self = false;
  bool periodic_tasks = true;
  bool rate_limit = true;
  bool upload_gzip = true;
  std::vector<std::wstring> attachments;
};

enum class OptionsOutcome {
  kRun,
  kExitSuccess,  // --help or --version was answered.
  kExitFailure,  // The reason is on standard error or in the log.
};

// Parses and checks the handler's command line, printing usage, version and errors.
OptionsOutcome ParseHandlerOptions(int argc, char* argv[], HandlerOptions* options);

// Installs the handler's own unhandled-exception filter (RunHandler does so first), chaining to
// the filter in force before it. The filter records the crash milestone and the exception code
// through PrepareCrashPathHistograms' histograms only: it takes no lock and allocates nothing.
void InstallHandlerExceptionFilter();

}  // namespace skorrel

#endif  // SKORREL_HANDLER_HANDLER_MAIN_H_
