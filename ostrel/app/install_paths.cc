/*
 * Works out where the program keeps its user data and what an executable reports about itself.
 * DefaultUserDataDirectory builds the local app data path with the install suffix from
 * InstallDetails. ApplyUserDataDirPolicy reads a registry policy string, expands environment
 * references for REG_EXPAND_SZ, and hands the result to ExpandPathVariables, which unquotes it and
 * fills in folder, user, machine and session variables. ReadProductInfo takes the name, version
 * and special build from the version resource, and the channel from InstallDetails.
 */
#include "ostrel/app/install_paths.h"

#include <shlobj.h>
#include <wtsapi32.h>

#include <memory>
#include <vector>

#include "base/win/get_proc_address.h"
#include "base/win/scoped_generic.h"
#include "ostrel/app/install_details.h"

namespace ostrel {
namespace {

constexpr DWORD kPolicyBufferUnits = 1024;

// A system library loaded for one lookup and freed when the expansion ends. Only the system
// directory is searched: a library of the same name beside the program or in the working
// directory must not be picked up.
base::win::ScopedLibrary LoadSystemLibrary(const wchar_t* name) {
  return base::win::ScopedLibrary(::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
}

// Replaces the first occurrence of `variable` with `value`; false when it does not occur.
bool ReplaceFirst(std::wstring* text, std::wstring_view variable, std::wstring_view value) {
  const size_t at = text->find(variable);
  if (at == std::wstring::npos) return false;
  text->replace(at, variable.size(), value);
  return true;
}

// The first occurrence of each listed variable becomes the folder that shell32 reports. A folder
// that cannot be looked up, or a missing shell32 entry point, turns the variable into empty text
// rather than leaving it in place.
void ExpandFolderVariables(std::wstring* text) {
  struct FolderVariable {
    const wchar_t* name;
    int csidl;
  };
  static constexpr FolderVariable kFolders[] = {
      {L"${windows}", CSIDL_WINDOWS},
      {L"${program_files}", CSIDL_PROGRAM_FILES},
      {L"${global_app_data}", CSIDL_COMMON_APPDATA},
      {L"${profile}", CSIDL_PROFILE},
      {L"${local_app_data}", CSIDL_LOCAL_APPDATA},
      {L"${roaming_app_data}", CSIDL_APPDATA},
      {L"${documents}", CSIDL_PERSONAL},
  };
  const base::win::ScopedLibrary shell32 = LoadSystemLibrary(L"shell32.dll");
  using GetFolderFunction = BOOL(WINAPI*)(HWND, LPWSTR, int, BOOL);
  auto get_folder = base::win::GetProcAddressAs<GetFolderFunction>(shell32.get(), "SHGetSpecialFolderPathW");
  for (const FolderVariable& folder : kFolders) {
    const std::wstring_view name = folder.name;
    const size_t at = text->find(name);
    if (at == std::wstring::npos) continue;
    wchar_t buffer[MAX_PATH] = {};
    std::wstring value;
    if (get_folder && get_folder(nullptr, buffer, folder.csidl, FALSE)) value = buffer;
    const size_t after = at + name.size();
    if (!value.empty() && value.back() == L'\\' && after < text->size() && (*text)[after] == L'\\') {
      value.pop_back();
    }
    text->replace(at, name.size(), value);
  }
}

void ExpandUserName(std::wstring* text) {
  constexpr std::wstring_view kVariable = L"${user_name}";
  if (text->find(kVariable) == std::wstring::npos) return;
  const base::win::ScopedLibrary advapi32 = LoadSystemLibrary(L"advapi32.dll");
  using GetUserNameFunction = BOOL(WINAPI*)(LPWSTR, LPDWORD);
  auto get_user_name = base::win::GetProcAddressAs<GetUserNameFunction>(advapi32.get(), "GetUserNameW");
  if (!get_user_name) return;
  DWORD size = 0;
  // The first call, with no buffer, only reports the size needed, terminator included; a size of
  // zero means the name cannot be had.
  get_user_name(nullptr, &size);
  if (size == 0) return;
  std::wstring name(size, L'\0');
  if (!get_user_name(name.data(), &size)) return;
  name.resize(wcsnlen(name.c_str(), name.size()));
  ReplaceFirst(text, kVariable, name);
}

void ExpandMachineName(std::wstring* text) {
  constexpr std::wstring_view kVariable = L"${machine_name}";
  if (text->find(kVariable) == std::wstring::npos) return;
  // The name is queried twice: the sizing call gives the units needed including the terminator,
  // and a successful second call rewrites size to the length without it, which resize then keeps.
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return;
  std::wstring name(size, L'\0');
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) return;
  name.resize(size);
  ReplaceFirst(text, kVariable, name);
}

void ExpandSessionVariables(std::wstring* text) {
  constexpr std::wstring_view kClientName = L"${client_name}";
  constexpr std::wstring_view kSessionName = L"${session_name}";
  if (text->find(kClientName) == std::wstring::npos && text->find(kSessionName) == std::wstring::npos) return;
  const base::win::ScopedLibrary wtsapi32 = LoadSystemLibrary(L"wtsapi32.dll");
  using QueryFunction = BOOL(WINAPI*)(HANDLE, DWORD, WTS_INFO_CLASS, LPWSTR*, DWORD*);
  using FreeFunction = void(WINAPI*)(void*);
  auto query = base::win::GetProcAddressAs<QueryFunction>(wtsapi32.get(), "WTSQuerySessionInformationW");
  auto free_memory = base::win::GetProcAddressAs<FreeFunction>(wtsapi32.get(), "WTSFreeMemory");
  if (!query || !free_memory) return;
  auto expand = [&](std::wstring_view variable, WTS_INFO_CLASS info_class) {
    if (text->find(variable) == std::wstring::npos) return;
    wchar_t* value = nullptr;
    DWORD bytes = 0;
    // A failed query, or one that gives no text, leaves the variable in place, as does a missing
    // entry point.
    if (!query(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, info_class, &value, &bytes) || !value) return;
    ReplaceFirst(text, variable, value);
    // The value was allocated by the session API, so it goes back through that API's own free
    // function once the replacement has copied it into the text.
    free_memory(value);
  };
  expand(kClientName, WTSClientName);
  expand(kSessionName, WTSWinStationName);
}

// Reads the policy text; false when the value is missing, of another type or does not fit.
bool ReadPolicyText(HKEY root, std::wstring* text) {
  base::win::ScopedRegKey key;
  if (::RegOpenKeyExW(root, kPolicyKeyPath, 0, KEY_READ, key.Receive()) != ERROR_SUCCESS) return false;
  wchar_t buffer[kPolicyBufferUnits + 1] = {};  // one spare unit keeps the text terminated
  // The size offered is 1024 units, one less than the buffer, so the final unit stays zero
  // whatever the registry writes. A stored value longer than that fails with more data, and the
  // function answers false.
  DWORD bytes = kPolicyBufferUnits * sizeof(wchar_t);
  DWORD type = REG_NONE;
  const LSTATUS status =
      ::RegQueryValueExW(key.get(), kUserDataDirPolicyValue, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
  key.Reset();
  if (status != ERROR_SUCCESS) return false;
  // A value stored without its terminator can fill the buffer exactly; it does not fit either.
  if (wcsnlen(buffer, kPolicyBufferUnits) == kPolicyBufferUnits) return false;
  if (type == REG_SZ) {
    *text = buffer;
    return true;
  }
  if (type == REG_EXPAND_SZ) {
    wchar_t expanded[kPolicyBufferUnits + 1] = {};
    // The count returned includes the terminator, and it exceeds the 1024 units offered when the
    // expansion does not fit. So 1023 expanded characters plus the terminator are the most
    // accepted.
    const DWORD units = ::ExpandEnvironmentStringsW(buffer, expanded, kPolicyBufferUnits);
    if (units == 0 || units > kPolicyBufferUnits) return false;
    *text = expanded;
    return true;
  }
  return false;
}

// Looks `name` up in a version block, trying the translation's language and code page first.
std::wstring QueryVersionString(const void* block, const wchar_t* name) {
  struct Translation {
    WORD language;
    WORD code_page;
  };
  Translation* translations = nullptr;
  UINT length = 0;
  // Fewer bytes than one language and code page pair mean there is no translation to build a
  // lookup from.
  if (!::VerQueryValueW(block, L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations), &length) ||
      length < sizeof(Translation)) {
    return {};
  }
  const WORD user_language = ::GetUserDefaultLangID();
  // The lookups run in this order: the first translation as listed, then the user's language with
  // that code page, then both languages with code page 1252. This way, strings stored only under
  // 1252 are still found.
  const Translation attempts[] = {
      {translations[0].language, translations[0].code_page},
      {user_language, translations[0].code_page},
      {translations[0].language, 1252},
      {user_language, 1252},
  };
  for (const Translation& attempt : attempts) {
    wchar_t sub_block[128];
    // Builds the sub-block path from four hex digits of language, four of code page, and the name.
    // For example, language 0x0409 with code page 0x04b0 gives
    // \StringFileInfo\040904b0\ProductVersion.
    swprintf(sub_block, std::size(sub_block), L"\\StringFileInfo\\%04hx%04hx\\%ls", attempt.language,
             attempt.code_page, name);
    wchar_t* value = nullptr;
    UINT value_length = 0;
    if (::VerQueryValueW(block, sub_block, reinterpret_cast<void**>(&value), &value_length) && value) {
      return value;
    }
  }
  return {};
}

}  // namespace

void AppendProductPathName(std::wstring_view install_suffix, bool include_suffix, std::wstring* text) {
  text->append(kProductPathName);
  if (include_suffix) text->append(install_suffix);
}

bool DefaultUserDataDirectory(std::wstring* path) {
  wchar_t folder[MAX_PATH] = {};
  if (FAILED(::SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder))) return false;
  std::wstring result = folder;
  if (!result.empty() && result.back() != L'\\') result.push_back(L'\\');
  const InstallDetails* details = InstallDetails::GetIfSet();
  // Without InstallDetails the suffix is empty, which gives <local app data>\harrowind\User Data.
  AppendProductPathName(details ? details->install_suffix() : std::wstring_view(), true, &result);
  result.append(L"\\").append(kUserDataDirName);
  *path = std::move(result);
  return true;
}

