#include "sandbox/win/src/service_handlers.h"

#include <winternl.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/win/scoped_handle.h"
#include "sandbox/win/src/file_system_calls.h"
#include "sandbox/win/src/interception.h"
#include "sandbox/win/src/interceptors.h"
#include "sandbox/win/src/nt_entry_table.h"
#include "sandbox/win/src/policy_rules.h"

namespace sandbox {

namespace {

constexpr NTSTATUS kStatusAccessDenied = static_cast<NTSTATUS>(0xC0000022);
// The top byte of the options, or opening by file id.
constexpr uint32_t kRefusedFileOptions = 0xFF002000;
constexpr uint32_t kFileOpenDisposition = 1;  // FILE_OPEN
constexpr uint32_t kFileRenameInformationClass = 10;
constexpr uint32_t kBasicInformationSize = 40;
constexpr uint32_t kNetworkOpenInformationSize = 56;
constexpr uint32_t kIoStatusSize = 16;
constexpr DWORD kFileExecute = 0x20;
constexpr ACCESS_MASK kImageSectionAccess = 0xF;
constexpr ULONG kSecImage = 0x1000000;

const NtEntryTable& Nt() {
  FillNtEntryTable();
  return g_nt_entry_points;
}

bool HasEmbeddedNull(const std::wstring& text) { return text.find(L'\0') != std::wstring::npos; }

// A "." or ".." component: the rules match names as text, and a name that climbs out of the
// folder it starts with would match that folder's rule.
bool HasDotComponent(std::wstring_view name) {
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find(L'\\', start);
    if (end == std::wstring_view::npos) end = name.size();
    const std::wstring_view component = name.substr(start, end - start);
    if (component == L"." || component == L"..") return true;
    start = end + 1;
  }
  return false;
}

void Deny(CallContext* context) { context->result->status = static_cast<uint32_t>(kStatusAccessDenied); }

// Hands `handle` (the broker's, closed here in every case) to the child under the same access.
bool GiveToChild(CallContext* context, HANDLE handle) {
  HANDLE in_child = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, context->child_process, &in_child, 0, FALSE,
                         DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS)) {
    PLOG(ERROR) << "DuplicateHandle";
    return false;
  }
  context->result->handle = reinterpret_cast<uint64_t>(in_child);
  return true;
}

bool AskBroker(const PolicyTable* table, IpcTag tag, const ParamSet& params) {
  const EvalOutcome outcome = EvaluateTable(table->bytes(), tag, params);
  return outcome.result == POLICY_MATCH && outcome.action == ASK_BROKER;
}

bool FileRulesAllow(const PolicyTable* table, IpcTag tag, const std::wstring& name, uint32_t access,
                    uint32_t open_only) {
  const wchar_t* text = name.c_str();
  ParamSet params;
  params.count = 3;
  params.entries[kFileName] = {ArgType::kWString, &text};
  params.entries[kFileAccess] = {ArgType::kUint32, &access};
  params.entries[kFileOpenOnly] = {ArgType::kUint32, &open_only};
  return AskBroker(table, tag, params);
}

// What the broker passes to the system for every object it opens for a child: only the
// case-insensitivity of the child's attributes (an inheritable handle would leak into every
// process the broker starts before the duplicate is made), and the anonymous level for whoever
// serves a pipe, whatever the name's spelling, so that no server can act as the broker.
class ChildObject {
 public:
  ChildObject(const std::wstring& name, uint32_t child_attributes, HANDLE root) {
    // Names come from a 1 KiB channel or from the system, far below the counted string's limit.
    name_.Length = static_cast<USHORT>(name.size() * 2);
    name_.MaximumLength = name_.Length;
    name_.Buffer = const_cast<wchar_t*>(name.data());
    InitializeObjectAttributes(&object_, &name_, child_attributes & OBJ_CASE_INSENSITIVE, root, nullptr);
    object_.SecurityQualityOfService = &quality_;
  }
  ChildObject(const ChildObject&) = delete;
  ChildObject& operator=(const ChildObject&) = delete;
  OBJECT_ATTRIBUTES* get() { return &object_; }

