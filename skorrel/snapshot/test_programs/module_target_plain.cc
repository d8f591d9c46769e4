// Loaded by module_target: no build id, no version resource and no module information record.
#include <windows.h>

extern "C" __declspec(dllexport) int ModuleTargetPlainValue() { return 0x4321; }
