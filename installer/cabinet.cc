#include "installer/cabinet.h"

#include <windows.h>

#include <fcntl.h>
#include <fdi.h>

#include "installer/exit_result.h"
#include "installer/scoped_handle.h"
#include "installer/wide_string.h"

namespace installer {
namespace {

using FdiCreateFunction = decltype(&FDICreate);
using FdiCopyFunction = decltype(&FDICopy);
using FdiDestroyFunction = decltype(&FDIDestroy);

// Loaded on first use and kept until the process ends. Plain data, so it needs no constructor
// (the installer has no runtime to run one).
struct CabinetLibrary {
  HMODULE module;
  FdiCreateFunction create;
  FdiCopyFunction copy;
  FdiDestroyFunction destroy;
};
CabinetLibrary g_cabinet_library;

template <typename Function>
Function Lookup(HMODULE module, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

bool LoadCabinetLibrary() {
  if (g_cabinet_library.module) return true;
  // Only the system's own copy, never one planted beside the installer.
  static constexpr const wchar_t* kCandidates[] = {
      L"%WINDIR%\\system32\\cabinet.dll",
      L"%SYSTEMROOT%\\system32\\cabinet.dll",
      L"C:\\Windows\\system32\\cabinet.dll",
  };
  HMODULE module = nullptr;
  for (const wchar_t* candidate : kCandidates) {
    wchar_t path[kPathCapacity];
    const DWORD needed = ::ExpandEnvironmentStringsW(candidate, path, kPathCapacity);
    if (needed == 0 || needed > kPathCapacity) continue;
    module = ::LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module) break;
  }
  if (!module) return false;
  auto create = Lookup<FdiCreateFunction>(module, "FDICreate");
  auto copy = Lookup<FdiCopyFunction>(module, "FDICopy");
  auto destroy = Lookup<FdiDestroyFunction>(module, "FDIDestroy");
  if (!create || !copy || !destroy) {
    ::FreeLibrary(module);
    ::SetLastError(ERROR_PROC_NOT_FOUND);
    return false;
  }
  g_cabinet_library = {module, create, copy, destroy};
  return true;
}

HANDLE AsHandle(INT_PTR value) { return reinterpret_cast<HANDLE>(value); }

void* DIAMONDAPI CabinetAllocate(ULONG size) { return ::HeapAlloc(::GetProcessHeap(), 0, size); }

void DIAMONDAPI CabinetFree(void* memory) { ::HeapFree(::GetProcessHeap(), 0, memory); }

INT_PTR DIAMONDAPI CabinetOpen(char* utf8_name, int flags, int /*mode*/) {
  wchar_t name[kPathCapacity];
  if (!::MultiByteToWideChar(CP_UTF8, 0, utf8_name, -1, name, kPathCapacity)) return -1;
  DWORD access = GENERIC_READ;
  if (flags & _O_RDWR) {
    access = GENERIC_READ | GENERIC_WRITE;
  } else if (flags & _O_WRONLY) {
    access = GENERIC_WRITE;
  }
  const DWORD disposition = (flags & _O_CREAT) ? CREATE_ALWAYS : OPEN_EXISTING;
  HANDLE file = ::CreateFileW(name, access, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  return file == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<INT_PTR>(file);
}

UINT DIAMONDAPI CabinetRead(INT_PTR file, void* buffer, UINT size) {
  DWORD read = 0;
  return ::ReadFile(AsHandle(file), buffer, size, &read, nullptr) ? read : static_cast<UINT>(-1);
}

UINT DIAMONDAPI CabinetWrite(INT_PTR file, void* buffer, UINT size) {
  DWORD written = 0;
  return ::WriteFile(AsHandle(file), buffer, size, &written, nullptr) ? written : static_cast<UINT>(-1);
}

int DIAMONDAPI CabinetClose(INT_PTR file) { return ::CloseHandle(AsHandle(file)) ? 0 : -1; }

long DIAMONDAPI CabinetSeek(INT_PTR file, long distance, int method) {
  return static_cast<long>(::SetFilePointer(AsHandle(file), distance, nullptr, method));
}

struct CopyContext {
  const wchar_t* destination;
  ScopedHandle output;
  LONG expected_size = 0;
  bool first_file_started = false;
  bool first_file_written = false;
  // The cabinet's time and attributes for the first file, applied only once it is known whole.
  USHORT dos_date = 0;
  USHORT dos_time = 0;
  USHORT attributes = 0;
};

INT_PTR OnCopyFile(CopyContext* context, const FDINOTIFICATION* info) {
  // Some cabinet libraries go on to the next file whatever the close notification returned;
  // refusing it here is what keeps the first file the only one.
  if (context->first_file_started) return -1;
  context->first_file_started = true;
  context->output.Set(::CreateFileW(context->destination, GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr,
                                    CREATE_ALWAYS, FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!context->output.is_valid()) return -1;
  context->expected_size = info->cb;
  // The library closes what it is given; the context keeps its own handle to flush or discard.
  HANDLE library_handle = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), context->output.get(), ::GetCurrentProcess(), &library_handle, 0,
                         FALSE, DUPLICATE_SAME_ACCESS)) {
    return -1;
  }
  return reinterpret_cast<INT_PTR>(library_handle);
}

INT_PTR OnCloseFile(CopyContext* context, const FDINOTIFICATION* info) {
  HANDLE file = AsHandle(info->hf);
  // A file that continues into a next cabinet can arrive here cut short (some libraries close it
  // when this cabinet's data ends instead of asking for the next one); only a whole file counts.
  LARGE_INTEGER size = {};
  const bool whole = ::GetFileSizeEx(file, &size) && size.QuadPart == context->expected_size;
  ::CloseHandle(file);
  context->first_file_written = whole;
  context->dos_date = info->date;
  context->dos_time = info->time;
  context->attributes = info->attribs;
  return whole ? -1 : FALSE;
}

// Read-only comes last: a file that is still to be flushed, or discarded, must not carry it.
void ApplyCabinetTimeAndAttributes(HANDLE file, const CopyContext& context) {
  FILETIME created;
  if (CabinetTimeToFileTime(context.dos_date, context.dos_time, &created)) {
    ::SetFileTime(file, &created, nullptr, nullptr);
  }
  FILE_BASIC_INFO basic = {};  // zero times leave them as they are
  constexpr USHORT kKeptAttributes =
      FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
  basic.FileAttributes = context.attributes & kKeptAttributes;
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  ::SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof(basic));
}

