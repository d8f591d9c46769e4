/*
 * Child-side replacements for the hooked calls. Most file, thread, process and token interceptors
 * first call the original code through the slot recorded in g_hook_trampolines. Only if that fails
 * (for file calls, only on access denied) do they check the argument memory, build the name on a
 * private heap and ask the broker over IPC. Callers' outputs are filled only when the broker
 * succeeds; otherwise the first status or access denied is returned. Section creation asks the
 * broker first for image sections the rules name, and token hooks keep the broker's impersonation
 * until the target state reaches 2.
 */
#include "sandbox/win/src/interceptors.h"

#include <atomic>

#include "sandbox/win/src/interception.h"
#include "sandbox/win/src/ipc_client.h"
#include "sandbox/win/src/nt_entry_table.h"
#include "sandbox/win/src/policy_engine.h"
#include "sandbox/win/src/sandbox.h"

namespace sandbox {

namespace {
// The pseudo handle of the own process. Child-side code may run before kernel32 is loaded and
// its imports bound, so it calls nothing of kernel32, GetCurrentProcess included.
HANDLE const kCurrentProcess = reinterpret_cast<HANDLE>(-1);
}  // namespace

// When 1, and the process is sandboxed with target state at least 1, the file interceptors skip
// the original call and go straight to the broker.
uint32_t g_shared_test_file_first_try_refused = 0;

namespace {

constexpr NTSTATUS kStatusAccessDenied = static_cast<NTSTATUS>(0xC0000022);
// Create options above 24 bits are refused before the broker is asked.
constexpr ULONG kMaxOptions = 0xFFFFFF;
constexpr ULONG kFileOpen = 1;
// Byte sizes of the basic and network-open attribute records that the broker fills and the query
// hooks copy back.
constexpr uint32_t kBasicInformationSize = 40;
constexpr uint32_t kNetworkOpenInformationSize = 56;
constexpr ULONG kHeapGrowable = 2;
constexpr ULONG kMemoryBasicInformation = 0;

// Created on first use by PrivateHeap and never destroyed. FreeName frees into it directly, which
// works because any name it frees was allocated from it.
void* g_private_heap = nullptr;

// Two threads may each create a heap. The loser of the compare-exchange destroys its own and
// returns the winner's, so every caller ends up with one heap. If creation fails, null is returned
// and the next call tries again.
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
    if (g_nt_entry_points.NtQueryVirtualMemory(kCurrentProcess, reinterpret_cast<void*>(page),
                                               kMemoryBasicInformation, &info, sizeof(info), &returned) < 0)
      return false;
    const DWORD writable = PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    // A committed page passes when any write-capable protection bit is set and neither the guard
    // nor the no-access bit is.
    if (info.State != MEM_COMMIT || !(info.Protect & writable) || (info.Protect & (PAGE_GUARD | PAGE_NOACCESS)))
      return false;
    page += 0x1000;
  }
  return true;
}

// Only access denied counts as refused. Any other failure, such as a missing file, goes back to
// the caller unchanged.
bool FirstTryRefused(NTSTATUS status) { return status == kStatusAccessDenied; }

