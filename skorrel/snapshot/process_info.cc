/*
 * Reads facts about another process from outside it. Initialize gets the bitness from
 * IsWow64Process and the system's processor architecture, the ids and PEB address from
 * NtQueryInformationProcess, the command line and modules from the PEB through ReadProcessMemory,
 * and the memory map from VirtualQueryEx. Initialize must succeed before any accessor is called,
 * and each accessor CHECKs that it has. Handles builds its list on the first call. It walks the
 * system-wide handle table, keeps the target's entries, duplicates each handle into this process
 * and asks NtQueryObject for its counts and type name.
 */
#include "skorrel/snapshot/process_info.h"

#include <cstring>
#include <span>

#include "absl/strings/str_format.h"
#include "base/logging.h"
#include "base/win/scoped_handle.h"
#include "skorrel/snapshot/system_functions.h"

namespace skorrel {
namespace {

using internal::GetSystemFunctions;
using internal::NtStatus;
using internal::NtSuccess;

// The memcpy in VirtualQueryExQuery::Query copies the system record into the internal one byte for
// byte, so the two types must be the same size.
static_assert(sizeof(MEMORY_BASIC_INFORMATION64) == sizeof(internal::MemoryBasicInformation64));

constexpr ULONG kProcessBasicInformation = 0;
constexpr ULONG kProcessWow64Information = 26;
constexpr ULONG kSystemExtendedHandleInformation = 0x40;
constexpr ULONG kObjectBasicInformation = 0;
constexpr ULONG kObjectTypeInformation = 2;
// The handle table buffer starts at 2 MiB and doubles up to 32 MiB (2, 4, 8, 16, 32), which allows
// at most five queries.
constexpr size_t kHandleBufferFirstSize = 2 << 20;
constexpr size_t kHandleBufferMaxSize = 32 << 20;

// The address goes through uintptr_t so the integer is the pointer's own width before the cast.
void* ToPointer(WinVMAddress address) { return reinterpret_cast<void*>(static_cast<uintptr_t>(address)); }


class VirtualQueryExQuery final : public internal::MemoryQuery {
 public:
  explicit VirtualQueryExQuery(HANDLE process) : process_(process) {}
  // Returns 0 with `info` filled, or a nonzero Win32 error code, which ReadMemoryMap receives as
  // the query's result.
  uint32_t Query(WinVMAddress address, internal::MemoryBasicInformation64* info) const override {
    MEMORY_BASIC_INFORMATION64 system_info = {};
    // A 64-bit handler gets the 64-bit record whatever the target's bitness.
    if (::VirtualQueryEx(process_, ToPointer(address), reinterpret_cast<MEMORY_BASIC_INFORMATION*>(&system_info),
                         sizeof(system_info)) != sizeof(system_info)) {
      const DWORD error = ::GetLastError();
      // GetLastError can be 0 even after a short answer; ERROR_GEN_FAILURE keeps the result
      // nonzero so it still reads as a failure.
      return error != 0 ? error : ERROR_GEN_FAILURE;
    }
    std::memcpy(info, &system_info, sizeof(*info));
    return 0;
  }

