/*
 * The broker flattens a hook plan into a blob, and the child reads it while intercepting section
 * maps. The blob has a 16-byte header holding the module count. Each module record holds its size,
 * the offset to its function records, their count, an unload flag and a UTF-16 name, and is
 * followed by its function records: size, kind, id, interceptor and name, all 8-aligned. Once
 * kernel32.dll has been mapped, each later image mapped into the process is named and looked up;
 * it is either unmapped at once or has its exports redirected through thunks placed near it.
 * Unmapping the image frees those thunks.
 */
#include "sandbox/win/src/export_hooks.h"

#include <atomic>
#include <cstring>
#include <string>

#include "base/logging.h"
#include "sandbox/win/src/nt_entry_table.h"
#include "sandbox/win/src/policy_engine.h"

namespace sandbox {

namespace {
// The pseudo handle of the own process. Child-side code may run before kernel32 is loaded and
// its imports bound, so it calls nothing of kernel32, GetCurrentProcess included.
HANDLE const kCurrentProcess = reinterpret_cast<HANDLE>(-1);
}  // namespace

void* g_module_hook_blob = nullptr;

namespace {

constexpr size_t kBlobHeaderSize = 16;
// Module record: size, offset to the function records and their count (8 bytes each), the unload
// flag byte and one zero byte. The UTF-16 name follows at offset 26.
constexpr size_t kModuleRecordFixed = 8 + 8 + 8 + 1 + 1;
// Function record: size (8 bytes), kind (4), id (4), interceptor (8), then the name and two zero
// bytes.
constexpr size_t kFunctionRecordFixed = 8 + 4 + 4 + 8;

// Rounds up to a multiple of 8; for example, 29 becomes 32 and 40 stays 40.
size_t Align8(size_t value) { return (value + 7) & ~size_t{7}; }

template <typename T>
void Put(std::vector<uint8_t>* out, size_t offset, T value) {
  std::memcpy(out->data() + offset, &value, sizeof(value));
}

template <typename T>
T Get(const uint8_t* bytes, size_t offset) {
  T value;
  // Copies through g_nt_entry_points rather than the library memcpy, like every child-side reader
  // here, and works at any alignment.
  g_nt_entry_points.memcpy(&value, bytes + offset, sizeof(value));
  return value;
}

}  // namespace

// Consecutive entries with the same module name, compared without case, form one record, so
// callers must keep each module's entries together. A group that mixes kUnload with other kinds
// gives an empty blob. For "a.dll" with one hook "Foo", the module record is Align8(26 + 12) = 40
// bytes and the function record is Align8(24 + 3 + 2) = 32 bytes.
std::vector<uint8_t> BuildModuleHookBlob(std::span<const HookPlanEntry* const> entries) {
  std::vector<uint8_t> blob(kBlobHeaderSize, 0);
  uint64_t module_count = 0;
  for (size_t i = 0; i < entries.size();) {
    const std::wstring& module = entries[i]->module;
    size_t end = i;
    while (end < entries.size() && _wcsicmp(entries[end]->module.c_str(), module.c_str()) == 0) ++end;
    const bool unload = entries[i]->kind == HookKind::kUnload;
    for (size_t j = i; j < end; ++j) {
      if ((entries[j]->kind == HookKind::kUnload) != unload) return {};
    }
    const size_t record = blob.size();
    const size_t record_size = Align8(kModuleRecordFixed + 2 * (module.size() + 1));
    blob.resize(record + record_size, 0);
    Put<uint64_t>(&blob, record, record_size);
    Put<uint64_t>(&blob, record + 8, record_size);  // the function records follow the name
    // An unload module gets exactly one placeholder function record, named "z", with interceptor
    // 1.
    Put<uint64_t>(&blob, record + 16, unload ? 1 : end - i);
    blob[record + 24] = unload ? 1 : 0;
    std::memcpy(blob.data() + record + kModuleRecordFixed, module.c_str(), 2 * module.size());
    for (size_t j = i; j < (unload ? i + 1 : end); ++j) {
      const HookPlanEntry& entry = *entries[j];
      const std::string function = unload ? std::string("z") : entry.function;
      const size_t at = blob.size();
      const size_t size = Align8(kFunctionRecordFixed + function.size() + 1 + 1);
      blob.resize(at + size, 0);
      Put<uint64_t>(&blob, at, size);
      Put<uint32_t>(&blob, at + 8, static_cast<uint32_t>(unload ? HookKind::kUnload : entry.kind));
      Put<uint32_t>(&blob, at + 12, entry.id);
      Put<uint64_t>(&blob, at + 16, unload ? 1 : reinterpret_cast<uint64_t>(entry.interceptor));
      std::memcpy(blob.data() + at + kFunctionRecordFixed, function.c_str(), function.size());
    }
    ++module_count;
    i = end;
  }
  Put<uint64_t>(&blob, 0, module_count);
  return blob;
}

ModuleHookRecord FindModuleHooks(const uint8_t* blob, const wchar_t* name, size_t name_length) {
  // A child with no blob finds nothing, and every module maps unchanged.
  if (!blob) return {};
  const uint64_t count = Get<uint64_t>(blob, 0);
  const uint8_t* record = blob + kBlobHeaderSize;
  for (uint64_t m = 0; m < count; ++m) {
    const uint64_t record_size = Get<uint64_t>(record, 0);
    const uint64_t functions_offset = Get<uint64_t>(record, 8);
    const uint64_t function_count = Get<uint64_t>(record, 16);
    const auto* module = reinterpret_cast<const wchar_t*>(record + kModuleRecordFixed);
    size_t module_length = 0;
    while (module[module_length]) ++module_length;
    const uint8_t* functions = record + functions_offset;
    // Names must match in length as well as in case-insensitive content, so one name that is a
    // prefix of another never matches.
    if (module_length == name_length && EqualsIgnoringCase(module, name, name_length)) {
      return {record, functions, function_count, record[24] == 1};
    }
    // The next module follows this one's function records.
    const uint8_t* cursor = functions;
    // Records carry no total length for the module, so the walk adds up each function record's
    // size to reach the next module.
    for (uint64_t f = 0; f < function_count; ++f) cursor += Get<uint64_t>(cursor, 0);
    record = cursor;
    (void)record_size;
  }
  return {};
}

FunctionHookRecord NextFunctionHook(const uint8_t** cursor) {
  const uint8_t* record = *cursor;
  FunctionHookRecord hook;
  hook.kind = static_cast<HookKind>(Get<uint32_t>(record, 8));
  hook.id = static_cast<HookId>(Get<uint32_t>(record, 12));
  hook.interceptor = reinterpret_cast<const void*>(Get<uint64_t>(record, 16));
  hook.function = reinterpret_cast<const char*>(record + kFunctionRecordFixed);
  *cursor = record + Get<uint64_t>(record, 0);
  return hook;
}

namespace {

constexpr NTSTATUS kStatusUnsuccessful = static_cast<NTSTATUS>(0xC0000001);
constexpr NTSTATUS kStatusBufferOverflow = static_cast<NTSTATUS>(0x80000005);
constexpr ULONG kSectionBasicInformation = 0;
constexpr ULONG kMemoryBasicInformation = 0;
constexpr ULONG kMemoryMappedFilenameInformation = 2;
constexpr ULONG kSectionQuery = 0x0001;
constexpr ULONG kSecImage = 0x1000000;
constexpr size_t kThunkBlockHeader = 32;
constexpr size_t kSlot = 64;
constexpr uint64_t kTwoGigabytes = 0x80000000ull;
constexpr size_t kMaxPatchedModules = 64;

bool g_kernel32_seen = false;
void* g_hook_heap = nullptr;

// Thunk blocks of patched modules, by module base, so an unmap frees them.
struct PatchedModule {
  void* base;
  void* block;
};
PatchedModule g_patched[kMaxPatchedModules] = {};

void* HookHeap() {
  std::atomic_ref<void*> heap(g_hook_heap);
  // Created lazily. A thread that loses the compare-exchange destroys its own heap and uses the
  // winner's, so one heap ever survives.
  if (void* existing = heap.load(std::memory_order_acquire)) return existing;
  void* created = g_nt_entry_points.RtlCreateHeap(2 /* growable */, nullptr, 0, 0, nullptr, nullptr);
  if (!created) return nullptr;
  void* expected = nullptr;
  if (!heap.compare_exchange_strong(expected, created)) {
    g_nt_entry_points.RtlDestroyHeap(created);
    return expected;
  }
  return created;
}

// The export directory of a 64-bit image mapped at `base`, or null.
const IMAGE_EXPORT_DIRECTORY* ExportDirectory(const uint8_t* base, uint32_t* size) {
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  // Requires the optional header size the code expects and the 64-bit magic. Anything else is
  // treated as having no exports.
  if (nt->Signature != IMAGE_NT_SIGNATURE || nt->FileHeader.SizeOfOptionalHeader != 240 ||
      nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC)
    return nullptr;
  const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (!directory.VirtualAddress || !directory.Size) return nullptr;
  *size = directory.Size;
  return reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + directory.VirtualAddress);
}

// The export-address-table slot of `name`, or null.
DWORD* ExportSlot(uint8_t* base, const IMAGE_EXPORT_DIRECTORY* exports, const char* name) {
  const auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  const auto* ordinals = reinterpret_cast<const WORD*>(base + exports->AddressOfNameOrdinals);
  auto* functions = reinterpret_cast<DWORD*>(base + exports->AddressOfFunctions);
  const size_t length = g_nt_entry_points.strlen(name);
  for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
    const auto* candidate = reinterpret_cast<const char*>(base + names[i]);
    // Comparing length + 1 characters includes the terminator, and the strlen check follows;
    // together they reject a name that is only a prefix of another.
    if (g_nt_entry_points._strnicmp(candidate, name, length + 1) == 0 && g_nt_entry_points.strlen(candidate) == length) {
      // An ordinal beyond the function table gives no slot instead of reading past the table.
      if (ordinals[i] >= exports->NumberOfFunctions) return nullptr;
      return &functions[ordinals[i]];
    }
  }
  return nullptr;
}