// The call's full NT name, null-terminated on the private heap: the root directory's name joined
// with the object's when a root is given. Null when it cannot be had.
wchar_t* CopyName(const OBJECT_ATTRIBUTES* object, size_t* length) {
  // Without a name buffer there is no name, and the callers answer access denied.
  if (!object || !object->ObjectName || !object->ObjectName->Buffer) return nullptr;
  void* heap = PrivateHeap();
  if (!heap) return nullptr;
  // UNICODE_STRING lengths are in bytes, so halving gives characters.
  const size_t chars = object->ObjectName->Length / 2;
  const wchar_t* root_name = nullptr;
  size_t root_chars = 0;
  uint8_t* root_buffer = nullptr;
  // With a root handle, the root's own name is queried into a 1 KiB buffer and used as the prefix.
  // If that query fails, no name is produced at all.
  if (object->RootDirectory) {
    constexpr ULONG kRootBufferSize = 1024;
    root_buffer = static_cast<uint8_t*>(g_nt_entry_points.RtlAllocateHeap(heap, 0, kRootBufferSize));
    ULONG returned = 0;
    if (!root_buffer || g_nt_entry_points.NtQueryObject(object->RootDirectory, static_cast<OBJECT_INFORMATION_CLASS>(1),
                                                        root_buffer, kRootBufferSize, &returned) < 0) {
      if (root_buffer) g_nt_entry_points.RtlFreeHeap(heap, 0, root_buffer);
      return nullptr;
    }
    const auto* root = reinterpret_cast<const UNICODE_STRING*>(root_buffer);
    root_name = root->Buffer;
    root_chars = root_name ? root->Length / 2 : 0;
  }
  const bool separator = root_chars && root_name[root_chars - 1] != L'\\';
  const size_t total = root_chars + (separator ? 1 : 0) + chars;
  auto* name = static_cast<wchar_t*>(g_nt_entry_points.RtlAllocateHeap(heap, 0, (total + 1) * 2));
  if (name) {
    if (root_chars) g_nt_entry_points.memcpy(name, root_name, root_chars * 2);
    if (separator) name[root_chars] = L'\\';
    // The object's name goes after the root and the separator, ending just before the terminator.
    g_nt_entry_points.memcpy(name + total - chars, object->ObjectName->Buffer, chars * 2);
    name[total] = 0;
    *length = total;
  }
  // The root buffer is freed whether or not the name could be allocated.
  if (root_buffer) g_nt_entry_points.RtlFreeHeap(heap, 0, root_buffer);
  return name;
}

void FreeName(wchar_t* name) {
  if (name) g_nt_entry_points.RtlFreeHeap(g_private_heap, 0, name);
}

// The pre-check: \??\ names, names in the device form (what a folder's handle is named on
// Windows, which the broker turns into a drive's) and names with '~' always go (only the broker
// can judge them); others only when the child's copy of the rules asks the broker.
bool WorthAsking(IpcTag tag, const wchar_t* name, size_t length, uint32_t access, uint32_t open_only) {
  if (length >= 4 && name[0] == L'\\' && name[1] == L'?' && name[2] == L'?' && name[3] == L'\\') return true;
  constexpr std::wstring_view kDevice = L"\\Device\\";
  // The name must be longer than the prefix, so a bare "\Device\" is left to the rules.
  if (length > kDevice.size() && StartsWithIgnoringCase({name, length}, kDevice)) return true;
  for (size_t i = 0; i < length; ++i) {
    if (name[i] == L'~') return true;
  }
  // Otherwise the child's compiled rules decide, with name, access and open-only as the three
  // parameters.
  ParamSet params;
  params.count = 3;
  params.entries[kFileName] = {ArgType::kWString, &name};
  params.entries[kFileAccess] = {ArgType::kUint32, &access};
  params.entries[kFileOpenOnly] = {ArgType::kUint32, &open_only};
  return QueryTable(tag, params);
}

// Broker calls need a sandboxed process, a target state of at least 1 and the shared IPC memory
// mapped.
bool BrokerPathOpen() {
  return IsSandboxedProcess() && CurrentTargetState() >= 1 && MapSharedMemory();
}

// Reads the slot that Install recorded for `id` and casts it to the original function's type.
// Calling the copied stub makes the system call without the hook.
template <typename F>
F Unhooked(HookId id) {
  return reinterpret_cast<F>(std::atomic_ref<void*>(g_hook_trampolines[id]).load(std::memory_order_acquire));
}

// Only once the target has started: the loader's own file calls before that take the system's
// answer.
bool SkipFirstTry() {
  return g_shared_test_file_first_try_refused == 1 && IsSandboxedProcess() && CurrentTargetState() >= 1;
}

