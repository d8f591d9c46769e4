#include "sandbox/win/src/service_handlers.h"

#include <winternl.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/win/scoped_handle.h"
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

// The name as a counted string for the system; names come from a 1 KiB channel, far below the
// counted string's limit.
UNICODE_STRING CountedName(const std::wstring& name) {
  UNICODE_STRING counted;
  counted.Length = static_cast<USHORT>(name.size() * 2);
  counted.MaximumLength = counted.Length;
  counted.Buffer = const_cast<wchar_t*>(name.data());
  return counted;
}

// Opens or creates the file for the child, with the pipe quality of service for pipe names.
void CreateFileForChild(CallContext* context, const std::wstring& name, uint32_t attributes, uint32_t access,
                        uint32_t file_attributes, uint32_t share, uint32_t disposition, uint32_t options) {
  UNICODE_STRING counted = CountedName(name);
  SECURITY_QUALITY_OF_SERVICE quality = {12, SecurityAnonymous, SECURITY_DYNAMIC_TRACKING, TRUE};
  OBJECT_ATTRIBUTES object;
  InitializeObjectAttributes(&object, &counted, attributes, nullptr, nullptr);
  if (IsPipeName(name)) object.SecurityQualityOfService = &quality;
  IO_STATUS_BLOCK io = {};
  HANDLE file = nullptr;
  const NTSTATUS status =
      Nt().NtCreateFile(&file, access, &object, &io, nullptr, file_attributes, share, disposition, options, nullptr, 0);
  context->result->status = static_cast<uint32_t>(status);
  context->result->extended_count = 1;
  context->result->extended[0] = io.Information;
  if (status >= 0 && file && !GiveToChild(context, file)) Deny(context);
}

bool CreateFileCall(ServiceHandler* self, CallContext* context, std::span<CallParam> p) {
  const auto* handler = static_cast<FilesystemHandler*>(self);
  const std::wstring& name = p[0].text;
  const auto attributes = static_cast<uint32_t>(p[1].value), access = static_cast<uint32_t>(p[2].value),
             file_attributes = static_cast<uint32_t>(p[3].value), share = static_cast<uint32_t>(p[4].value),
             disposition = static_cast<uint32_t>(p[5].value), options = static_cast<uint32_t>(p[6].value);
  if ((options & kRefusedFileOptions) || HasEmbeddedNull(name) ||
      !FileRulesAllow(handler->table(), IpcTag::kNtCreateFile, name, access, disposition == kFileOpenDisposition)) {
    Deny(context);
    return true;
  }
  CreateFileForChild(context, name, attributes, access, file_attributes, share, disposition, options);
  return true;
}

bool OpenFileCall(ServiceHandler* self, CallContext* context, std::span<CallParam> p) {
  const auto* handler = static_cast<FilesystemHandler*>(self);
  const std::wstring& name = p[0].text;
  const auto attributes = static_cast<uint32_t>(p[1].value), access = static_cast<uint32_t>(p[2].value),
             share = static_cast<uint32_t>(p[3].value), options = static_cast<uint32_t>(p[4].value);
  if ((options & kRefusedFileOptions) || HasEmbeddedNull(name) ||
      !FileRulesAllow(handler->table(), IpcTag::kNtOpenFile, name, access, 1)) {
    Deny(context);
    return true;
  }
  CreateFileForChild(context, name, attributes, access, 0, share, kFileOpenDisposition, options);
  return true;
}

template <IpcTag kTag, uint32_t kInfoSize>
bool QueryAttributesCall(ServiceHandler* self, CallContext* context, std::span<CallParam> p) {
  const auto* handler = static_cast<FilesystemHandler*>(self);
  const std::wstring& name = p[0].text;
  if (p[2].size != kInfoSize) return false;
  if (HasEmbeddedNull(name) || !FileRulesAllow(handler->table(), kTag, name, 0, 1)) {
    Deny(context);
    return true;
  }
  UNICODE_STRING counted = CountedName(name);
  OBJECT_ATTRIBUTES object;
  InitializeObjectAttributes(&object, &counted, static_cast<ULONG>(p[1].value), nullptr, nullptr);
  // The system writes aligned structures; the call's bytes may sit anywhere in the copy.
  alignas(8) uint8_t information[kInfoSize] = {};
  const NTSTATUS status = kTag == IpcTag::kNtQueryAttributesFile
                              ? Nt().NtQueryAttributesFile(&object, information)
                              : Nt().NtQueryFullAttributesFile(&object, information);
  std::memcpy(p[2].buffer, information, kInfoSize);
  context->result->status = static_cast<uint32_t>(status);
  return true;
}

bool IsPseudoHandle(uint64_t value) { return static_cast<int64_t>(value) < 0; }

bool RenameCall(ServiceHandler* self, CallContext* context, std::span<CallParam> p) {
  const auto* handler = static_cast<FilesystemHandler*>(self);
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
  std::memcpy(new_name.data(), rename.buffer + 20, new_name.size() * 2);
  if (HasEmbeddedNull(new_name) || !FileRulesAllow(handler->table(), IpcTag::kNtSetInfoRename, new_name, 0, 1) ||
      IsPseudoHandle(file)) {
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
  // Aligned copies for the system; the answer goes back into the call's bytes.
  std::vector<uint64_t> information((rename.size + 7) / 8);
  std::memcpy(information.data(), rename.buffer, rename.size);
  IO_STATUS_BLOCK io = {};
  const NTSTATUS status = Nt().NtSetInformationFile(owned.get(), &io, information.data(), length,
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
  return true;
}

// The NT name of an open file, as the policy compares it.
bool FileObjectName(HANDLE file, std::wstring* name) {
  alignas(8) uint8_t buffer[1024 + sizeof(UNICODE_STRING)];
  ULONG returned = 0;
  const NTSTATUS status =
      Nt().NtQueryObject(file, static_cast<OBJECT_INFORMATION_CLASS>(1), buffer, sizeof(buffer), &returned);
  if (status < 0) return false;
  const auto* counted = reinterpret_cast<const UNICODE_STRING*>(buffer);
  if (!counted->Buffer) return false;
  name->assign(counted->Buffer, counted->Length / 2);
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
  std::wstring path;
  context->result->status = 0;
  if (!FileObjectName(owned.get(), &path)) return true;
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
  constexpr std::wstring_view kPrefix = L"\\??\\pipe\\";
  return name.size() >= kPrefix.size() && EqualsIgnoringCase(name.data(), kPrefix.data(), kPrefix.size());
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

FilesystemHandler::FilesystemHandler(const PolicyTable* table) : table_(table) {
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

SectionHandler::SectionHandler(const PolicyTable* table) : table_(table) {
  Register(IpcTag::kNtCreateSection, {ArgType::kVoidPtr}, &CreateSectionCall);
}

}  // namespace sandbox
