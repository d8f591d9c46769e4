/*
 * Answers the fallback handler road in builds that lack it: logs an error, exits 1.
 */
#include "base/logging.h"
#include "ostrel/app/fallback_handler_road.h"

int RunFallbackHandlerRoad(const base::CommandLine& command_line) {
  LOG(ERROR) << "The fallback crash handler road is not available in this build";
  return 1;
}