 private:
  UNICODE_STRING name_;
  SECURITY_QUALITY_OF_SERVICE quality_ = {sizeof(SECURITY_QUALITY_OF_SERVICE), SecurityAnonymous,
                                          SECURITY_DYNAMIC_TRACKING, TRUE};
  OBJECT_ATTRIBUTES object_;
};

constexpr ULONG kFileSupersede = 0, kFileOverwrite = 4, kFileOverwriteIf = 5;
constexpr ULONG kFileDirectoryFile = 0x1, kFileSynchronousIoNonalert = 0x20, kFileCompleteIfOplocked = 0x100,
                kFileDeleteOnClose = 0x1000, kFileOpenReparsePoint = 0x200000;
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ULONG_PTR kFileCreated = 2;
constexpr NTSTATUS kStatusInvalidParameter = static_cast<NTSTATUS>(0xC000000D);
constexpr auto kFileBasicInformation = static_cast<FILE_INFORMATION_CLASS>(4);
constexpr auto kFileDispositionInformation = static_cast<FILE_INFORMATION_CLASS>(13);
constexpr auto kFileNetworkOpenInformation = static_cast<FILE_INFORMATION_CLASS>(34);

// Whether `file` is a plain file, directory or pipe: not a reparse point, whose target a child
// could have chosen.
bool IsPlainObject(FileSystemCalls* calls, HANDLE file) {
  uint32_t attributes = 0;
  if (calls->Attributes(file, &attributes)) return !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
  // A pipe's file system keeps no attributes, and no reparse points either.
  return calls->FileType(file) == FILE_TYPE_PIPE;
}

// What the rule is asked about a name, and asked again about the final name of what was opened.
struct RuleQuestion {
  const PolicyTable* table;
  IpcTag tag;
  uint32_t access;
  uint32_t open_only;
  bool Allows(const std::wstring& name) const { return FileRulesAllow(table, tag, name, access, open_only); }
};

// The name the system reports for the object behind `file`, when that object is plain.
bool PlainFinalName(FileSystemCalls* calls, HANDLE file, std::wstring* name) {
  return IsPlainObject(calls, file) && calls->FinalName(file, name);
}

// Whether the object behind `file` is one the rule allows, by the name the system reports for it.
bool FinalNameAllowed(FileSystemCalls* calls, HANDLE file, const RuleQuestion& rule) {
  std::wstring final_name;
  return PlainFinalName(calls, file, &final_name) && rule.Allows(final_name);
}

// Marks `file` to be deleted when its last handle closes.
NTSTATUS MarkForDeletion(FileSystemCalls* calls, HANDLE file) {
  uint8_t remove = 1;
  IO_STATUS_BLOCK ignored = {};
  return calls->SetInformation(file, &ignored, &remove, sizeof(remove), kFileDispositionInformation);
}

// The folder part and the last component of `name`; false when there is no folder part.
bool SplitName(const std::wstring& name, std::wstring* folder, std::wstring* leaf) {
  const size_t last = name.rfind(L'\\');
  if (last == std::wstring::npos || last == 0 || last + 1 == name.size()) return false;
  folder->assign(name, 0, last);
  // A drive's root is the folder "C:\", not the volume "C:".
  if (folder->back() == L':') folder->push_back(L'\\');
  leaf->assign(name, last + 1);
  return true;
}

