/*
 * Reads a target's threads and times. Threads takes a snapshot of the system's process list and
 * keeps the target's threads. For each thread it opens the thread, suspends it unless it is the
 * calling thread, captures its registers and resumes it, then reads the TEB and stack and the
 * thread's name. Register capture is done in one of three ways: the x86 context for WOW64, the
 * native context, or the native context plus the CET user extended state laid out by
 * InitializeContext2. ThreadContextBuffer holds 64-byte aligned storage with the context at a
 * recorded offset. Initialize must succeed first, and the thread list is read only once.
 */
#include "skorrel/snapshot/process_reader_win.h"

#include <cstring>
#include <new>
#include <span>

#include "absl/strings/str_format.h"
#include "base/logging.h"
#include "base/strings/utf.h"
#include "base/win/scoped_generic.h"
#include "base/win/scoped_handle.h"
#include "skorrel/snapshot/system_functions.h"
#include "skorrel/snapshot/target_decoders.h"

namespace skorrel {
namespace {

using internal::GetSystemFunctions;
using internal::kXStateMaskCetUser;
using internal::SystemFunctions;
using internal::NtStatus;
using internal::NtSuccess;

// The process list is re-queried up to 20 times. Each attempt is sized to the last reported need
// plus 4096 bytes of slack, since the list can grow between calls.
constexpr ULONG kSystemProcessInformation = 5;
constexpr ULONG kThreadBasicInformation = 0;
constexpr size_t kProcessBufferFirstSize = 16 * 1024;
constexpr size_t kProcessBufferSlack = 4096;
constexpr int kProcessBufferAttempts = 20;

// Suspend and resume, context reads and the basic information query each need their own right
// here.
constexpr ACCESS_MASK kThreadAccess = THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION;
static_assert(kThreadAccess == 0x4A);

constexpr DWORD kContextAll = 0x10001F;            // control, integer, segments, floating point, debug
constexpr DWORD kContextAllWithXState = 0x10005F;  // the same plus extended state
// Control, integer, segments, floating point, debug and extended registers of an x86 thread.
constexpr DWORD kWow64ContextAll = 0x1003F;
// 64 bytes covers the extended-state area, which needs stricter alignment than a plain CONTEXT.
constexpr size_t kContextAlignment = 64;
// Far above any extended-state layout the system has; a larger answer is not trusted.
constexpr DWORD kMaxContextLength = 64 * 1024;

static_assert(sizeof(CONTEXT) == 1232);
static_assert(sizeof(WOW64_CONTEXT) == 716);

std::string StatusText(NtStatus status) { return absl::StrFormat("NTSTATUS 0x%08x", static_cast<uint32_t>(status)); }


// 100-nanosecond units to seconds and microseconds.
TimeValue FromFileTimeUnits(uint64_t units) {
  // For example, 25,000,015 units give 2 seconds and (5,000,015 / 10) = 500,001 microseconds.
  return {static_cast<int64_t>(units / 10'000'000), static_cast<int64_t>((units % 10'000'000) / 10)};
}

uint64_t FileTimeUnits(const FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

}  // namespace

// This matches the aligned array new in Allocate; a plain delete[] would not pair with it.
void ThreadContextBuffer::AlignedDelete::operator()(uint8_t* p) const {
  ::operator delete[](p, std::align_val_t(kContextAlignment));
}

// Allocate zero-fills the storage and clears has_context_, so a failed capture leaves no stale
// registers. A size of 0 leaves the storage null.
void ThreadContextBuffer::Allocate(size_t size, size_t offset) {
  CHECK_LE(offset, size);
  storage_.reset(size ? new (std::align_val_t(kContextAlignment)) uint8_t[size]() : nullptr);
  size_ = size;
  offset_ = offset;
  has_context_ = false;
}

ThreadContextBuffer::ThreadContextBuffer(const ThreadContextBuffer& other) { *this = other; }

ThreadContextBuffer& ThreadContextBuffer::operator=(const ThreadContextBuffer& other) {
  // The self-check is needed because Allocate frees this object's storage before the copy, which
  // would destroy the source.
  if (this == &other) return *this;
  Allocate(other.size_, other.offset_);
  if (size_) std::memcpy(storage_.get(), other.storage_.get(), size_);
  has_context_ = other.has_context_;
  is_wow64_ = other.is_wow64_;
  return *this;
}

// Null unless a native, non-WOW64 context has been captured.
const CONTEXT* ThreadContextBuffer::native() const {
  if (!has_context_ || is_wow64_) return nullptr;
  return reinterpret_cast<const CONTEXT*>(storage_.get() + offset_);
}

const WOW64_CONTEXT* ThreadContextBuffer::wow64() const {
  if (!has_context_ || !is_wow64_) return nullptr;
  return reinterpret_cast<const WOW64_CONTEXT*>(storage_.get() + offset_);
}

namespace internal {

// Fills `context` by one of three paths. On any failure it logs and returns with has_context
// false, so native() and wow64() return null.
void ReadThreadContext(const SystemFunctions& functions, HANDLE thread_handle, bool is_wow64, bool is_own_thread,
                       ThreadContextBuffer* context) {
  if (is_wow64) {
    context->Allocate(sizeof(WOW64_CONTEXT), 0);
    context->set_is_wow64(true);
    auto* wow64 = reinterpret_cast<WOW64_CONTEXT*>(context->buffer());
    // The system fills only the groups that are asked for, and the snapshot converts only the
    // groups that come back flagged, so ask in the x86 context's own flag set.
    wow64->ContextFlags = kWow64ContextAll;
    // A missing Wow64GetThreadContext is handled like a failed call.
    if (!functions.Wow64GetThreadContext || !functions.Wow64GetThreadContext(thread_handle, wow64)) {
      PLOG(ERROR) << "Wow64GetThreadContext";
      return;
    }
    context->set_has_context(true);
    return;
  }

  CHECK(functions.GetThreadContext);
  const DWORD64 enabled_features = functions.GetEnabledXStateFeatures ? functions.GetEnabledXStateFeatures() : 0;
  // The extended path runs only when CET user state is enabled, InitializeContext2 exists and the
  // thread is not the calling one. The calling thread always uses RtlCaptureContext below.
  if ((enabled_features & kXStateMaskCetUser) != 0 && functions.InitializeContext2 && !is_own_thread) {
    DWORD length = 0;
    // The first call passes no buffer and only asks for the length. It is expected to fail with
    // ERROR_INSUFFICIENT_BUFFER.
    if (!functions.InitializeContext2(nullptr, kContextAllWithXState, nullptr, &length, kXStateMaskCetUser) &&
        ::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      PLOG(ERROR) << "InitializeContext2 - getting required size";
      return;
    }
    // A length smaller than CONTEXT cannot hold one, and one above 64 KiB is refused.
    if (length < sizeof(CONTEXT) || length > kMaxContextLength) {
      LOG(ERROR) << "InitializeContext2 - getting required size: " << length << " bytes";
      return;
    }
    context->Allocate(length, 0);
    CONTEXT* laid_out = nullptr;
    if (!functions.InitializeContext2(context->buffer(), kContextAllWithXState, &laid_out, &length,
                                      kXStateMaskCetUser)) {
      PLOG(ERROR) << "InitializeContext2 - initializing";
      return;
    }
    const uintptr_t start = reinterpret_cast<uintptr_t>(context->buffer());
    const uintptr_t at = reinterpret_cast<uintptr_t>(laid_out);
    // The laid-out context must start inside the buffer with a whole CONTEXT after it. For
    // example, a 3000-byte buffer allows offsets up to 3000 - 1232 = 1768.
    if (at < start || at - start > context->size() - sizeof(CONTEXT)) {
      LOG(ERROR) << "InitializeContext2 - initializing: context outside its buffer";
      return;
    }
    // The offset is kept so native() points at the context where InitializeContext2 placed it.
    context->set_offset(at - start);
    // Without naming the feature, GetThreadContext leaves the extended state out.
    if (functions.SetXStateFeaturesMask) functions.SetXStateFeaturesMask(laid_out, kXStateMaskCetUser);
    if (!functions.GetThreadContext(thread_handle, laid_out)) {
      PLOG(ERROR) << "GetThreadContext";
      return;
    }
    context->set_has_context(true);
    return;
  }

  context->Allocate(sizeof(CONTEXT), 0);
  auto* native = reinterpret_cast<CONTEXT*>(context->buffer());
  if (is_own_thread) {
    ::RtlCaptureContext(native);
    context->set_has_context(true);
    return;
  }
  native->ContextFlags = kContextAll;
  if (!functions.GetThreadContext(thread_handle, native)) {
    PLOG(ERROR) << "GetThreadContext";
    return;
  }
  context->set_has_context(true);
}

}  // namespace internal

bool ProcessReaderWin::Initialize(HANDLE process, ProcessSuspensionState suspension_state) {
  CHECK(!initialized_);
  process_ = process;
  suspension_state_ = suspension_state;
  if (!process_info_.Initialize(process)) return false;
  if (!process_memory_.Initialize(process)) return false;
  initialized_ = true;
  return true;
}

const std::vector<ProcessReaderWin::Thread>& ProcessReaderWin::Threads() {
  CHECK(initialized_);
  // The flag is set first, so a read that fails is not repeated and the list stays as it is.
  if (!initialized_threads_) {
    initialized_threads_ = true;
    ReadThreadData();
  }
  return threads_;
}

void ProcessReaderWin::ReadThreadData() {
  const auto query_system = GetSystemFunctions().NtQuerySystemInformation;
  CHECK(query_system);
  std::vector<uint64_t> buffer;
  size_t size = kProcessBufferFirstSize;
  NtStatus status = 0;
  ULONG returned = 0;
  for (int attempt = 0; attempt < kProcessBufferAttempts; ++attempt) {
    buffer.assign((size + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
    returned = 0;
    status = query_system(kSystemProcessInformation, buffer.data(), static_cast<ULONG>(size), &returned);
    // The loop ends on any status other than a size error. If all 20 attempts are too small, that
    // status fails the check below.
    if (status != internal::kStatusBufferTooSmall && status != internal::kStatusInfoLengthMismatch) break;
    size = static_cast<size_t>(returned) + kProcessBufferSlack;
  }
  if (!NtSuccess(status)) {
    LOG(ERROR) << "NtQuerySystemInformation: " << StatusText(status);
    return;
  }
  // Only the bytes the system reports as written are parsed, when that count is nonzero and below
  // the buffer size.
  const size_t valid = returned != 0 && returned < size ? returned : size;
  std::vector<internal::ThreadEntry> entries;
  // If the target's entry cannot be parsed, threads_ stays empty.
  if (!internal::ThreadsOfProcess(std::span(reinterpret_cast<const uint8_t*>(buffer.data()), valid),
                                  ::GetProcessId(process_), &entries)) {
    return;
  }
  buffer = {};
  for (const internal::ThreadEntry& entry : entries) ReadThread(entry.thread_id, entry.priority);
}

void ProcessReaderWin::ReadThread(uint64_t thread_id, int32_t priority) {
  const internal::SystemFunctions& functions = GetSystemFunctions();
  CHECK(functions.NtOpenThread && functions.NtQueryInformationThread);
  Thread thread;
  thread.id = thread_id;
  // 32 is the value of NORMAL_PRIORITY_CLASS.
  thread.priority_class = 32;  // NORMAL_PRIORITY_CLASS
  thread.priority = static_cast<uint32_t>(priority);

  // The process half of the client id is 0, so the thread is opened by its thread id alone.
  internal::ClientId client_id = {0, thread_id};
  struct {
    ULONG Length;
    HANDLE RootDirectory;
    void* ObjectName;
    ULONG Attributes;
    void* SecurityDescriptor;
    void* SecurityQualityOfService;
  } object_attributes = {sizeof(object_attributes), nullptr, nullptr, 0, nullptr, nullptr};
  HANDLE raw_thread = nullptr;
  const NtStatus status = functions.NtOpenThread(&raw_thread, kThreadAccess, &object_attributes, &client_id);
  if (!NtSuccess(status)) {
    LOG(ERROR) << "NtOpenThread: " << StatusText(status);
    // A thread that cannot be opened is still listed, with only its id and priorities.
    threads_.push_back(std::move(thread));
    return;
  }
  base::win::ScopedHandle thread_handle(raw_thread);

  // A thread counts as its own only when the target is this process and the thread is the calling
  // thread.
  const bool is_own_thread =
      ::GetProcessId(process_) == ::GetCurrentProcessId() && thread_id == ::GetCurrentThreadId();
  if (is_own_thread) {
    thread.suspend_count = 0;
    internal::ReadThreadContext(functions, thread_handle.get(), process_info_.IsWow64(), true, &thread.context);
  } else {
    const DWORD previous = ::SuspendThread(thread_handle.get());
    if (previous == static_cast<DWORD>(-1)) {
      PLOG(ERROR) << "SuspendThread";
    } else {
      // When the caller has suspended the whole process, that one suspension is subtracted. For
      // example, a previous count of 3 is recorded as 2, and 0 is logged and kept as 0.
      if (suspension_state_ == ProcessSuspensionState::kSuspended) {
        if (previous == 0) {
          VLOG(1) << "Thread " << thread_id << " should be suspended, but previous_suspend_count is " << previous;
          thread.suspend_count = 0;
        } else {
          thread.suspend_count = previous - 1;
        }
      } else {
        thread.suspend_count = previous;
      }
      internal::ReadThreadContext(functions, thread_handle.get(), process_info_.IsWow64(), false, &thread.context);
      // The thread is resumed only after its context is read, so its registers cannot change
      // during the capture.
      if (::ResumeThread(thread_handle.get()) == static_cast<DWORD>(-1)) PLOG(ERROR) << "ResumeThread";
    }
  }

  internal::ThreadBasicInformation basic = {};
  const NtStatus query_status = functions.NtQueryInformationThread(thread_handle.get(), kThreadBasicInformation,
                                                                   &basic, sizeof(basic), nullptr);
  if (NtSuccess(query_status)) {
    const internal::ThreadMemory memory =
        internal::ReadThreadMemory(internal::ReadProcessMemoryReader(process_), basic.TebBaseAddress, process_info_.IsWow64());
    thread.teb_address = memory.teb_address;
    thread.teb_size = memory.teb_size;
    thread.stack_region_address = memory.stack_region_address;
    thread.stack_region_size = memory.stack_region_size;
  } else {
    LOG(ERROR) << "NtQueryInformationThread: " << StatusText(query_status);
  }

  if (functions.GetThreadDescription) {
    base::win::ScopedLocalFree<PWSTR> description;
    const HRESULT result = functions.GetThreadDescription(thread_handle.get(), description.Receive());
    if (SUCCEEDED(result)) {
      // A successful call with no description gives an empty name.
      thread.name = base::WideToUTF8(description.is_valid() ? description.get() : L"");
    } else {
      VLOG(1) << "GetThreadDescription: " << absl::StrFormat("HRESULT 0x%08x", static_cast<uint32_t>(result));
    }
  }
  threads_.push_back(std::move(thread));
}

void ProcessReaderWin::DecrementThreadSuspendCounts(uint64_t except_thread_id) {
  // Threads() reads the list first if that has not happened yet. Counts stop at 0, and the
  // excepted thread keeps its count.
  Threads();
  for (Thread& thread : threads_) {
    if (thread.id != except_thread_id && thread.suspend_count > 0) --thread.suspend_count;
  }
}

bool ProcessReaderWin::StartTime(TimeValue* start_time) const {
  FILETIME creation, exit, kernel, user;
  if (!::GetProcessTimes(process_, &creation, &exit, &kernel, &user)) {
    PLOG(ERROR) << "GetProcessTimes";
    return false;
  }
  // The 11,644,473,600 seconds from 1601 to 1970, in microseconds.
  constexpr uint64_t kMicrosecondsFrom1601To1970 = 11644473600000000ull;
  // FILETIME counts 100 ns units, so dividing by 10 gives microseconds since 1601. The offset then
  // makes them Unix-epoch microseconds.
  const uint64_t microseconds = FileTimeUnits(creation) / 10 - kMicrosecondsFrom1601To1970;
  start_time->seconds = static_cast<int64_t>(microseconds / 1'000'000);
  start_time->microseconds = static_cast<int64_t>(microseconds % 1'000'000);
  return true;
}

// User and kernel times are durations, so they get no epoch offset.
bool ProcessReaderWin::ProcessTimes(TimeValue* user_time, TimeValue* system_time) const {
  FILETIME creation, exit, kernel, user;
  if (!::GetProcessTimes(process_, &creation, &exit, &kernel, &user)) {
    PLOG(ERROR) << "GetProcessTimes";
    return false;
  }
  *user_time = FromFileTimeUnits(FileTimeUnits(user));
  *system_time = FromFileTimeUnits(FileTimeUnits(kernel));
  return true;
}

}  // namespace skorrel
