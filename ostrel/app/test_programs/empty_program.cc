// The yardstick of the start-up benchmark: a program built and shipped like the launcher whose
// entry returns at once, so what it costs is what the system charges for any process.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int) { return 0; }
