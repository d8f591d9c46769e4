#ifndef OSTREL_STANDINS_STANDIN_ENVIRONMENT_H_
#define OSTREL_STANDINS_STANDIN_ENVIRONMENT_H_

#include <windows.h>

#include <string>

namespace ostrel_standins {

// The stand-ins take their instructions from environment variables; an absent one reads empty.
inline std::wstring GetEnv(const wchar_t* name) {
  const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  const DWORD written = ::GetEnvironmentVariableW(name, value.data(), size);
  value.resize(written < size ? written : 0);
  return value;
}

}  // namespace ostrel_standins

#endif  // OSTREL_STANDINS_STANDIN_ENVIRONMENT_H_