// Commits `size` bytes in the first free 64 KiB-aligned region within 2 GB above `base`.
uint8_t* AllocateNear(uint8_t* base, size_t size) {
  // Starts at the first 64 KiB boundary at or above base; for example, base 0x180001000 starts the
  // search at 0x180010000.
  uintptr_t address = (reinterpret_cast<uintptr_t>(base) + 0xFFFF) & ~uintptr_t{0xFFFF};
  // The block must end below base + 2 GB, because the export table stores `thunk + 12 - base` as a
  // 32-bit offset.
  const uintptr_t limit = reinterpret_cast<uintptr_t>(base) + kTwoGigabytes - size;
  while (address < limit) {
    MEMORY_BASIC_INFORMATION info;
    SIZE_T returned = 0;
    if (g_nt_entry_points.NtQueryVirtualMemory(kCurrentProcess, reinterpret_cast<void*>(address),
                                               kMemoryBasicInformation, &info, sizeof(info), &returned) < 0)
      return nullptr;
    const uintptr_t region_end = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
    if (info.State == MEM_FREE && region_end - address >= size) {
      void* block = reinterpret_cast<void*>(address);
      SIZE_T block_size = size;
      if (g_nt_entry_points.NtAllocateVirtualMemory(kCurrentProcess, &block, 0, &block_size,
                                                    MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE) >= 0)
        return static_cast<uint8_t*>(block);
    }
    // Jumps past the region just examined, to the next 64 KiB boundary, whether that region was
    // busy, too small, or could not be allocated.
    address = (region_end + 0xFFFF) & ~uintptr_t{0xFFFF};
  }
  return nullptr;
}

