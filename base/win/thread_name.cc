#include "base/win/thread_name.h"

#include <windows.h>

#include "base/win/get_proc_address.h"

namespace base::win {

void SetCurrentThreadName(const wchar_t* name) {
  using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  // kernel32 stays loaded for the life of the process, so one lookup serves every call.
  static const auto set_thread_description = GetProcAddressAs<SetThreadDescriptionFunction>(
      ::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription");
  if (set_thread_description) set_thread_description(::GetCurrentThread(), name);
}

}  // namespace base::win