// Opens the folder `folder` without following a reparse point at its end, and checks that the
// object `leaf` would be inside it is one the rule allows: a link on the way cannot carry a
// create, an overwrite or a rename out of the policy, since the object is then reached from
// this handle and not by its name again.
NTSTATUS OpenCheckedFolder(FileSystemCalls* calls, const std::wstring& folder, const std::wstring& leaf,
                           uint32_t child_attributes, const RuleQuestion& rule, base::win::ScopedHandle* out) {
  ChildObject object(folder, child_attributes, nullptr);
  IO_STATUS_BLOCK io = {};
  HANDLE handle = nullptr;
  const NTSTATUS status =
      calls->CreateFile(&handle, SYNCHRONIZE | FILE_READ_ATTRIBUTES, object.get(), &io, 0, kShareAll, FILE_OPEN,
                        kFileDirectoryFile | kFileSynchronousIoNonalert | kFileOpenReparsePoint |
                            kFileCompleteIfOplocked);
  if (status < 0) return status;
  base::win::ScopedHandle owned(handle);
  std::wstring final_folder;
  if (!PlainFinalName(calls, owned.get(), &final_folder)) return kStatusAccessDenied;
  if (final_folder.back() != L'\\') final_folder.push_back(L'\\');
  if (!rule.Allows(final_folder + leaf)) return kStatusAccessDenied;
  *out = std::move(owned);
  return 0;
}

struct FileOpen {
  ACCESS_MASK access = 0;
  ULONG file_attributes = 0;
  ULONG share = 0;
  ULONG disposition = FILE_OPEN;
  ULONG options = 0;
};

// Opens `name` for the child as `open` asks, when the rule allows both the name that was sent
// and what was actually reached. A refusal is the broker's access-denied status.
NTSTATUS OpenForChild(FileSystemCalls* calls, const std::wstring& sent_name, uint32_t child_attributes, FileOpen open,
                      const RuleQuestion& rule, base::win::ScopedHandle* out, ULONG_PTR* information) {
  *information = 0;
  // A name relative to a folder reaches the broker in the device form its handle gives on
  // Windows; the rules are written for drives.
  const std::wstring name = RuleFormOfDeviceName(calls, sent_name);
  if (HasEmbeddedNull(name) || HasDotComponent(name) || !rule.Allows(name)) return kStatusAccessDenied;
  // Deleting is asked for once the object is known to be the allowed one: a delete-on-close
  // open that turned out to be refused would otherwise delete on the broker's own close.
  const bool delete_on_close = open.options & kFileDeleteOnClose;
  if (delete_on_close && !(open.access & DELETE)) return kStatusInvalidParameter;
  open.options = (open.options & ~kFileDeleteOnClose) | kFileOpenReparsePoint | kFileCompleteIfOplocked;

  // An open that may create or change the object is made from its checked folder, so that it
  // cannot act where a link on the way leads. An open of what exists has no effect before it
  // returns, and what it reached is checked below. Pipes live on a device with no folders and no
  // links; what was reached is still checked.
  base::win::ScopedHandle folder;
  std::wstring folder_name, leaf;
  const bool may_change = open.disposition != FILE_OPEN;
  const bool relative = may_change && !IsPipeName(name) && SplitName(name, &folder_name, &leaf);
  if (relative) {
    if (const NTSTATUS status = OpenCheckedFolder(calls, folder_name, leaf, child_attributes, rule, &folder);
        status < 0)
      return status;
  }
  const std::wstring& opened_name = relative ? leaf : name;

  if (open.disposition == kFileSupersede || open.disposition == kFileOverwrite ||
      open.disposition == kFileOverwriteIf) {
    // An overwrite acts before the open returns: what it would overwrite is checked first.
    ChildObject existing_object(opened_name, child_attributes, folder.get());
    IO_STATUS_BLOCK io = {};
    HANDLE existing = nullptr;
    if (calls->CreateFile(&existing, SYNCHRONIZE | FILE_READ_ATTRIBUTES, existing_object.get(), &io, 0, kShareAll,
                          FILE_OPEN, kFileOpenReparsePoint | kFileCompleteIfOplocked) >= 0 &&
        existing) {
      base::win::ScopedHandle owned(existing);
      if (!FinalNameAllowed(calls, owned.get(), rule)) return kStatusAccessDenied;
    }
  }

  ChildObject object(opened_name, child_attributes, folder.get());
  IO_STATUS_BLOCK io = {};
  HANDLE handle = nullptr;
  const NTSTATUS status = calls->CreateFile(&handle, open.access, object.get(), &io, open.file_attributes, open.share,
                                            open.disposition, open.options);
  *information = io.Information;
  if (status < 0 || !handle) return status;
  base::win::ScopedHandle file(handle);
  if (!FinalNameAllowed(calls, file.get(), rule)) {
    // Only a race with the child gets here; what the broker made outside the policy goes.
    if (io.Information == kFileCreated) MarkForDeletion(calls, file.get());
    *information = 0;
    return kStatusAccessDenied;
  }
  if (delete_on_close) {
    if (const NTSTATUS marked = MarkForDeletion(calls, file.get()); marked < 0) return marked;
  }
  *out = std::move(file);
  return status;
}

