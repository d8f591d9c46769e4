// The installer stub. Its flow arrives with the installer work; this build only exits.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int) { return 0; }