bool ApplyUserDataDirPolicy(HKEY root, std::wstring* path) {
  std::wstring text;
  if (!ReadPolicyText(root, &text)) return false;
  *path = ExpandPathVariables(text);
  return true;
}

std::wstring ExpandPathVariables(std::wstring_view text) {
  std::wstring result(text);
  // Only a matching pair of quotes around the whole text is removed; a single leading quote or
  // mixed quotes stay.
  if (result.size() >= 2 && ((result.front() == L'"' && result.back() == L'"') ||
                             (result.front() == L'\'' && result.back() == L'\''))) {
    result = result.substr(1, result.size() - 2);
  }
  // Folder variables are expanded first, then user, machine and session names; each step replaces
  // only the first occurrence of its variable.
  ExpandFolderVariables(&result);
  ExpandUserName(&result);
  ExpandMachineName(&result);
  ExpandSessionVariables(&result);
  return result;
}

void ReadProductInfo(const std::wstring& exe_path, std::wstring* product_name, std::wstring* version,
                     std::wstring* special_build, std::wstring* channel_name) {
  *product_name = kDefaultProductName;
  *version = kDefaultVersion;
  special_build->clear();

  DWORD ignored = 0;
  // A size of zero means the file has no version resource, and the defaults set above stand.
  const DWORD size = ::GetFileVersionInfoSizeW(exe_path.c_str(), &ignored);
  if (size != 0) {
    std::vector<uint8_t> block(size);
    if (::GetFileVersionInfoW(exe_path.c_str(), 0, size, block.data())) {
      *version = QueryVersionString(block.data(), L"ProductVersion");
      if (QueryVersionString(block.data(), L"Official Build") != L"1") version->append(kUnofficialBuildSuffix);
      *product_name = QueryVersionString(block.data(), L"ProductShortName");
      *special_build = QueryVersionString(block.data(), L"SpecialBuild");
    }
  }

  const InstallDetails* details = InstallDetails::GetIfSet();
  // The extended stable flag takes precedence over the channel text; without InstallDetails the
  // channel is empty.
  if (details && details->is_extended_stable_channel()) {
    *channel_name = kExtendedStableChannelName;
  } else {
    *channel_name = details ? std::wstring(details->channel()) : std::wstring();
  }
}

}  // namespace ostrel