// Opens or creates through the broker; the caller's arguments are filled only on success.
NTSTATUS BrokeredOpen(IpcTag tag, PHANDLE file, ACCESS_MASK access, POBJECT_ATTRIBUTES object, PIO_STATUS_BLOCK io,
                      ULONG file_attributes, ULONG share, ULONG disposition, ULONG options) {
  // Both output pointers are probed before anything is sent, because they are written only after
  // the broker answers.
  if (!BrokerPathOpen() || !IsWritable(file, sizeof(HANDLE)) || !IsWritable(io, sizeof(IO_STATUS_BLOCK)))
    return kStatusAccessDenied;
  size_t length = 0;
  wchar_t* name = CopyName(object, &length);
  if (!name) return kStatusAccessDenied;
  // Open-only is 1 for NtOpenFile and for a create whose disposition is open (1), so the rules can
  // tell opening apart from creating.
  const uint32_t open_only = (tag == IpcTag::kNtOpenFile || disposition == kFileOpen) ? 1 : 0;
  NTSTATUS result = kStatusAccessDenied;
  if (WorthAsking(tag, name, length, access, open_only)) {
    const uint32_t attributes = object->Attributes, desired = access, file_attrs = file_attributes, shared = share,
                   disp = disposition, opts = options;
    CallReturn answer{};
    const std::wstring_view text(name, length);
    // A create sends seven arguments. An open sends five, without file attributes or disposition.
    const SandboxResult call =
        tag == IpcTag::kNtCreateFile
            ? CallBroker(tag,
                         {StringArg(text), Uint32Arg(attributes), Uint32Arg(desired), Uint32Arg(file_attrs),
                          Uint32Arg(shared), Uint32Arg(disp), Uint32Arg(opts)},
                         &answer)
            : CallBroker(tag, {StringArg(text), Uint32Arg(attributes), Uint32Arg(desired), Uint32Arg(shared),
                               Uint32Arg(opts)},
                         &answer);
    // The call succeeds only when the IPC worked and the broker's status is not an error.
    // Otherwise the caller's handle and I/O status are left untouched and access denied is
    // returned.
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
    // The broker fills this local buffer, and it is copied to the caller only on success.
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

constexpr NTSTATUS kStatusSuccess = 0;
constexpr ULONG kFileRenameInformationClass = 10;
constexpr THREADINFOCLASS kThreadImpersonationToken = static_cast<THREADINFOCLASS>(5);
constexpr ULONG kSecImage = 0x1000000;
constexpr ULONG kObjectNameInformation = 1;
constexpr size_t kObjectNameBufferSize = 536;

// No root, name, attributes, security descriptor or quality of service.
bool IsPlain(const OBJECT_ATTRIBUTES* object) {
  // A null pointer counts as plain.
  return !object || (!object->RootDirectory && !object->ObjectName && !object->Attributes &&
                     !object->SecurityDescriptor && !object->SecurityQualityOfService);
}

// Only the region holding `address` is checked, and the range must end inside it. A range running
// on into the next region is refused even when that region is readable.
bool IsReadable(const void* address, size_t size) {
  if (!address) return false;
  MEMORY_BASIC_INFORMATION info;
  SIZE_T returned = 0;
  if (g_nt_entry_points.NtQueryVirtualMemory(kCurrentProcess, const_cast<void*>(address), kMemoryBasicInformation,
                                             &info, sizeof(info), &returned) < 0)
    return false;
  const auto end = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
  return info.State == MEM_COMMIT && !(info.Protect & (PAGE_GUARD | PAGE_NOACCESS)) &&
         reinterpret_cast<uintptr_t>(address) + size <= end;
}

// Duplicates a pseudo handle of this process or thread with `access` (everything when the
// caller asks for the most it may have).
NTSTATUS DuplicateOwn(HANDLE pseudo, ACCESS_MASK access, PHANDLE out) {
  // A request for the most access allowed is widened to all generic access for the duplicate.
  if (access & MAXIMUM_ALLOWED) access |= GENERIC_ALL;
  return g_nt_entry_points.NtDuplicateObject(kCurrentProcess, pseudo, kCurrentProcess, out, access, 0, 0);
}

// The thread's own client id in its environment block, read without a library call.
DWORD CurrentProcessId() {
  uint64_t id;
  asm("movq %%gs:0x40, %0" : "=r"(id));
  return static_cast<DWORD>(id);
}
DWORD CurrentThreadId() {
  uint64_t id;
  asm("movq %%gs:0x48, %0" : "=r"(id));
  return static_cast<DWORD>(id);
}

}  // namespace

// Unless SkipFirstTry holds, the original runs first and only access denied falls through to the
// broker.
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
  // An open has no file attributes, and the disposition passed is open, so open-only is 1.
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

NTSTATUS NTAPI TargetNtSetInformationFile(HANDLE file, PIO_STATUS_BLOCK io, PVOID information, ULONG length,
                                          FILE_INFORMATION_CLASS information_class) {
  if (!SkipFirstTry()) {
    const NTSTATUS status =
        Unhooked<NtSetInformationFileFunction>(kSetInformationFileId)(file, io, information, length, information_class);
    if (!FirstTryRefused(status)) return status;
  }
  // Only renames are brokered. The whole record must be readable and no larger than the IPC
  // channel.
  if (information_class != kFileRenameInformationClass || !BrokerPathOpen() || !IsWritable(io, 16) ||
      !IsReadable(information, length) || length > kIpcChannelSize)
    return kStatusAccessDenied;
  const auto* bytes = static_cast<const uint8_t*>(information);
  uint64_t root;
  uint32_t name_bytes;
  // The record is read as a 64-bit root at byte 8, a 32-bit name length at byte 16 and the name
  // from byte 20; 24 bytes is the least accepted.
  if (length < 24) return kStatusAccessDenied;
  g_nt_entry_points.memcpy(&root, bytes + 8, sizeof(root));
  g_nt_entry_points.memcpy(&name_bytes, bytes + 16, sizeof(name_bytes));
  // A root handle is refused. The name must be at least 8 bytes and end within the record: for a
  // length of 40, at most 20 bytes of name.
  if (root || name_bytes < 8 || name_bytes > length - 20) return kStatusAccessDenied;
  void* heap = PrivateHeap();
  if (!heap) return kStatusAccessDenied;
  const size_t chars = name_bytes / 2;
  auto* name = static_cast<wchar_t*>(g_nt_entry_points.RtlAllocateHeap(heap, 0, (chars + 1) * 2));
  if (!name) return kStatusAccessDenied;
  g_nt_entry_points.memcpy(name, bytes + 20, chars * 2);
  name[chars] = 0;
  NTSTATUS result = kStatusAccessDenied;
  if (WorthAsking(IpcTag::kNtSetInfoRename, name, chars, 0, 1)) {
    const uint64_t handle = reinterpret_cast<uint64_t>(file);
    const uint32_t size = length, type = information_class;
    alignas(8) uint8_t io_status[16] = {};
    CallReturn answer{};
    // The whole record goes to the broker as an in-out buffer, together with the file handle. The
    // broker's 16-byte I/O status is copied to `io` only on success.
    const SandboxResult call =
        CallBroker(IpcTag::kNtSetInfoRename,
                   {PointerArg(handle), InOutArg({io_status, 16}), InOutArg({information, length}), Uint32Arg(size),
                    Uint32Arg(type)},
                   &answer);
    if (call == SBOX_ALL_OK && static_cast<NTSTATUS>(answer.status) >= 0) {
      g_nt_entry_points.memcpy(io, io_status, 16);
      result = static_cast<NTSTATUS>(answer.status);
    }
  }
  FreeName(name);
  return result;
}

// Only a failed open by thread id alone, with no process id, is tried again. The calling thread is
// duplicated locally, and any other thread is asked of the broker.
NTSTATUS NTAPI TargetNtOpenThread(PHANDLE thread, ACCESS_MASK access, POBJECT_ATTRIBUTES object, CLIENT_ID* client) {
  const NTSTATUS status = Unhooked<NtOpenThreadFunction>(kOpenThreadId)(thread, access, object, client);
  if (status >= 0 || !IsSandboxedProcess()) return status;
  if (!IsPlain(object) || !IsReadable(client, sizeof(*client)) || client->UniqueProcess ||
      !IsWritable(thread, sizeof(*thread)))
    return status;
  const auto thread_id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(client->UniqueThread));
  // The pseudo handle -2 is the current thread.
  if (thread_id == CurrentThreadId()) return DuplicateOwn(reinterpret_cast<HANDLE>(-2), access, thread);
  if (!MapSharedMemory()) return status;
  const uint32_t desired = access;
  CallReturn answer{};
  if (CallBroker(IpcTag::kNtOpenThread, {Uint32Arg(desired), Uint32Arg(thread_id)}, &answer) != SBOX_ALL_OK ||
      static_cast<NTSTATUS>(answer.status) < 0)
    return status;
  *thread = reinterpret_cast<HANDLE>(answer.handle);
  return static_cast<NTSTATUS>(answer.status);
}

