// Loaded by stack_target: a library whose export calls back into the program, so that a crash
// in the callback has a frame of this library between two of the program's.
#include <windows.h>

extern "C" __declspec(dllexport) __attribute__((noinline)) int StackTargetInvokeCallback(int (*callback)(int),
                                                                                         int value) {
  // Not a tail call: the frame stays on the stack while the callback runs.
  volatile int result = callback(value);
  return result + 1;
}