// Answers a create or open: the status, the I/O information and the handle in the child.
void AnswerOpen(CallContext* context, NTSTATUS status, ULONG_PTR information, base::win::ScopedHandle file) {
  context->result->status = static_cast<uint32_t>(status);
  context->result->extended_count = 1;
  context->result->extended[0] = information;
  if (status >= 0 && file.is_valid() && !GiveToChild(context, file.Take())) Deny(context);
}

bool CreateFileCall(ServiceHandler* self, CallContext* context, std::span<CallParam> p) {
  const auto* handler = static_cast<FilesystemHandler*>(self);
  const std::wstring& name = p[0].text;
  const auto attributes = static_cast<uint32_t>(p[1].value);
  FileOpen open;
  open.access = static_cast<uint32_t>(p[2].value);
  open.file_attributes = static_cast<uint32_t>(p[3].value);
  open.share = static_cast<uint32_t>(p[4].value);
  open.disposition = static_cast<uint32_t>(p[5].value);
  open.options = static_cast<uint32_t>(p[6].value);
  if (open.options & kRefusedFileOptions) {
    Deny(context);
    return true;
  }
  const RuleQuestion rule{handler->table(), IpcTag::kNtCreateFile, open.access,
                          open.disposition == kFileOpenDisposition ? 1u : 0u};
  base::win::ScopedHandle file;
  ULONG_PTR information = 0;
  const NTSTATUS status = OpenForChild(handler->calls(), name, attributes, open, rule, &file, &information);
  AnswerOpen(context, status, information, std::move(file));
  return true;
}

bool OpenFileCall(ServiceHandler* self, CallContext* context, std::span<CallParam> p) {
  const auto* handler = static_cast<FilesystemHandler*>(self);
  const std::wstring& name = p[0].text;
  const auto attributes = static_cast<uint32_t>(p[1].value);
  FileOpen open;
  open.access = static_cast<uint32_t>(p[2].value);
  open.share = static_cast<uint32_t>(p[3].value);
  open.options = static_cast<uint32_t>(p[4].value);
  if (open.options & kRefusedFileOptions) {
    Deny(context);
    return true;
  }
  const RuleQuestion rule{handler->table(), IpcTag::kNtOpenFile, open.access, 1};
  base::win::ScopedHandle file;
  ULONG_PTR information = 0;
  const NTSTATUS status = OpenForChild(handler->calls(), name, attributes, open, rule, &file, &information);
  AnswerOpen(context, status, information, std::move(file));
  return true;
}