// Only a failed open of the process's own id is served, by duplicating the pseudo handle -1; there
// is no broker call.
NTSTATUS NTAPI TargetNtOpenProcess(PHANDLE process, ACCESS_MASK access, POBJECT_ATTRIBUTES object, CLIENT_ID* client) {
  using NtOpenProcessFunction = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, CLIENT_ID*);
  const NTSTATUS status = Unhooked<NtOpenProcessFunction>(kOpenProcessId)(process, access, object, client);
  if (status >= 0 || !IsSandboxedProcess()) return status;
  if (!IsPlain(object) || !IsReadable(client, sizeof(*client)) || !IsWritable(process, sizeof(*process)) ||
      static_cast<DWORD>(reinterpret_cast<uintptr_t>(client->UniqueProcess)) != CurrentProcessId())
    return status;
  return DuplicateOwn(reinterpret_cast<HANDLE>(-1), access, process);
}

namespace {
// Applies only to failed opens of the current process's token (the pseudo handle -1) from target
// state 1 on. The broker is sent that pseudo handle with the access and attributes.
NTSTATUS BrokeredProcessToken(NTSTATUS status, HANDLE process, ACCESS_MASK access, ULONG attributes, PHANDLE token) {
  if (status >= 0 || !IsSandboxedProcess() || CurrentTargetState() < 1 || process != reinterpret_cast<HANDLE>(-1) ||
      !IsWritable(token, sizeof(*token)) || !MapSharedMemory())
    return status;
  const uint64_t handle = static_cast<uint64_t>(-1);
  const uint32_t desired = access, attrs = attributes;
  CallReturn answer{};
  if (CallBroker(IpcTag::kNtOpenProcessTokenEx, {PointerArg(handle), Uint32Arg(desired), Uint32Arg(attrs)}, &answer) !=
          SBOX_ALL_OK ||
      static_cast<NTSTATUS>(answer.status) < 0)
    return status;
  *token = reinterpret_cast<HANDLE>(answer.handle);
  return static_cast<NTSTATUS>(answer.status);
}
}  // namespace

