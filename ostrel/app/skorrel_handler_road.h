#ifndef OSTREL_APP_SKORREL_HANDLER_ROAD_H_
#define OSTREL_APP_SKORREL_HANDLER_ROAD_H_

#include "base/command_line.h"

// The crash handler road ("type" = "skorrel-handler"); its result is the process's exit code.
int RunSkorrelHandlerRoad(const base::CommandLine& command_line);

#endif  // OSTREL_APP_SKORREL_HANDLER_ROAD_H_
