// A module that snapshot_target loads at run time, so that the reader meets a DLL whose name
// and placement the target reports itself.
#include <windows.h>

extern "C" __declspec(dllexport) int SnapshotTargetModuleValue() { return 0x5A5A; }