NTSTATUS NTAPI TargetNtOpenProcessToken(HANDLE process, ACCESS_MASK access, PHANDLE token) {
  using NtOpenProcessTokenFunction = NTSTATUS(NTAPI*)(HANDLE, ACCESS_MASK, PHANDLE);
  const NTSTATUS status = Unhooked<NtOpenProcessTokenFunction>(kOpenProcessTokenId)(process, access, token);
  // The plain form passes no attributes.
  return BrokeredProcessToken(status, process, access, 0, token);
}

NTSTATUS NTAPI TargetNtOpenProcessTokenEx(HANDLE process, ACCESS_MASK access, ULONG attributes, PHANDLE token) {
  const NTSTATUS status =
      Unhooked<NtOpenProcessTokenExFunction>(kOpenProcessTokenExId)(process, access, attributes, token);
  return BrokeredProcessToken(status, process, access, attributes, token);
}

NTSTATUS NTAPI TargetNtSetInformationThread(HANDLE thread, THREADINFOCLASS information_class, PVOID information,
                                            ULONG length) {
  // Until the token is lowered, the target keeps impersonating what its broker set.
  if (information_class == kThreadImpersonationToken && IsSandboxedProcess() && CurrentTargetState() < 2)
    return kStatusSuccess;
  using NtSetInformationThreadFunction = NTSTATUS(NTAPI*)(HANDLE, THREADINFOCLASS, PVOID, ULONG);
  // From target state 2 on, every request reaches the original.
  return Unhooked<NtSetInformationThreadFunction>(kSetInformationThreadId)(thread, information_class, information,
                                                                          length);
}

