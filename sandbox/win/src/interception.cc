/*
 * Prepares a suspended child's interceptions from the broker side. HookPlan collects entries, and
 * Install first writes a description of hooks in other modules into fresh child memory. It then
 * copies each accepted system-library stub into a slot of an area committed at a random offset
 * inside a 64 KiB reservation, and overwrites the stub with a jump to its interceptor. The slot
 * addresses go into the child's g_hook_trampolines, so interceptors can run the original code. The
 * pointer to the module description is written last. Stub recognition and the jump bytes are free
 * functions, so tests can compare bytes directly.
 */
#include "sandbox/win/src/interception.h"
#include "sandbox/win/src/nt_entry_table.h"

#include <cstring>
#include <algorithm>
#include <random>

#include "base/logging.h"
#include "base/win/get_proc_address.h"
#include "sandbox/win/src/export_hooks.h"
#include "sandbox/win/src/interceptors.h"

namespace sandbox {

// Indexed by HookId. Install overwrites the whole array in the child, leaving null for every id
// that got no stub slot.
alignas(8) void* g_hook_trampolines[kMaxHookId] = {};

namespace {

// Room for the header, a spare slot and one 64-byte slot per stub. Install CHECKs the fit: 32 + 64
// + 64 * 1022 = 65504 fits, while 1023 stubs would need 65568 bytes.
constexpr size_t kReservation = 64 * 1024;
// NT status values returned by SetupSyscallPatch. Each has the top bit set, so as an NTSTATUS each
// is negative and Install's `status < 0` treats it as a failure.
constexpr NTSTATUS kStatusInvalidParameter = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS kStatusBufferTooSmall = static_cast<NTSTATUS>(0xC0000023);
constexpr NTSTATUS kStatusUnsuccessful = static_cast<NTSTATUS>(0xC0000001);
constexpr NTSTATUS kStatusInvalidImage = static_cast<NTSTATUS>(0xC000007B);

// Compares the listed bytes with the stub from `offset` on and stops at the first mismatch. Every
// call in this file ends within byte 24, inside kStubSize.
bool BytesAt(const uint8_t* stub, size_t offset, std::initializer_list<uint8_t> bytes) {
  size_t i = 0;
  for (uint8_t byte : bytes) {
    if (stub[offset + i++] != byte) return false;
  }
  return true;
}

// A uniformly drawn offset in [0, range).
uint64_t UniformBelow(uint64_t range) {
  std::random_device device;
  // Rejection sampling keeps the result uniform. For range 4, the limit is 2^64 - 4, so exactly
  // 2^64 - 4 values are accepted, a multiple of 4, and each remainder is equally likely.
  const uint64_t limit = ~uint64_t{0} - (~uint64_t{0} % range);
  for (;;) {
    // std::random_device's result_type is unsigned int, 32 bits here, so two draws are joined into
    // one 64-bit value.
    const uint64_t value = (static_cast<uint64_t>(device()) << 32) | device();
    if (value < limit) return value % range;
  }
}

}  // namespace

// Each form is recognised by fixed bytes at fixed offsets; bytes 4 to 7 are never compared, so one
// test fits every stub of a form. A stub already overwritten by MakeJumpPatch starts with 0x48
// 0xB8, which matches none of the three forms, so a second Install over the same stub is refused.
bool IsAcceptedSyscallStub(const uint8_t (&stub)[kStubSize]) {
  // Move the first argument and load the call number, then the system call and return.
  if (BytesAt(stub, 0, {0x4C, 0x8B, 0xD1, 0xB8}) && BytesAt(stub, 8, {0x0F, 0x05}) && BytesAt(stub, 10, {0xC3}))
    return true;
  // The arguments spilled to their home slots first.
  if (BytesAt(stub, 0, {0x48, 0x89, 0x4C, 0x24, 0x08, 0x48, 0x89, 0x54}) &&
      BytesAt(stub, 8, {0x24, 0x10, 0x4C, 0x89, 0x44, 0x24, 0x18, 0x4C}) && BytesAt(stub, 16, {0x89, 0x4C, 0x24, 0x20}) &&
      BytesAt(stub, 20, {0x4C, 0x8B, 0xD1, 0xB8}))
    return true;
  // A test of the shared user data choosing between the system call and the other entry.
  return BytesAt(stub, 0, {0x4C, 0x8B, 0xD1, 0xB8}) && BytesAt(stub, 8, {0xF6, 0x04, 0x25}) &&
         BytesAt(stub, 16, {0x75, 0x03}) && BytesAt(stub, 18, {0x0F, 0x05}) && BytesAt(stub, 20, {0xC3}) &&
         BytesAt(stub, 23, {0xC3});
}

// The layout is two opcode bytes, the target's eight bytes in host order, two opcode bytes, and
// then four 0xAA bytes that fill the patch out to kPatchSize.
void MakeJumpPatch(uint64_t target, uint8_t (&patch)[kPatchSize]) {
  patch[0] = 0x48;  // mov rax, imm64
  patch[1] = 0xB8;
  std::memcpy(patch + 2, &target, sizeof(target));
  patch[10] = 0xFF;  // jmp rax
  patch[11] = 0xE0;
  std::memset(patch + 12, 0xAA, 4);
}

// The export's address is taken in this process and used in the child as is. The original bytes
// are read from the child, checked, and copied into the slot before the stub itself is
// overwritten.
NTSTATUS SetupSyscallPatch(HANDLE child, HMODULE module, const char* function, const void* interceptor,
                           void* thunk_slot, size_t space) {
  if (!module || !function || !thunk_slot) return kStatusInvalidParameter;
  // The slot must hold the whole copied stub. Install passes kThunkSlotSize (64), which covers
  // kStubSize (32).
  if (space < kStubSize) return kStatusBufferTooSmall;
  void* address = reinterpret_cast<void*>(::GetProcAddress(module, function));
  CHECK(address);
  uint8_t stub[kStubSize];
  SIZE_T read = 0;
  // A partial read counts as a failure, the same as a failed one.
  if (!::ReadProcessMemory(child, address, stub, sizeof(stub), &read) || read != sizeof(stub))
    return kStatusUnsuccessful;
  // The check comes before any write, so a rejected stub leaves both the slot and the child's code
  // as they were. The test for patched and unknown stubs relies on this.
  if (!IsAcceptedSyscallStub(stub)) return kStatusInvalidImage;

  SIZE_T written = 0;
  if (!::WriteProcessMemory(child, thunk_slot, stub, sizeof(stub), &written) || written != sizeof(stub))
    return kStatusUnsuccessful;
  uint8_t patch[kPatchSize];
  MakeJumpPatch(reinterpret_cast<uint64_t>(interceptor), patch);
  DWORD old_protection = 0;
  // Only the range of the 16 patch bytes is reprotected. Write-copy gives the child a private copy
  // of the mapped page before the patch changes it.
  if (!::VirtualProtectEx(child, address, kPatchSize, PAGE_WRITECOPY, &old_protection)) return kStatusUnsuccessful;
  // The old protection is put back afterwards whether or not this write succeeded, and the result
  // of that restore is ignored.
  const BOOL patched = ::WriteProcessMemory(child, address, patch, sizeof(patch), &written);
  DWORD ignored = 0;
  ::VirtualProtectEx(child, address, kPatchSize, old_protection, &ignored);
  // 0 is STATUS_SUCCESS. A short write is reported as a failure.
  return patched && written == sizeof(patch) ? 0 : kStatusUnsuccessful;
}

// Copies this process's bytes at `address` to the same address in the child. It uses the same
// codes, 8, 57 and 58, that WriteValueToChild returns.
SandboxResult WriteToChild(HANDLE child, const void* address, size_t size) {
  if (!child) return static_cast<SandboxResult>(8);
  SIZE_T written = 0;
  if (!::WriteProcessMemory(child, const_cast<void*>(address), address, size, &written))
    return static_cast<SandboxResult>(57);
  if (written != size) return static_cast<SandboxResult>(58);
  return SBOX_ALL_OK;
}

// kUnload is refused here, so AddUnload is the only way to add one, with its fixed placeholders.
// Ids must be below kMaxHookId because Install indexes the trampoline table by them.
bool HookPlan::Add(const std::wstring& module, const std::string& function, HookKind kind, const void* interceptor,
                   HookId id) {
  if (module.empty() || function.empty() || !interceptor || id >= kMaxHookId || kind == HookKind::kUnload)
    return false;
  entries_.push_back({kind, module, function, interceptor, id});
  return true;
}

bool HookPlan::AddUnload(const std::wstring& module) {
  if (module.empty()) return false;
  // The placeholder function name and the non-null interceptor give the entry the same shape as
  // the others. kMaxHookId as the id means it gets no trampoline slot.
  entries_.push_back({HookKind::kUnload, module, "z", reinterpret_cast<const void*>(1), kMaxHookId});
  return true;
}

// The `&&` chain stops at the first refused Add and leaves the entries added so far. The stub ids
// go in as 5, 6, 7, 2, 3, 8, 4, followed by 14 when the child is not connected.
bool HookPlan::AddBasicHooks(bool csrss_connected) {
  const std::wstring ntdll = L"ntdll.dll";
  // Turns any interceptor's function pointer into the untyped pointer that Add takes.
  const auto hook = [](auto function) { return reinterpret_cast<const void*>(function); };
  bool ok = Add(ntdll, "NtOpenThread", HookKind::kSyscallStub, hook(&TargetNtOpenThread), kOpenThreadId) &&
            Add(ntdll, "NtOpenProcess", HookKind::kSyscallStub, hook(&TargetNtOpenProcess), kOpenProcessId) &&
            Add(ntdll, "NtOpenProcessToken", HookKind::kSyscallStub, hook(&TargetNtOpenProcessToken),
                kOpenProcessTokenId) &&
            Add(ntdll, "NtSetInformationThread", HookKind::kSyscallStub, hook(&TargetNtSetInformationThread),
                kSetInformationThreadId) &&
            Add(ntdll, "NtOpenThreadToken", HookKind::kSyscallStub, hook(&TargetNtOpenThreadToken),
                kOpenThreadTokenId) &&
            Add(ntdll, "NtOpenProcessTokenEx", HookKind::kSyscallStub, hook(&TargetNtOpenProcessTokenEx),
                kOpenProcessTokenExId) &&
            Add(ntdll, "NtOpenThreadTokenEx", HookKind::kSyscallStub, hook(&TargetNtOpenThreadTokenEx),
                kOpenThreadTokenExId);
  if (ok && !csrss_connected) {
    ok = Add(L"kernel32.dll", "CreateThread", HookKind::kExport, hook(&TargetCreateThread), kCreateThreadId);
  }
  return ok;
}

SandboxResult HookPlan::Install() {
  if (entries_.empty()) return SBOX_ALL_OK;
  // Hooks in other modules travel as a description the child applies as each module maps;
  // seeing the mappings takes hooks 0 and 1.
  std::vector<const HookPlanEntry*> module_entries;
  std::vector<HookPlanEntry> stub_entries;
  std::vector<std::wstring> modules;
  // First pass: an export or unload entry for the system library fails the whole install, since
  // that library takes stub hooks only. Each other module is collected once.
  for (const HookPlanEntry& entry : entries_) {
    if (entry.kind == HookKind::kSyscallStub) continue;
    if (_wcsicmp(entry.module.c_str(), L"ntdll.dll") == 0) return SBOX_ERROR_BAD_PARAMS;
    bool known = false;
    // Names are compared without regard to case, so L"GDI32.DLL" after L"gdi32.dll" adds no second
    // module.
    for (const std::wstring& module : modules) known = known || _wcsicmp(module.c_str(), entry.module.c_str()) == 0;
    if (!known) modules.push_back(entry.module);
  }
  // Second pass: entries are grouped module by module, in the order each module first appeared, so
  // BuildModuleHookBlob sees each module's entries together.
  for (const std::wstring& module : modules) {
    for (const HookPlanEntry& entry : entries_) {
      if (entry.kind != HookKind::kSyscallStub && _wcsicmp(entry.module.c_str(), module.c_str()) == 0)
        module_entries.push_back(&entry);
    }
  }
  void* blob_in_child = nullptr;
  // Only when other modules carry hooks. Then the two mapping stubs are queued first, so ids 0 and
  // 1 come before every other stub in slot order.
  if (!module_entries.empty()) {
    const std::vector<uint8_t> blob = BuildModuleHookBlob(module_entries);
    CHECK(!blob.empty());  // an unloaded module with hooks of its own
    // On a failed allocation or a failed or short write, the install stops with 39.
    blob_in_child = ::VirtualAllocEx(child_, nullptr, blob.size(), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    SIZE_T written = 0;
    if (!blob_in_child || !::WriteProcessMemory(child_, blob_in_child, blob.data(), blob.size(), &written) ||
        written != blob.size())
      return static_cast<SandboxResult>(39);
    stub_entries.push_back({HookKind::kSyscallStub, L"ntdll.dll", "NtMapViewOfSection",
                            reinterpret_cast<const void*>(&TargetNtMapViewOfSection), kMapViewOfSectionId});
    stub_entries.push_back({HookKind::kSyscallStub, L"ntdll.dll", "NtUnmapViewOfSection",
                            reinterpret_cast<const void*>(&TargetNtUnmapViewOfSection), kUnmapViewOfSectionId});
  }
  // Stub entries follow in the order they were added. A stub naming any module other than the
  // system library is refused, because all stubs are resolved in one module.
  for (const HookPlanEntry& entry : entries_) {
    if (entry.kind != HookKind::kSyscallStub) continue;
    if (_wcsicmp(entry.module.c_str(), L"ntdll.dll") != 0) return SBOX_ERROR_BAD_PARAMS;
    stub_entries.push_back(entry);
  }
  // From here on entries_ holds only stubs, with the mapping hooks first when present; entries()
  // shows this list after Install.
  entries_ = std::move(stub_entries);
  const size_t count = entries_.size();
  // The area holds the header, one spare slot and then a slot per stub. For three stubs that is 32
  // + 64 + 192 = 288 bytes, the value the test reads back.
  const size_t area_size = kThunkHeaderSize + kThunkSlotSize + kThunkSlotSize * count;
  CHECK(area_size <= kReservation);
  auto* reservation =
      static_cast<uint8_t*>(::VirtualAllocEx(child_, nullptr, kReservation, MEM_RESERVE, PAGE_NOACCESS));
  if (!reservation) return SBOX_ERROR_GENERIC;
  // The alignment is area_size rounded up to a power of two and capped at a page. For 288 bytes it
  // is 512, so the offset is rounded down to a multiple of 512.
  size_t alignment = 1;
  while (alignment < area_size) alignment <<= 1;
  alignment = std::min<size_t>(alignment, 4096);
  // The offset is at most 65440 - 64 * count. Adding area_size (96 + 64 * count) gives at most
  // 65536, the reservation's size, and masking can only lower the offset.
  const uint64_t offset = UniformBelow(65441 - kThunkSlotSize * count) & ~(alignment - 1);
  uint8_t* area = reservation + offset;
  // Committed writable so the slots and header can be filled; it is lowered to execute-read after
  // the header is written.
  CHECK(::VirtualAllocEx(child_, area, area_size, MEM_COMMIT, PAGE_EXECUTE_READWRITE));

  // Stubs are resolved in this process's copy of the system library, or in the test module when
  // one is set.
  HMODULE module = stub_module_ ? stub_module_ : ::GetModuleHandleW(L"ntdll.dll");
  if (!module) return SBOX_ERROR_NO_HANDLE;
  // Built here and written whole; any id without a stub stays null.
  void* trampolines[kMaxHookId] = {};
  for (size_t i = 0; i < count; ++i) {
    const HookPlanEntry& entry = entries_[i];
    uint8_t* slot = area + kThunkHeaderSize + kThunkSlotSize * i;
    const NTSTATUS status = SetupSyscallPatch(child_, module, entry.function.c_str(), entry.interceptor, slot,
                                              kThunkSlotSize);
    // Install stops at the first failing stub. The NT status becomes the thread's last error; for
    // example, kStatusInvalidImage for an unknown stub form maps to the bad-format error the test
    // expects. FillNtEntryTable makes RtlNtStatusToDosError callable.
    if (status < 0) {
      FillNtEntryTable();
      ::SetLastError(g_nt_entry_points.RtlNtStatusToDosError(status));
      return static_cast<SandboxResult>(40);
    }
    // With kCreateFileId as the only stub, id 9 gets the first slot.
    trampolines[entry.id] = slot;
  }
  // The 32 bytes in front of the slots. `used` counts the header and one slot per stub, without
  // the spare; the count is the number of stubs.
  struct {
    uint64_t area_size;
    uint64_t used;
    uint64_t reserved0;
    uint32_t hook_count;
    uint32_t reserved1;
  } header = {area_size, kThunkHeaderSize + kThunkSlotSize * count, 0, static_cast<uint32_t>(count), 0};
  static_assert(sizeof(header) == kThunkHeaderSize);
  SIZE_T written = 0;
  if (!::WriteProcessMemory(child_, area, &header, sizeof(header), &written) || written != sizeof(header))
    return static_cast<SandboxResult>(42);
  // The area becomes execute-read once the header is in. The result of this protection change is
  // not checked.
  DWORD old_protection = 0;
  ::VirtualProtectEx(child_, area, area_size, PAGE_EXECUTE_READ, &old_protection);
  // The table goes to the child's copy of g_hook_trampolines, at the same address as ours.
  if (!::WriteProcessMemory(child_, g_hook_trampolines, trampolines, sizeof(trampolines), &written))
    return static_cast<SandboxResult>(57);
  // A short write of the table fails with 58, just as in WriteToChild.
  if (written != sizeof(trampolines)) return static_cast<SandboxResult>(58);
  // Last, so the child sees the description only with everything it needs in place.
  return WriteValueToChild(child_, &g_module_hook_blob, blob_in_child);
}

}  // namespace sandbox
