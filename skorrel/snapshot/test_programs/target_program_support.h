#ifndef SKORREL_SNAPSHOT_TEST_PROGRAMS_TARGET_PROGRAM_SUPPORT_H_
#define SKORREL_SNAPSHOT_TEST_PROGRAMS_TARGET_PROGRAM_SUPPORT_H_

// What the snapshot tests' target programs share: facts about themselves written down for the
// test that reads them from outside, and thread names for that test to find.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

// A pointer as printf's %llx wants it.
inline unsigned long long Address(const void* pointer) {
  return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer));
}

inline const IMAGE_NT_HEADERS64* NtHeaders(HMODULE module) {
  const auto* base = reinterpret_cast<const uint8_t*>(module);
  return reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
}

// The module's own CodeView record, found the way the loader leaves it in memory.
inline bool CodeViewOf(HMODULE module, GUID* guid, DWORD* age) {
  const auto* base = reinterpret_cast<const uint8_t*>(module);
  const IMAGE_DATA_DIRECTORY& directory = NtHeaders(module)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
  if (!directory.VirtualAddress) return false;
  const auto* entries = reinterpret_cast<const IMAGE_DEBUG_DIRECTORY*>(base + directory.VirtualAddress);
  for (size_t i = 0; i < directory.Size / sizeof(IMAGE_DEBUG_DIRECTORY); ++i) {
    if (entries[i].Type != IMAGE_DEBUG_TYPE_CODEVIEW) continue;
    const uint8_t* record = base + entries[i].AddressOfRawData;
    if (memcmp(record, "RSDS", 4) != 0) continue;
    memcpy(guid, record + 4, sizeof(*guid));
    memcpy(age, record + 20, sizeof(*age));
    return true;
  }
  return false;
}

// "<prefix>_guid=..." and "<prefix>_age=..." lines of a module's CodeView record.
inline void PrintCodeView(FILE* file, const char* prefix, const GUID& guid, DWORD age) {
  fprintf(file, "%s_age=%lu\n", prefix, age);
  fprintf(file, "%s_guid=%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x\n", prefix, guid.Data1, guid.Data2,
          guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
          guid.Data4[6], guid.Data4[7]);
}

// Gives a thread the description that a reader shows as its name.
inline bool NameThread(HANDLE thread, const wchar_t* name) {
  using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetThreadDescriptionFunction>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  return set_description && SUCCEEDED(set_description(thread, name));
}

#endif  // SKORREL_SNAPSHOT_TEST_PROGRAMS_TARGET_PROGRAM_SUPPORT_H_