void WriteJump(uint8_t* at, uint64_t target) {
  at[0] = 0x48;
  at[1] = 0xB8;
  // The 8-byte target goes at offset 2 of the 12-byte sequence; each thunk holds two such
  // sequences.
  g_nt_entry_points.memcpy(at + 2, &target, sizeof(target));
  at[10] = 0xFF;
  at[11] = 0xE0;
}

bool Remember(void* base, void* block) {
  for (PatchedModule& entry : g_patched) {
    void* expected = nullptr;
    // Claims the first free entry atomically. If all kMaxPatchedModules entries are in use,
    // nothing is recorded and false is returned.
    if (std::atomic_ref<void*>(entry.base).compare_exchange_strong(expected, base)) {
      std::atomic_ref<void*>(entry.block).store(block, std::memory_order_release);
      return true;
    }
  }
  return false;
}

bool AlreadyPatched(void* base) {
  for (PatchedModule& entry : g_patched) {
    if (std::atomic_ref<void*>(entry.base).load() == base) return true;
  }
  return false;
}

// Points the module's hooked exports at their interceptors through thunks near the module.
void PatchExports(uint8_t* base, const ModuleHookRecord& hooks) {
  uint32_t directory_size = 0;
  const IMAGE_EXPORT_DIRECTORY* exports = ExportDirectory(base, &directory_size);
  // Each module base is patched at most once while it stays recorded.
  if (!exports || AlreadyPatched(base)) return;
  // A 32-byte header, then one 64-byte slot per function record, including records this loop
  // skips.
  const size_t block_size = kThunkBlockHeader + kSlot * hooks.function_count;
  uint8_t* block = AllocateNear(base, block_size);
  if (!block) return;
  uint64_t used = kThunkBlockHeader;
  uint32_t made = 0;
  const uint8_t* cursor = hooks.functions;
  for (uint64_t i = 0; i < hooks.function_count; ++i) {
    const FunctionHookRecord hook = NextFunctionHook(&cursor);
    if (hook.kind != HookKind::kExport) continue;
    DWORD* slot = ExportSlot(base, exports, hook.function);
    // A missing export stops the loop, so the hooks after it in the record stay unpatched.
    if (!slot) break;
    uint8_t* thunk = block + used;
    // The first sequence jumps to the original export and becomes the trampoline for hook.id. The
    // second, at thunk + 12, jumps to the interceptor.
    WriteJump(thunk, reinterpret_cast<uint64_t>(base + *slot));
    WriteJump(thunk + 12, reinterpret_cast<uint64_t>(hook.interceptor));
    void* page = slot;
    SIZE_T page_size = sizeof(DWORD);
    ULONG old_protection = 0;
    if (g_nt_entry_points.NtProtectVirtualMemory(kCurrentProcess, &page, &page_size, PAGE_READWRITE,
                                                 &old_protection) < 0)
      break;
    *slot = static_cast<DWORD>(thunk + 12 - base);
    g_nt_entry_points.NtProtectVirtualMemory(kCurrentProcess, &page, &page_size, old_protection, &old_protection);
    std::atomic_ref<void*>(g_hook_trampolines[hook.id]).store(thunk, std::memory_order_release);
    used += kSlot;
    ++made;
  }
  // The header records the block size, bytes used, the module base and the number of hooks made.
  const uint64_t header[4] = {block_size, used, reinterpret_cast<uint64_t>(base), made};
  g_nt_entry_points.memcpy(block, header, sizeof(header));
  void* region = block;
  SIZE_T region_size = block_size;
  ULONG old_protection = 0;
  // Once the header is written, the block becomes execute-read and is no longer writable.
  g_nt_entry_points.NtProtectVirtualMemory(kCurrentProcess, &region, &region_size, PAGE_EXECUTE_READ,
                                           &old_protection);
  Remember(base, block);
}