 private:
  HANDLE process_;
};

// False when IsWow64Process is not available or fails, so the target is then treated as native to
// the system.
bool TargetIsWow64(HANDLE process) {
  const auto is_wow64_process = GetSystemFunctions().IsWow64Process;
  if (!is_wow64_process) return false;
  BOOL wow64 = FALSE;
  if (!is_wow64_process(process, &wow64)) {
    PLOG(ERROR) << "IsWow64Process";
    return false;
  }
  return wow64 != FALSE;
}

std::string StatusText(NtStatus status) { return absl::StrFormat("NTSTATUS 0x%08x", static_cast<uint32_t>(status)); }

// Fills the counts and the type name of `handle` from the duplicate. A query that fails leaves its
// fields at their defaults.
void FillObjectInformation(HANDLE duplicate, ProcessInfo::Handle* handle) {
  const auto nt_query_object = GetSystemFunctions().NtQueryObject;
  if (!nt_query_object) return;
  internal::PublicObjectBasicInformation basic = {};
  NtStatus status = nt_query_object(duplicate, kObjectBasicInformation, &basic, sizeof(basic), nullptr);
  if (NtSuccess(status)) {
    // Our duplicate holds one handle and, with it, references of our own. A count already below
    // what we hold means the system reports none; keep 0 rather than wrapping around.
    handle->handle_count = basic.HandleCount >= 1 ? basic.HandleCount - 1 : 0;
    handle->pointer_count = basic.PointerCount >= 2 ? basic.PointerCount - 2 : 0;
  } else {
    LOG(ERROR) << "NtQueryObject ObjectBasicInformation: " << StatusText(status);
  }

  // The buffer is made of uint64_t so the type record is 8-byte aligned. It starts at the fixed
  // record's size.
  std::vector<uint64_t> type(sizeof(internal::PublicObjectTypeInformation) / sizeof(uint64_t));
  ULONG needed = 0;
  status = nt_query_object(duplicate, kObjectTypeInformation, type.data(), type.size() * sizeof(uint64_t), &needed);
  // The query is retried once at the size the system asked for, rounded up to whole words. For
  // example, a need of 100 bytes becomes 13 words, or 104 bytes.
  if (status == internal::kStatusInfoLengthMismatch && needed > type.size() * sizeof(uint64_t)) {
    type.assign((needed + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
    status = nt_query_object(duplicate, kObjectTypeInformation, type.data(), type.size() * sizeof(uint64_t), &needed);
  }
  if (!NtSuccess(status)) {
    LOG(ERROR) << "NtQueryObject ObjectTypeInformation: " << StatusText(status);
    return;
  }
  // The type name's characters are reached through a pointer the system wrote into this same
  // buffer, so the buffer's address travels with its bytes.
  handle->type_name = internal::ObjectTypeName(
      std::span(reinterpret_cast<const uint8_t*>(type.data()), type.size() * sizeof(uint64_t)),
      reinterpret_cast<uintptr_t>(type.data()));
}

}  // namespace

bool ProcessInfo::Initialize(HANDLE process) {
  CHECK(!initialized_);
  process_ = process;

  // A WOW64 target is always 32-bit. Any other target runs at the system's native width, which
  // counts as 64-bit only on AMD64.
  is_wow64_ = TargetIsWow64(process);
  if (is_wow64_) {
    is_64_bit_ = false;
  } else {
    SYSTEM_INFO system_info;
    ::GetSystemInfo(&system_info);
    is_64_bit_ = system_info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64;
  }

  const auto query_process = GetSystemFunctions().NtQueryInformationProcess;
  CHECK(query_process);
  internal::ProcessBasicInformation basic = {};
  ULONG length = 0;
  // The answer is accepted only when its length equals the record exactly.
  NtStatus status = query_process(process, kProcessBasicInformation, &basic, sizeof(basic), &length);
  bool basic_ok = false;
  if (!NtSuccess(status)) {
    LOG(ERROR) << "NtQueryInformationProcess: " << StatusText(status);
  } else if (length != sizeof(basic)) {
    LOG(ERROR) << "NtQueryInformationProcess incorrect size";
  } else {
    basic_ok = true;
    process_id_ = static_cast<uint32_t>(basic.UniqueProcessId);
    inherited_from_process_id_ = static_cast<uint32_t>(basic.InheritedFromUniqueProcessId);
    if (is_wow64_) {
      uint64_t peb32 = 0;
      // For a WOW64 target, the 32-bit PEB's address comes from ProcessWow64Information. A value
      // above 0xFFFFFFFF cannot be a 32-bit address and is rejected.
      status = query_process(process, kProcessWow64Information, &peb32, sizeof(peb32), &length);
      if (!NtSuccess(status)) {
        LOG(ERROR) << "NtQueryInformationProcess: " << StatusText(status);
        basic_ok = false;
      } else if (length != sizeof(peb32)) {
        LOG(ERROR) << "NtQueryInformationProcess incorrect size";
        basic_ok = false;
      } else if (peb32 > 0xFFFFFFFFull) {
        LOG(ERROR) << absl::StrFormat("peb address 0x%llx out of range", peb32);
        basic_ok = false;
      } else {
        peb_address_ = peb32;
        peb_size_ = sizeof(internal::Peb<internal::Traits32>);
      }
    } else {
      peb_address_ = basic.PebBaseAddress;
      // The PEB layout and size follow the target's width, not this process's width.
      peb_size_ = is_64_bit_ ? sizeof(internal::Peb<internal::Traits64>) : sizeof(internal::Peb<internal::Traits32>);
    }
  }
  if (!basic_ok) {
    LOG(ERROR) << "GetProcessBasicInformation failed";
    return false;
  }

  // A crashed client may have damaged its own PEB or loader lists; that must not cost the
  // report, so this keeps what was read and goes on to the memory map.
  const internal::ReadProcessMemoryReader reader(process);
  internal::ProcessData data;
  // A WOW64 target is read with the 32-bit traits, starting from its 32-bit PEB.
  const bool data_ok = is_64_bit_ ? internal::ReadProcessData<internal::Traits64>(reader, peb_address_, &data)
                                  : internal::ReadProcessData<internal::Traits32>(reader, peb_address_, &data);
  if (!data_ok) LOG(ERROR) << "ReadProcessData failed";
  command_line_ = std::move(data.command_line);
  modules_ = std::move(data.modules);

  // Unlike the PEB data, the memory map is required. On this failure initialized_ stays false, so
  // every accessor would CHECK-fail.
  if (!internal::ReadMemoryMap(VirtualQueryExQuery(process), is_64_bit_, &memory_info_)) {
    LOG(ERROR) << "ReadMemoryInfo failed";
    return false;
  }
  // This is set only after every required step has succeeded.
  initialized_ = true;
  return true;
}

bool ProcessInfo::CommandLine(std::wstring* command_line) const {
  CHECK(initialized_);
  *command_line = command_line_;
  return true;
}

void ProcessInfo::Peb(WinVMAddress* peb_address, WinVMSize* peb_size) const {
  CHECK(initialized_);
  *peb_address = peb_address_;
  *peb_size = peb_size_;
}

bool ProcessInfo::Modules(std::vector<Module>* modules) const {
  CHECK(initialized_);
  *modules = modules_;
  return true;
}

std::vector<AddressRange> ProcessInfo::GetReadableRanges(const AddressRange& range) const {
  CHECK(initialized_);
  return internal::ReadableRangesOf(memory_info_, range);
}

bool ProcessInfo::LoggingRangeIsFullyReadable(const AddressRange& range) const {
  CHECK(initialized_);
  return internal::LoggingRangeIsFullyReadable(memory_info_, range);
}

// The result is cached and never refreshed. Later calls return the same list, even when the first
// read failed and left it empty.
const std::vector<ProcessInfo::Handle>& ProcessInfo::Handles() const {
  CHECK(initialized_);
  if (handles_read_) return handles_;
  // The flag is set before the query, so a failed read is not attempted again.
  handles_read_ = true;

  const auto query_system = GetSystemFunctions().NtQuerySystemInformation;
  CHECK(query_system);
  std::vector<uint64_t> buffer;
  size_t size = kHandleBufferFirstSize;
  NtStatus status;
  ULONG returned = 0;
  for (;;) {
    buffer.assign(size / sizeof(uint64_t), 0);
    returned = 0;
    status = query_system(kSystemExtendedHandleInformation, buffer.data(), static_cast<ULONG>(size), &returned);
    // The loop stops on any status other than a length mismatch, or once a 32 MiB query has been
    // made. Either way, the last status is the one checked below.
    if (status != internal::kStatusInfoLengthMismatch || size >= kHandleBufferMaxSize) break;
    size *= 2;
  }
  if (!NtSuccess(status)) {
    LOG(ERROR) << "NtQuerySystemInformation SystemExtendedHandleInformation: " << StatusText(status);
    return handles_;
  }
  // Only the bytes the system reports as written are parsed, when that count is nonzero and below
  // the buffer size. For example, 1.5 MiB returned into a 2 MiB buffer gives a 1.5 MiB span;
  // otherwise the whole buffer is used.
  const size_t valid = returned != 0 && returned < size ? returned : size;
  const std::vector<internal::HandleTableEntry> entries =
      internal::HandlesOfProcess(std::span(reinterpret_cast<const uint8_t*>(buffer.data()), valid), process_id_);
  // The table buffer can be megabytes, so it is freed before the per-handle queries.
  buffer = {};

  for (const internal::HandleTableEntry& entry : entries) {
    Handle handle;
    handle.handle = entry.handle;
    handle.attributes = entry.attributes;
    handle.granted_access = entry.granted_access;
    HANDLE duplicate = nullptr;
    // If duplication fails, the entry is still kept, with only the table's values: an empty type
    // name and zero counts.
    if (::DuplicateHandle(process_, reinterpret_cast<HANDLE>(static_cast<uintptr_t>(entry.handle)),
                          ::GetCurrentProcess(), &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      // The duplicate stays open during FillObjectInformation, whose count adjustment assumes it
      // is open, and is closed when this scope ends.
      base::win::ScopedHandle owned(duplicate);
      FillObjectInformation(owned.get(), &handle);
    }
    handles_.push_back(std::move(handle));
  }
  return handles_;
}

}  // namespace skorrel
