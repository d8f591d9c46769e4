/*
 * Logs that the crash handler road is unavailable and exits with 1.
 */
#include "base/logging.h"
#include "ostrel/app/skorrel_handler_road.h"

int RunSkorrelHandlerRoad(const base::CommandLine& command_line) {
  LOG(ERROR) << "The crash handler road is not available in this build";
  return 1;
}
