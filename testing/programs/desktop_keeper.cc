// Started detached by the Wine session: makes the desktop's process start with this program's
// (null) standard handles, and keeps it up until the session ends. A desktop with no program
// left in it closes, and the next program that makes a window starts a new desktop process
// that inherits that program's standard error.
#include <windows.h>

int main() {
  ::GetDesktopWindow();
  ::Sleep(INFINITE);
  return 0;
}