bool IsImageSection(HANDLE section) {
  HANDLE query = nullptr;
  // Works on a duplicate with kSectionQuery access, then closes it, so the caller's handle is not
  // used for the query.
  if (g_nt_entry_points.NtDuplicateObject(kCurrentProcess, section, kCurrentProcess, &query, kSectionQuery, 0,
                                          0) < 0)
    return false;
  struct {
    void* base;
    ULONG attributes;
    LARGE_INTEGER size;
  } info = {};
  static_assert(sizeof(info) == 24);
  const NTSTATUS status = g_nt_entry_points.NtQuerySection(query, kSectionBasicInformation, &info, sizeof(info), nullptr);
  g_nt_entry_points.NtClose(query);
  return status >= 0 && (info.attributes & kSecImage);
}

// The module's export-directory name, widened, or else the last component of its file's name;
// on the hook heap, null-terminated.
wchar_t* ModuleName(uint8_t* base, size_t* length) {
  void* heap = HookHeap();
  if (!heap) return nullptr;
  uint32_t directory_size = 0;
  const IMAGE_EXPORT_DIRECTORY* exports = ExportDirectory(base, &directory_size);
  if (exports && exports->Name) {
    const auto* narrow = reinterpret_cast<const char*>(base + exports->Name);
    const size_t chars = g_nt_entry_points.strlen(narrow);
    auto* name = static_cast<wchar_t*>(g_nt_entry_points.RtlAllocateHeap(heap, 0, (chars + 1) * 2));
    if (!name) return nullptr;
    // The export directory's name is widened byte by byte, with no character conversion.
    for (size_t i = 0; i < chars; ++i) name[i] = static_cast<unsigned char>(narrow[i]);
    name[chars] = 0;
    *length = chars;
    return name;
  }
  SIZE_T buffer_size = 520;
  // The buffer starts at 520 bytes and doubles on overflow, through 1040 and 2080 to 4160. After
  // four attempts the function gives up and returns null.
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto* buffer = static_cast<uint8_t*>(g_nt_entry_points.RtlAllocateHeap(heap, 0, buffer_size + 2));
    if (!buffer) return nullptr;
    SIZE_T returned = 0;
    const NTSTATUS status = g_nt_entry_points.NtQueryVirtualMemory(
        kCurrentProcess, base, kMemoryMappedFilenameInformation, buffer, buffer_size, &returned);
    if (status == kStatusBufferOverflow) {
      g_nt_entry_points.RtlFreeHeap(heap, 0, buffer);
      buffer_size *= 2;
      continue;
    }
    if (status < 0) {
      g_nt_entry_points.RtlFreeHeap(heap, 0, buffer);
      return nullptr;
    }
    const auto* file = reinterpret_cast<const UNICODE_STRING*>(buffer);
    size_t chars = file->Length / 2, start = chars;
    while (start > 0 && file->Buffer[start - 1] != L'\\') --start;
    auto* name = static_cast<wchar_t*>(g_nt_entry_points.RtlAllocateHeap(heap, 0, (chars - start + 1) * 2));
    if (name) {
      g_nt_entry_points.memcpy(name, file->Buffer + start, (chars - start) * 2);
      name[chars - start] = 0;
      *length = chars - start;
    }
    g_nt_entry_points.RtlFreeHeap(heap, 0, buffer);
    return name;
  }
  return nullptr;
}

}  // namespace