// The attributes are read from a handle the broker opened and checked itself: a query by name
// would follow whatever link the name leads through.
template <IpcTag kTag, uint32_t kInfoSize>
bool QueryAttributesCall(ServiceHandler* self, CallContext* context, std::span<CallParam> p) {
  const auto* handler = static_cast<FilesystemHandler*>(self);
  const std::wstring& name = p[0].text;
  if (p[2].size != kInfoSize) return false;
  FileOpen open;
  open.access = SYNCHRONIZE | FILE_READ_ATTRIBUTES;
  open.share = kShareAll;
  open.options = kFileSynchronousIoNonalert;
  const RuleQuestion rule{handler->table(), kTag, 0, 1};
  base::win::ScopedHandle file;
  ULONG_PTR information = 0;
  NTSTATUS status = OpenForChild(handler->calls(), name, static_cast<uint32_t>(p[1].value), open, rule, &file,
                                 &information);
  if (status >= 0) {
    // The system writes aligned structures; the call's bytes may sit anywhere in the copy.
    alignas(8) uint8_t buffer[kInfoSize] = {};
    IO_STATUS_BLOCK io = {};
    status = handler->calls()->QueryInformation(
        file.get(), &io, buffer, kInfoSize,
        kTag == IpcTag::kNtQueryAttributesFile ? kFileBasicInformation : kFileNetworkOpenInformation);
    if (status >= 0) std::memcpy(p[2].buffer, buffer, kInfoSize);
  }
  context->result->status = static_cast<uint32_t>(status);
  return true;
}

bool IsPseudoHandle(uint64_t value) { return static_cast<int64_t>(value) < 0; }

// The rename information's fixed part: flags, root directory, name length.
constexpr size_t kRenameHeaderSize = 20;

bool RenameCall(ServiceHandler* self, CallContext* context, std::span<CallParam> p) {
  const auto* handler = static_cast<FilesystemHandler*>(self);
  FileSystemCalls* calls = handler->calls();
  const uint64_t file = p[0].value;
  const CallParam& io_status = p[1];
  const CallParam& rename = p[2];
  const auto length = static_cast<uint32_t>(p[3].value);
  const auto information_class = static_cast<uint32_t>(p[4].value);
  if (io_status.size != kIoStatusSize || length != rename.size ||
      !IsValidRenameInformation(rename.buffer, rename.size, information_class))
    return false;
  uint32_t name_bytes;
  std::memcpy(&name_bytes, rename.buffer + 16, sizeof(name_bytes));
  std::wstring new_name(name_bytes / 2, L'\0');
  std::memcpy(new_name.data(), rename.buffer + kRenameHeaderSize, new_name.size() * 2);
  const RuleQuestion rule{handler->table(), IpcTag::kNtSetInfoRename, 0, 1};
  std::wstring folder_name, leaf;
  if (HasEmbeddedNull(new_name) || HasDotComponent(new_name) || !rule.Allows(new_name) || IsPseudoHandle(file) ||
      !SplitName(new_name, &folder_name, &leaf)) {
    Deny(context);
    return true;
  }
  HANDLE duplicate = nullptr;
  if (!::DuplicateHandle(context->child_process, reinterpret_cast<HANDLE>(file), ::GetCurrentProcess(), &duplicate,
                         0, FALSE, DUPLICATE_SAME_ACCESS)) {
    Deny(context);
    return true;
  }
  base::win::ScopedHandle owned(duplicate);
  // The file that moves must itself be one the rule allows: a handle the child got for reading
  // elsewhere cannot carry that file into a folder it may write. Only a file on disk is asked its
  // name: a pipe's name query waits as long as the child keeps I/O pending on it.
  if (calls->FileType(owned.get()) != FILE_TYPE_DISK || !FinalNameAllowed(calls, owned.get(), rule)) {
    Deny(context);
    return true;
  }
  base::win::ScopedHandle folder;
  if (const NTSTATUS status = OpenCheckedFolder(calls, folder_name, leaf, OBJ_CASE_INSENSITIVE, rule, &folder);
      status < 0) {
    context->result->status = static_cast<uint32_t>(status);
    return true;
  }
  // The new name is the last component under the folder just checked, so the system never
  // resolves the folder's path again.
  std::vector<uint64_t> information((kRenameHeaderSize + leaf.size() * 2 + 7) / 8 + 1);
  auto* bytes = reinterpret_cast<uint8_t*>(information.data());
  std::memcpy(bytes, rename.buffer, 8);  // the flags as the child gave them
  const HANDLE root = folder.get();
  std::memcpy(bytes + 8, &root, sizeof(root));
  const auto leaf_bytes = static_cast<uint32_t>(leaf.size() * 2);
  std::memcpy(bytes + 16, &leaf_bytes, sizeof(leaf_bytes));
  std::memcpy(bytes + kRenameHeaderSize, leaf.data(), leaf_bytes);
  IO_STATUS_BLOCK io = {};
  const NTSTATUS status = calls->SetInformation(owned.get(), &io, information.data(),
                                                static_cast<ULONG>(kRenameHeaderSize + leaf_bytes),
                                                static_cast<FILE_INFORMATION_CLASS>(information_class));
  std::memcpy(io_status.buffer, &io, kIoStatusSize);
  context->result->status = static_cast<uint32_t>(status);
  return true;
}

