#ifndef OSTREL_APP_FALLBACK_HANDLER_ROAD_H_
#define OSTREL_APP_FALLBACK_HANDLER_ROAD_H_

#include "base/command_line.h"

// The fallback crash handler road ("type" = "fallback-handler"); its result is the process's
// exit code.
int RunFallbackHandlerRoad(const base::CommandLine& command_line);

#endif  // OSTREL_APP_FALLBACK_HANDLER_ROAD_H_