NTSTATUS NTAPI TargetNtMapViewOfSection(HANDLE section, HANDLE process, PVOID* base, ULONG_PTR zero_bits,
                                        SIZE_T commit_size, PLARGE_INTEGER offset, PSIZE_T view_size, DWORD inherit,
                                        ULONG allocation_type, ULONG protection) {
  using MapFunction = NTSTATUS(NTAPI*)(HANDLE, HANDLE, PVOID*, ULONG_PTR, SIZE_T, PLARGE_INTEGER, PSIZE_T, DWORD, ULONG,
                                       ULONG);
  auto map = reinterpret_cast<MapFunction>(std::atomic_ref<void*>(g_hook_trampolines[kMapViewOfSectionId]).load());
  // The original is called first, through the trampoline, so the view exists before anything is
  // inspected.
  const NTSTATUS status =
      map(section, process, base, zero_bits, commit_size, offset, view_size, inherit, allocation_type, protection);
  // Acts only on successful image maps into the own process; maps into other processes pass
  // through unchanged.
  if (status < 0 || process != kCurrentProcess || !base || !*base || !IsImageSection(section)) return status;
  auto* module = static_cast<uint8_t*>(*base);
  size_t length = 0;
  wchar_t* name = ModuleName(module, &length);
  if (!name) return status;
  static constexpr wchar_t kKernel32[] = L"kernel32.dll";
  // Images mapped before kernel32.dll, kernel32 included, are never patched or refused; this
  // branch only notes when kernel32 arrives.
  if (!g_kernel32_seen) {
    if (length == 12 && EqualsIgnoringCase(name, kKernel32, 12)) g_kernel32_seen = true;
    g_nt_entry_points.RtlFreeHeap(g_hook_heap, 0, name);
    return status;
  }
  const ModuleHookRecord hooks = FindModuleHooks(static_cast<const uint8_t*>(g_module_hook_blob), name, length);
  g_nt_entry_points.RtlFreeHeap(g_hook_heap, 0, name);
  if (!hooks.record) return status;
  if (hooks.unload) {
    // A refused module is unmapped at once, and the caller sees a failed map with a null base.
    g_nt_entry_points.NtUnmapViewOfSection(process, *base);
    *base = nullptr;
    return kStatusUnsuccessful;
  }
  PatchExports(module, hooks);
  return status;
}

NTSTATUS NTAPI TargetNtUnmapViewOfSection(HANDLE process, PVOID base) {
  using UnmapFunction = NTSTATUS(NTAPI*)(HANDLE, PVOID);
  auto unmap = reinterpret_cast<UnmapFunction>(std::atomic_ref<void*>(g_hook_trampolines[kUnmapViewOfSectionId]).load());
  const NTSTATUS status = unmap(process, base);
  if (status < 0 || process != kCurrentProcess) return status;
  for (PatchedModule& entry : g_patched) {
    if (std::atomic_ref<void*>(entry.base).load() != base) continue;
    // The exchange takes the block out of the entry first, so the thunk block is freed once.
    // Clearing the entry's base afterwards lets Remember reuse it.
    void* block = std::atomic_ref<void*>(entry.block).exchange(nullptr);
    std::atomic_ref<void*>(entry.base).store(nullptr);
    if (block) {
      SIZE_T size = 0;
      g_nt_entry_points.NtFreeVirtualMemory(kCurrentProcess, &block, &size, MEM_RELEASE);
    }
  }
  return status;
}

}  // namespace sandbox
