#ifndef OSTREL_APP_SKORREL_HANDLER_ROAD_H_
#define OSTREL_APP_SKORREL_HANDLER_ROAD_H_

#include "base/command_line.h"

// The crash handler road: runs the crash report service in this process and returns its
// exit code.
int RunSkorrelHandlerRoad(const base::CommandLine& command_line);

#endif  // OSTREL_APP_SKORREL_HANDLER_ROAD_H_
