/*
 * Maps the sandbox's level and kind enums to display names by using each value as an index into a
 * fixed table of strings. Any value at or past the table's end becomes "Unknown". Some tables end
 * with an entry for their own end marker, so that value gets that entry's name instead.
 */
#include "sandbox/win/src/sandbox_type_names.h"

#include <cstddef>
#include <iterator>

namespace sandbox {

namespace {
template <size_t N, typename T>
const char* NameIn(const char* const (&names)[N], T value) {
  // The enum is cast to size_t, so a negative value wraps to a huge index and falls into the
  // "Unknown" branch.
  const auto index = static_cast<size_t>(value);
  // For example, a JobLevel of 4 is past the four-entry table and gives "Unknown".
  return index < N ? names[index] : "Unknown";
}
}  // namespace

const char* TokenLevelName(TokenLevel level) {
  static constexpr const char* kNames[] = {"Lockdown", "Limited", "Interactive", "Restricted Non Admin",
                                           "Restricted Same Access", "None", "Unknown"};
  return NameIn(kNames, level);
}

const char* JobLevelName(JobLevel level) {
  static constexpr const char* kNames[] = {"Lockdown", "Limited User", "Interactive", "Unprotected"};
  return NameIn(kNames, level);
}

const char* IntegrityLevelName(IntegrityLevel level) {
  static constexpr const char* kNames[] = {"S-1-16-16384 System", "S-1-16-12288 High",   "S-1-16-8192 Medium",
                                           "S-1-16-6144 Medium Low", "S-1-16-4096 Low", "S-1-16-2048 Below Low",
                                           "S-1-16-0 Untrusted",  "Default"};
  return NameIn(kNames, level);
}

const char* HandleCloseKindName(HandleCloseKind kind) {
  static constexpr const char* kNames[] = {"*\\windows_shell_global_counters", "\\Device\\DeviceApi",
                                           "\\Device\\KsecDD", "ALPC Port"};
  return NameIn(kNames, kind);
}

}  // namespace sandbox