bool OpenThreadCall(ServiceHandler*, CallContext* context, std::span<CallParam> p) {
  const auto access = static_cast<ACCESS_MASK>(p[0].value);
  const auto thread_id = static_cast<DWORD>(p[1].value);
  OBJECT_ATTRIBUTES object;
  InitializeObjectAttributes(&object, nullptr, 0, nullptr, nullptr);
  CLIENT_ID client = {reinterpret_cast<HANDLE>(static_cast<uintptr_t>(context->child_process_id)),
                      reinterpret_cast<HANDLE>(static_cast<uintptr_t>(thread_id))};
  HANDLE thread = nullptr;
  const NTSTATUS status = Nt().NtOpenThread(&thread, access, &object, &client);
  context->result->status = static_cast<uint32_t>(status);
  if (status < 0 || !thread) return true;
  // Not every system holds the thread to the process named beside it: only the child's own
  // threads are handed out.
  if (::GetProcessIdOfThread(thread) != context->child_process_id) {
    base::win::CloseHandleChecked(thread);
    Deny(context);
    return true;
  }
  if (!GiveToChild(context, thread)) Deny(context);
  return true;
}

bool OpenProcessTokenCall(ServiceHandler*, CallContext* context, std::span<CallParam> p) {
  if (p[0].value != static_cast<uint64_t>(-1)) {
    Deny(context);
    return true;
  }
  HANDLE token = nullptr;
  const NTSTATUS status = Nt().NtOpenProcessTokenEx(context->child_process, static_cast<ACCESS_MASK>(p[1].value),
                                                    static_cast<ULONG>(p[2].value), &token);
  context->result->status = static_cast<uint32_t>(status);
  if (status >= 0 && token && !GiveToChild(context, token)) Deny(context);
  return true;
}

bool CreateThreadCall(ServiceHandler* self, CallContext* context, std::span<CallParam> p) {
  const auto* handler = static_cast<ProcessThreadHandler*>(self);
  if (!p[1].value) return false;
  DWORD thread_id = 0;
  HANDLE thread = ::CreateRemoteThread(context->child_process, nullptr, static_cast<SIZE_T>(p[0].value),
                                       reinterpret_cast<LPTHREAD_START_ROUTINE>(p[1].value),
                                       reinterpret_cast<void*>(p[2].value), static_cast<DWORD>(p[3].value), &thread_id);
  if (!thread) {
    const DWORD error = ::GetLastError();
    context->result->status = error;
    if (handler->reporter()) handler->reporter()->ReportRemoteThreadFailure(error);
    return true;
  }
  if (!GiveToChild(context, thread)) {
    const DWORD error = ::GetLastError();
    context->result->status = ERROR_ACCESS_DENIED;
    if (handler->reporter()) handler->reporter()->ReportThreadHandleFailure(error);
    return true;
  }
  context->result->status = 0;
  context->result->extended_count = 1;
  context->result->extended[0] = thread_id;
  return true;
}