NTSTATUS NTAPI TargetNtOpenThreadToken(HANDLE thread, ACCESS_MASK access, BOOLEAN open_as_self, PHANDLE token) {
  // Before state 2, the token is opened with the thread's impersonation, whatever the caller asked
  // for.
  if (IsSandboxedProcess() && CurrentTargetState() < 2) open_as_self = FALSE;
  using NtOpenThreadTokenFunction = NTSTATUS(NTAPI*)(HANDLE, ACCESS_MASK, BOOLEAN, PHANDLE);
  return Unhooked<NtOpenThreadTokenFunction>(kOpenThreadTokenId)(thread, access, open_as_self, token);
}

NTSTATUS NTAPI TargetNtOpenThreadTokenEx(HANDLE thread, ACCESS_MASK access, BOOLEAN open_as_self, ULONG attributes,
                                         PHANDLE token) {
  if (IsSandboxedProcess() && CurrentTargetState() < 2) open_as_self = FALSE;
  using NtOpenThreadTokenExFunction = NTSTATUS(NTAPI*)(HANDLE, ACCESS_MASK, BOOLEAN, ULONG, PHANDLE);
  return Unhooked<NtOpenThreadTokenExFunction>(kOpenThreadTokenExId)(thread, access, open_as_self, attributes, token);
}

namespace {

// The thread's last error, kept in its environment block: child code reaches nothing of kernel32.
constexpr size_t kTebLastErrorOffset = 0x68;

DWORD& ThreadLastError() {
  // Writes and reads go straight to the environment block, at a fixed offset from NtCurrentTeb.
  return *reinterpret_cast<DWORD*>(reinterpret_cast<uint8_t*>(NtCurrentTeb()) + kTebLastErrorOffset);
}

}  // namespace

HANDLE WINAPI TargetCreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack_size, LPTHREAD_START_ROUTINE start,
                                 PVOID parameter, DWORD flags, LPDWORD thread_id) {
  using CreateThreadFunction = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, PVOID, DWORD,
                                               LPDWORD);
  // Without its connection to the session's server a child cannot start threads itself.
  const bool sandboxed = IsSandboxedProcess();
  // Connected or not sandboxed: the original runs first, and its failure is final only outside the
  // sandbox.
  if (!sandboxed || SandboxTarget::GetInstance()->csrss_connected()) {
    HANDLE thread =
        Unhooked<CreateThreadFunction>(kCreateThreadId)(attributes, stack_size, start, parameter, flags, thread_id);
    if (thread || !sandboxed) return thread;
  }
  // Saved so that a refused or failed broker attempt leaves the last error as it was before this
  // point.
  const DWORD saved_error = ThreadLastError();
  // Security attributes are not forwarded, so a call with them is refused. A start routine is
  // required, and the id output is probed before use.
  if (CurrentTargetState() >= 1 && !attributes && start && (!thread_id || IsWritable(thread_id, sizeof(DWORD))) &&
      MapSharedMemory()) {
    const uint64_t stack = stack_size, address = reinterpret_cast<uint64_t>(start),
                   argument = reinterpret_cast<uint64_t>(parameter);
    const uint32_t creation = flags;
    CallReturn answer{};
    if (CallBroker(IpcTag::kCreateThread,
                   {PointerArg(stack), PointerArg(address), PointerArg(argument), Uint32Arg(creation)},
                   &answer) == SBOX_ALL_OK) {
      // The broker's status becomes the last error; a nonzero status means failure. On zero, the
      // id comes from the first extended value (or 0 if there is none) and the handle is returned.
      ThreadLastError() = answer.status;
      if (answer.status) return nullptr;
      // The broker tells the new thread's id beside its handle.
      if (thread_id) *thread_id = answer.extended_count >= 1 ? static_cast<DWORD>(answer.extended[0]) : 0;
      return reinterpret_cast<HANDLE>(answer.handle);
    }
  }
  ThreadLastError() = saved_error;
  return nullptr;
}

