#include "sandbox/win/src/interceptors.h"

#include <atomic>

#include "sandbox/win/src/interception.h"
#include "sandbox/win/src/ipc_client.h"
#include "sandbox/win/src/nt_entry_table.h"
#include "sandbox/win/src/policy_engine.h"
#include "sandbox/win/src/sandbox.h"

namespace sandbox {

uint32_t g_shared_test_file_first_try_refused = 0;

namespace {

constexpr NTSTATUS kStatusAccessDenied = static_cast<NTSTATUS>(0xC0000022);
constexpr ULONG kMaxOptions = 0xFFFFFF;
constexpr ULONG kFileOpen = 1;
constexpr uint32_t kBasicInformationSize = 40;
constexpr uint32_t kNetworkOpenInformationSize = 56;
constexpr ULONG kHeapGrowable = 2;
constexpr ULONG kMemoryBasicInformation = 0;

void* g_private_heap = nullptr;

void* PrivateHeap() {
  std::atomic_ref<void*> heap(g_private_heap);
  if (void* existing = heap.load(std::memory_order_acquire)) return existing;
  void* created = g_nt_entry_points.RtlCreateHeap(kHeapGrowable, nullptr, 0, 0, nullptr, nullptr);
  if (!created) return nullptr;
  void* expected = nullptr;
  if (!heap.compare_exchange_strong(expected, created)) {
    g_nt_entry_points.RtlDestroyHeap(created);
    return expected;
  }
  return created;
}

// Whether every page of [address, address + size) is committed and writable.
bool IsWritable(const void* address, size_t size) {
  if (!address) return false;
  const auto start = reinterpret_cast<uintptr_t>(address);
  if (start + size < start) return false;
  uintptr_t page = start & ~uintptr_t{0xFFF};
  while (page < start + size) {
    MEMORY_BASIC_INFORMATION info;
    SIZE_T returned = 0;
    if (g_nt_entry_points.NtQueryVirtualMemory(GetCurrentProcess(), reinterpret_cast<void*>(page),
                                               kMemoryBasicInformation, &info, sizeof(info), &returned) < 0)
      return false;
    const DWORD writable = PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    if (info.State != MEM_COMMIT || !(info.Protect & writable) || (info.Protect & (PAGE_GUARD | PAGE_NOACCESS)))
      return false;
    page += 0x1000;
  }
  return true;
}

bool FirstTryRefused(NTSTATUS status) { return status == kStatusAccessDenied; }

// The call's name, null-terminated on the private heap; null when it cannot be had (names
// relative to a root directory are not sent).
wchar_t* CopyName(const OBJECT_ATTRIBUTES* object, size_t* length) {
  if (!object || object->RootDirectory || !object->ObjectName || !object->ObjectName->Buffer) return nullptr;
  const size_t chars = object->ObjectName->Length / 2;
  void* heap = PrivateHeap();
  if (!heap) return nullptr;
  auto* name = static_cast<wchar_t*>(g_nt_entry_points.RtlAllocateHeap(heap, 0, (chars + 1) * 2));
  if (!name) return nullptr;
  g_nt_entry_points.memcpy(name, object->ObjectName->Buffer, chars * 2);
  name[chars] = 0;
  *length = chars;
  return name;
}

void FreeName(wchar_t* name) {
  if (name) g_nt_entry_points.RtlFreeHeap(g_private_heap, 0, name);
}

// The pre-check: \??\ names and names with '~' always go (only the broker can judge them);
// others only when the child's copy of the rules asks the broker.
bool WorthAsking(IpcTag tag, const wchar_t* name, size_t length, uint32_t access, uint32_t open_only) {
  if (length >= 4 && name[0] == L'\\' && name[1] == L'?' && name[2] == L'?' && name[3] == L'\\') return true;
  for (size_t i = 0; i < length; ++i) {
    if (name[i] == L'~') return true;
  }
  ParamSet params;
  params.count = 3;
  params.entries[kFileName] = {ArgType::kWString, &name};
  params.entries[kFileAccess] = {ArgType::kUint32, &access};
  params.entries[kFileOpenOnly] = {ArgType::kUint32, &open_only};
  return QueryTable(tag, params);
}

bool BrokerPathOpen() {
  return IsSandboxedProcess() && TargetState() >= 1 && MapSharedMemory();
}

template <typename F>
F Unhooked(HookId id) {
  return reinterpret_cast<F>(std::atomic_ref<void*>(g_hook_trampolines[id]).load(std::memory_order_acquire));
}

// Only once the target has started: the loader's own file calls before that take the system's
// answer.
bool SkipFirstTry() {
  return g_shared_test_file_first_try_refused == 1 && IsSandboxedProcess() && TargetState() >= 1;
}

// Opens or creates through the broker; the caller's arguments are filled only on success.
NTSTATUS BrokeredOpen(IpcTag tag, PHANDLE file, ACCESS_MASK access, POBJECT_ATTRIBUTES object, PIO_STATUS_BLOCK io,
                      ULONG file_attributes, ULONG share, ULONG disposition, ULONG options) {
  if (!BrokerPathOpen() || !IsWritable(file, sizeof(HANDLE)) || !IsWritable(io, sizeof(IO_STATUS_BLOCK)))
    return kStatusAccessDenied;
  size_t length = 0;
  wchar_t* name = CopyName(object, &length);
  if (!name) return kStatusAccessDenied;
  const uint32_t open_only = (tag == IpcTag::kNtOpenFile || disposition == kFileOpen) ? 1 : 0;
  NTSTATUS result = kStatusAccessDenied;
  if (WorthAsking(tag, name, length, access, open_only)) {
    const uint32_t attributes = object->Attributes, desired = access, file_attrs = file_attributes, shared = share,
                   disp = disposition, opts = options;
    CallReturn answer{};
    const std::wstring_view text(name, length);
    const SandboxResult call =
        tag == IpcTag::kNtCreateFile
            ? CallBroker(tag,
                         {StringArg(text), Uint32Arg(attributes), Uint32Arg(desired), Uint32Arg(file_attrs),
                          Uint32Arg(shared), Uint32Arg(disp), Uint32Arg(opts)},
                         &answer)
            : CallBroker(tag, {StringArg(text), Uint32Arg(attributes), Uint32Arg(desired), Uint32Arg(shared),
                               Uint32Arg(opts)},
                         &answer);
    if (call == SBOX_ALL_OK && static_cast<NTSTATUS>(answer.status) >= 0) {
      *file = reinterpret_cast<HANDLE>(answer.handle);
      io->Status = static_cast<NTSTATUS>(answer.status);
      io->Information = answer.extended[0];
      result = static_cast<NTSTATUS>(answer.status);
    }
  }
  FreeName(name);
  return result;
}

template <IpcTag kTag, uint32_t kInfoSize>
NTSTATUS BrokeredQuery(POBJECT_ATTRIBUTES object, PVOID information) {
  if (!BrokerPathOpen() || !IsWritable(information, kInfoSize)) return kStatusAccessDenied;
  size_t length = 0;
  wchar_t* name = CopyName(object, &length);
  if (!name) return kStatusAccessDenied;
  NTSTATUS result = kStatusAccessDenied;
  if (WorthAsking(kTag, name, length, 0, 1)) {
    const uint32_t attributes = object->Attributes;
    alignas(8) uint8_t buffer[kInfoSize] = {};
    CallReturn answer{};
    const SandboxResult call = CallBroker(
        kTag, {StringArg(std::wstring_view(name, length)), Uint32Arg(attributes), InOutArg({buffer, kInfoSize})},
        &answer);
    if (call == SBOX_ALL_OK && static_cast<NTSTATUS>(answer.status) >= 0) {
      g_nt_entry_points.memcpy(information, buffer, kInfoSize);
      result = static_cast<NTSTATUS>(answer.status);
    }
  }
  FreeName(name);
  return result;
}

}  // namespace

NTSTATUS NTAPI TargetNtCreateFile(PHANDLE file, ACCESS_MASK access, POBJECT_ATTRIBUTES object, PIO_STATUS_BLOCK io,
                                  PLARGE_INTEGER allocation, ULONG file_attributes, ULONG share, ULONG disposition,
                                  ULONG options, PVOID ea, ULONG ea_length) {
  if (!SkipFirstTry()) {
    const NTSTATUS status = Unhooked<NtCreateFileFunction>(kCreateFileId)(
        file, access, object, io, allocation, file_attributes, share, disposition, options, ea, ea_length);
    if (!FirstTryRefused(status)) return status;
  }
  if (options > kMaxOptions) return kStatusAccessDenied;
  return BrokeredOpen(IpcTag::kNtCreateFile, file, access, object, io, file_attributes, share, disposition, options);
}

NTSTATUS NTAPI TargetNtOpenFile(PHANDLE file, ACCESS_MASK access, POBJECT_ATTRIBUTES object, PIO_STATUS_BLOCK io,
                                ULONG share, ULONG options) {
  if (!SkipFirstTry()) {
    using NtOpenFileFunction = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, ULONG, ULONG);
    const NTSTATUS status = Unhooked<NtOpenFileFunction>(kOpenFileId)(file, access, object, io, share, options);
    if (!FirstTryRefused(status)) return status;
  }
  return BrokeredOpen(IpcTag::kNtOpenFile, file, access, object, io, 0, share, kFileOpen, options);
}

NTSTATUS NTAPI TargetNtQueryAttributesFile(POBJECT_ATTRIBUTES object, PVOID information) {
  if (!SkipFirstTry()) {
    const NTSTATUS status = Unhooked<NtQueryAttributesFileFunction>(kQueryAttributesFileId)(object, information);
    if (!FirstTryRefused(status)) return status;
  }
  return BrokeredQuery<IpcTag::kNtQueryAttributesFile, kBasicInformationSize>(object, information);
}

NTSTATUS NTAPI TargetNtQueryFullAttributesFile(POBJECT_ATTRIBUTES object, PVOID information) {
  if (!SkipFirstTry()) {
    const NTSTATUS status =
        Unhooked<NtQueryFullAttributesFileFunction>(kQueryFullAttributesFileId)(object, information);
    if (!FirstTryRefused(status)) return status;
  }
  return BrokeredQuery<IpcTag::kNtQueryFullAttributesFile, kNetworkOpenInformationSize>(object, information);
}

}  // namespace sandbox
