#ifndef BASE_WIN_GET_PROC_ADDRESS_H_
#define BASE_WIN_GET_PROC_ADDRESS_H_

#include <windows.h>

#include <type_traits>

namespace base::win {

// Looks up the export `name` of `module` as a function pointer of type `F`; null when there is no
// module or no such export. The detour through void* keeps the compiler from warning about a cast
// between unrelated function types.
template <typename F>
F GetProcAddressAs(HMODULE module, const char* name) {
  static_assert(std::is_pointer_v<F> && std::is_function_v<std::remove_pointer_t<F>>);
  if (!module) return nullptr;
  return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

}  // namespace base::win

#endif  // BASE_WIN_GET_PROC_ADDRESS_H_
