// Loaded by module_target: linked with a build id (so it carries a CodeView record) and with a
// version resource.
#include <windows.h>

extern "C" __declspec(dllexport) int ModuleTargetVersionedValue() { return 0x1234; }