bool CreateSectionCall(ServiceHandler* self, CallContext* context, std::span<CallParam> p) {
  const auto* handler = static_cast<SectionHandler*>(self);
  const uint64_t file = p[0].value;
  if (!file || IsPseudoHandle(file)) return false;
  HANDLE duplicate = nullptr;
  if (!::DuplicateHandle(context->child_process, reinterpret_cast<HANDLE>(file), ::GetCurrentProcess(), &duplicate,
                         kFileExecute, FALSE, 0))
    return false;
  base::win::ScopedHandle owned(duplicate);
  context->result->status = 0;
  // The child's handle may be anything, a synchronous pipe with I/O pending on it included, whose
  // name query would wait as long as the child likes: only a file on disk is asked its name.
  std::wstring path;
  // The system's own form of the name is what PermitImageLoad records.
  if (handler->calls()->FileType(owned.get()) != FILE_TYPE_DISK || !handler->calls()->ObjectName(owned.get(), &path))
    return true;
  const wchar_t* text = path.c_str();
  ParamSet params;
  params.count = 1;
  params.entries[0] = {ArgType::kWString, &text};
  if (!AskBroker(handler->table(), IpcTag::kNtCreateSection, params)) return true;
  HANDLE section = nullptr;
  const NTSTATUS status =
      Nt().NtCreateSection(&section, kImageSectionAccess, nullptr, nullptr, PAGE_EXECUTE, kSecImage, owned.get());
  context->result->status = static_cast<uint32_t>(status);
  if (status >= 0 && section && !GiveToChild(context, section)) Deny(context);
  return true;
}

}  // namespace

bool IsPipeName(std::wstring_view name) {
  if (StartsWithIgnoringCase(name, L"\\??\\pipe\\") || StartsWithIgnoringCase(name, L"\\Device\\NamedPipe\\"))
    return true;
  // \??\UNC\host\pipe\name: a pipe served by another machine.
  constexpr std::wstring_view kShare = L"\\??\\UNC\\";
  if (!StartsWithIgnoringCase(name, kShare)) return false;
  const size_t host_end = name.find(L'\\', kShare.size());
  return host_end != std::wstring_view::npos && host_end > kShare.size() &&
         StartsWithIgnoringCase(name.substr(host_end), L"\\pipe\\");
}

bool IsValidRenameInformation(const uint8_t* buffer, uint32_t size, uint32_t information_class) {
  if (information_class != kFileRenameInformationClass || !buffer || size <= 23) return false;
  uint64_t root;
  uint32_t length;
  std::memcpy(&root, buffer + 8, sizeof(root));
  std::memcpy(&length, buffer + 16, sizeof(length));
  if (root != 0 || length < 8 || length > 0xFFFF || size - 20 < length) return false;
  static constexpr wchar_t kPrefix[] = L"\\??\\";
  return std::memcmp(buffer + 20, kPrefix, 8) == 0;
}

bool FilesystemHandler::RegisterHooks(HookPlan* plan, IpcTag tag) {
  const auto hook = [](auto function) { return reinterpret_cast<const void*>(function); };
  switch (tag) {
    case IpcTag::kNtCreateFile:
      return plan->Add(L"ntdll.dll", "NtCreateFile", HookKind::kSyscallStub, hook(&TargetNtCreateFile), kCreateFileId);
    case IpcTag::kNtOpenFile:
      return plan->Add(L"ntdll.dll", "NtOpenFile", HookKind::kSyscallStub, hook(&TargetNtOpenFile), kOpenFileId);
    case IpcTag::kNtQueryAttributesFile:
      return plan->Add(L"ntdll.dll", "NtQueryAttributesFile", HookKind::kSyscallStub,
                       hook(&TargetNtQueryAttributesFile), kQueryAttributesFileId);
    case IpcTag::kNtQueryFullAttributesFile:
      return plan->Add(L"ntdll.dll", "NtQueryFullAttributesFile", HookKind::kSyscallStub,
                       hook(&TargetNtQueryFullAttributesFile), kQueryFullAttributesFileId);
    case IpcTag::kNtSetInfoRename:
      return plan->Add(L"ntdll.dll", "NtSetInformationFile", HookKind::kSyscallStub, hook(&TargetNtSetInformationFile),
                       kSetInformationFileId);
    default:
      return false;
  }
}

