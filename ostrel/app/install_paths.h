#ifndef OSTREL_APP_INSTALL_PATHS_H_
#define OSTREL_APP_INSTALL_PATHS_H_

#include <windows.h>

#include <string>
#include <string_view>

namespace ostrel {

inline constexpr wchar_t kProductPathName[] = L"harrowind";
inline constexpr wchar_t kUserDataDirName[] = L"User Data";
inline constexpr wchar_t kPolicyKeyPath[] = L"SOFTWARE\\Policies\\Quellmar";
inline constexpr wchar_t kUserDataDirPolicyValue[] = L"UserDataDir";
inline constexpr wchar_t kDefaultProductName[] = L"Ostrel";
inline constexpr wchar_t kDefaultVersion[] = L"0.0.0.0-devel";
inline constexpr wchar_t kUnofficialBuildSuffix[] = L"-devel";
inline constexpr wchar_t kExtendedStableChannelName[] = L"extended";

// Appends "harrowind" and, when `include_suffix`, the install mode's suffix.
void AppendProductPathName(std::wstring_view install_suffix, bool include_suffix, std::wstring* text);

// <local app data>\harrowind<suffix>\User Data, with the process's install suffix.
bool DefaultUserDataDirectory(std::wstring* path);

// Reads "UserDataDir" from the policy key under `root`; when present, replaces `path` with its
// expansion and answers true.
bool ApplyUserDataDirPolicy(HKEY root, std::wstring* path);

// Unquotes the text and replaces the first occurrence of each "${...}" path variable.
std::wstring ExpandPathVariables(std::wstring_view text);

// Product facts of an executable for crash reports, from its version resource.
void ReadProductInfo(const std::wstring& exe_path, std::wstring* product_name, std::wstring* version,
                     std::wstring* special_build, std::wstring* channel_name);

}  // namespace ostrel

#endif  // OSTREL_APP_INSTALL_PATHS_H_