// Under a disabled window system these answer without the system.
BOOL WINAPI TargetGdiDllInitialize(HANDLE, DWORD, LPVOID) { return TRUE; }
HGDIOBJ WINAPI TargetGetStockObject(int) { return nullptr; }
ATOM WINAPI TargetRegisterClassW(const WNDCLASSW*) { return 1; }

NTSTATUS NTAPI TargetNtCreateSection(PHANDLE section, ACCESS_MASK access, POBJECT_ATTRIBUTES object,
                                     PLARGE_INTEGER maximum_size, ULONG protection, ULONG allocation_attributes,
                                     HANDLE file) {
  auto unhooked = [&] {
    return Unhooked<NtCreateSectionFunction>(kCreateSectionId)(section, access, object, maximum_size, protection,
                                                               allocation_attributes, file);
  };
  // Only an image section with execute protection, map-execute access, no attributes or size, and
  // a file handle is considered. Anything else goes straight to the original.
  if (allocation_attributes != kSecImage || protection != PAGE_EXECUTE || !(access & SECTION_MAP_EXECUTE) || object ||
      maximum_size || !file || !IsSandboxedProcess() || !MapSharedMemory() || !IsWritable(section, sizeof(*section)))
    return unhooked();
  void* heap = PrivateHeap();
  if (!heap) return unhooked();
  // Two bytes beyond the queried size are allocated, and the query is given kObjectNameBufferSize.
  auto* buffer = static_cast<uint8_t*>(g_nt_entry_points.RtlAllocateHeap(heap, 0, kObjectNameBufferSize + 2));
  if (!buffer) return unhooked();
  ULONG returned = 0;
  bool ask = false;
  if (g_nt_entry_points.NtQueryObject(file, static_cast<OBJECT_INFORMATION_CLASS>(kObjectNameInformation), buffer,
                                      kObjectNameBufferSize, &returned) >= 0) {
    auto* name = reinterpret_cast<UNICODE_STRING*>(buffer);
    // When the text follows the 16-byte header, the check allows at most 259 characters, so the
    // terminator at index 259 stays inside the queried bytes.
    if (name->Buffer && name->Length / 2 < (kObjectNameBufferSize - sizeof(UNICODE_STRING)) / 2) {
      name->Buffer[name->Length / 2] = 0;
      const wchar_t* text = name->Buffer;
      ParamSet params;
      params.count = 1;
      params.entries[0] = {ArgType::kWString, &text};
      // The rules alone decide, with the file's name as the single parameter.
      ask = QueryTable(IpcTag::kNtCreateSection, params);
    }
  }
  g_nt_entry_points.RtlFreeHeap(heap, 0, buffer);
  if (!ask) return unhooked();
  const uint64_t handle = reinterpret_cast<uint64_t>(file);
  CallReturn answer{};
  // A null handle from the broker is treated as a failure as well, and the original call runs.
  if (CallBroker(IpcTag::kNtCreateSection, {PointerArg(handle)}, &answer) == SBOX_ALL_OK &&
      static_cast<NTSTATUS>(answer.status) >= 0 && answer.handle) {
    *section = reinterpret_cast<HANDLE>(answer.handle);
    return static_cast<NTSTATUS>(answer.status);
  }
  return unhooked();
}

}  // namespace sandbox