bool ProcessThreadHandler::RegisterHooks(HookPlan*, IpcTag tag) {
  CHECK(tag != IpcTag::kNtOpenThread && tag != IpcTag::kNtOpenProcessTokenEx && tag != IpcTag::kCreateThread);
  return false;
}

bool SectionHandler::RegisterHooks(HookPlan* plan, IpcTag tag) {
  return tag == IpcTag::kNtCreateSection &&
         plan->Add(L"ntdll.dll", "NtCreateSection", HookKind::kSyscallStub,
                   reinterpret_cast<const void*>(&TargetNtCreateSection), kCreateSectionId);
}

bool WindowSystemHandler::RegisterHooks(HookPlan* plan, IpcTag tag) {
  constexpr uint64_t kWindowSystemDisabled = 0x800;
  if (!(startup_mitigations_ & kWindowSystemDisabled)) return false;
  switch (tag) {
    case IpcTag::kGdiDllInitialize:
      return plan->Add(L"gdi32.dll", "GdiDllInitialize", HookKind::kExport,
                       reinterpret_cast<const void*>(&TargetGdiDllInitialize), kGdiDllInitializeId);
    case IpcTag::kGetStockObject:
      return plan->Add(L"gdi32.dll", "GetStockObject", HookKind::kExport,
                       reinterpret_cast<const void*>(&TargetGetStockObject), kGetStockObjectId);
    case IpcTag::kRegisterClassW:
      return plan->Add(L"user32.dll", "RegisterClassW", HookKind::kExport,
                       reinterpret_cast<const void*>(&TargetRegisterClassW), kRegisterClassWId);
    default:
      return false;
  }
}

FilesystemHandler::FilesystemHandler(const PolicyTable* table, FileSystemCalls* calls)
    : table_(table), calls_(calls ? calls : SystemFileSystemCalls()) {
  using A = ArgType;
  Register(IpcTag::kNtCreateFile, {A::kWString, A::kUint32, A::kUint32, A::kUint32, A::kUint32, A::kUint32, A::kUint32},
           &CreateFileCall);
  Register(IpcTag::kNtOpenFile, {A::kWString, A::kUint32, A::kUint32, A::kUint32, A::kUint32}, &OpenFileCall);
  Register(IpcTag::kNtQueryAttributesFile, {A::kWString, A::kUint32, A::kInOutPtr},
           &QueryAttributesCall<IpcTag::kNtQueryAttributesFile, kBasicInformationSize>);
  Register(IpcTag::kNtQueryFullAttributesFile, {A::kWString, A::kUint32, A::kInOutPtr},
           &QueryAttributesCall<IpcTag::kNtQueryFullAttributesFile, kNetworkOpenInformationSize>);
  Register(IpcTag::kNtSetInfoRename, {A::kVoidPtr, A::kInOutPtr, A::kInOutPtr, A::kUint32, A::kUint32}, &RenameCall);
}

ProcessThreadHandler::ProcessThreadHandler(ThreadFailureReporter* reporter) : reporter_(reporter) {
  using A = ArgType;
  Register(IpcTag::kNtOpenThread, {A::kUint32, A::kUint32}, &OpenThreadCall);
  Register(IpcTag::kNtOpenProcessTokenEx, {A::kVoidPtr, A::kUint32, A::kUint32}, &OpenProcessTokenCall);
  Register(IpcTag::kCreateThread, {A::kVoidPtr, A::kVoidPtr, A::kVoidPtr, A::kUint32}, &CreateThreadCall);
}

SectionHandler::SectionHandler(const PolicyTable* table, FileSystemCalls* calls)
    : table_(table), calls_(calls ? calls : SystemFileSystemCalls()) {
  Register(IpcTag::kNtCreateSection, {ArgType::kVoidPtr}, &CreateSectionCall);
}

}  // namespace sandbox