INT_PTR DIAMONDAPI OnCabinetNotification(FDINOTIFICATIONTYPE type, PFDINOTIFICATION info) {
  auto* context = static_cast<CopyContext*>(info->pv);
  switch (type) {
    case fdintCABINET_INFO:
    case fdintENUMERATE:
      return 0;
    case fdintCOPY_FILE:
      return OnCopyFile(context, info);
    case fdintCLOSE_FILE_INFO:
      return OnCloseFile(context, info);
    default:
      // A file continued from or into another cabinet cannot be expanded from this one alone.
      return -1;
  }
}

bool ToUtf8(const wchar_t* text, size_t length, char* out, int capacity) {
  if (length == 0) {
    out[0] = '\0';
    return true;
  }
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out, capacity - 1, nullptr, nullptr);
  if (n <= 0) return false;
  out[n] = '\0';
  return true;
}

}  // namespace

bool CabinetTimeToFileTime(unsigned short dos_date, unsigned short dos_time, FILETIME* utc) {
  FILETIME local;
  return ::DosDateTimeToFileTime(dos_date, dos_time, &local) && ::LocalFileTimeToFileTime(&local, utc);
}

bool ExpandCabinet(const wchar_t* cabinet_path, const wchar_t* destination_path) {
  if (!LoadCabinetLibrary()) return false;

  const size_t length = WideLength(cabinet_path);
  size_t name_start = length;
  while (name_start > 0 && cabinet_path[name_start - 1] != L'\\') --name_start;
  if (name_start == 0) {
    ::SetLastError(ERROR_BAD_PATHNAME);
    return false;
  }
  char directory[kPathCapacity * 3 + 1];
  char name[kPathCapacity * 3 + 1];
  if (!ToUtf8(cabinet_path, name_start, directory, sizeof(directory)) ||
      !ToUtf8(cabinet_path + name_start, length - name_start, name, sizeof(name))) {
    return false;
  }

  ERF error = {};
  HFDI context = g_cabinet_library.create(CabinetAllocate, CabinetFree, CabinetOpen, CabinetRead, CabinetWrite,
                                          CabinetClose, CabinetSeek, cpuUNKNOWN, &error);
  if (!context) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  CopyContext copy;
  copy.destination = destination_path;
  // What counts is whether the first file arrived, not what the library thinks of the rest.
  g_cabinet_library.copy(context, name, directory, 0, OnCabinetNotification, nullptr, &copy);
  g_cabinet_library.destroy(context);

  bool expanded = copy.first_file_written;
  DWORD failure = ERROR_INVALID_DATA;
  if (expanded && !::FlushFileBuffers(copy.output.get())) {
    expanded = false;
    failure = ::GetLastError();
  }
  if (expanded) ApplyCabinetTimeAndAttributes(copy.output.get(), copy);
  if (!expanded && copy.output.is_valid()) MarkForDeletion(copy.output.get());
  copy.output.Close();
  if (!expanded) ::SetLastError(failure);
  return expanded;
}

}  // namespace installer
