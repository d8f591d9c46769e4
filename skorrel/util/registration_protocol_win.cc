/*
 * Windows side of the registration pipe: it creates pipe instances with a security descriptor and
 * sends one request with a bounded wait for its reply. The descriptor is built once per process
 * from an SDDL string plus a grant for the current user. If building fails, the fixed
 * self-relative bytes are used instead. SendToHandlerServer connects, switches to message mode and
 * runs one overlapped transaction, with a single deadline covering every step.
 */
#include "skorrel/util/registration_protocol_win.h"

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>

#include "base/logging.h"
#include "base/win/scoped_generic.h"

namespace skorrel {

namespace {

// The longest single WaitNamedPipe call; the connect loop tries the open again after each turn.
constexpr DWORD kWaitTurnMs = 100;

// Self-relative: revision 1, control SE_SELF_RELATIVE | SE_SACL_PRESENT, system ACL at 0x14
// holding one mandatory-label entry (mask 0) for S-1-16-0.
alignas(4) constexpr uint8_t kFallbackSecurityDescriptor[] = {
    // SECURITY_DESCRIPTOR_RELATIVE
    0x01, 0x00, 0x10, 0x80,  // revision, padding, control
    0x00, 0x00, 0x00, 0x00,  // owner
    0x00, 0x00, 0x00, 0x00,  // group
    0x14, 0x00, 0x00, 0x00,  // system ACL
    0x00, 0x00, 0x00, 0x00,  // discretionary ACL
    // ACL
    0x02, 0x00, 0x1c, 0x00,  // revision, padding, size 28
    0x01, 0x00, 0x00, 0x00,  // one entry, padding
    // SYSTEM_MANDATORY_LABEL_ACE
    0x11, 0x00, 0x14, 0x00,  // type, flags, size 20
    0x00, 0x00, 0x00, 0x00,  // mask
    0x01, 0x01, 0x00, 0x00,  // SID revision, one sub-authority, authority...
    0x00, 0x00, 0x00, 0x10,  // ...mandatory label authority (16)
    0x00, 0x00, 0x00, 0x00,  // untrusted
};
static_assert(sizeof(kFallbackSecurityDescriptor) == 48);

struct BuiltDescriptor {
  const void* data = nullptr;
  size_t size = 0;
};

BuiltDescriptor BuildDescriptor() {
  base::win::ScopedLocalFree<PSECURITY_DESCRIPTOR> base_descriptor;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          L"D:(A;;GA;;;SY)(A;;GWGR;;;S-1-15-2-1)S:(ML;;;;;S-1-16-0)", SDDL_REVISION_1, base_descriptor.Receive(),
          nullptr)) {
    PLOG(ERROR) << "ConvertStringSecurityDescriptorToSecurityDescriptor";
    return {};
  }
  // Adds one entry: full access for the trustee named CURRENT_USER, merged into the base
  // descriptor.
  EXPLICIT_ACCESSW access = {};
  access.grfAccessPermissions = GENERIC_ALL;
  access.grfAccessMode = GRANT_ACCESS;
  access.grfInheritance = NO_INHERITANCE;
  access.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
  access.Trustee.TrusteeType = TRUSTEE_IS_USER;
  access.Trustee.ptstrName = const_cast<wchar_t*>(L"CURRENT_USER");
  ULONG size = 0;
  PSECURITY_DESCRIPTOR merged = nullptr;
  // Reports failure through its return code rather than the last error, which is why the code
  // below calls SetLastError before PLOG. On success `merged` is a separate allocation, so the
  // base can be freed right after.
  const DWORD result =
      ::BuildSecurityDescriptorW(nullptr, nullptr, 1, &access, 0, nullptr, base_descriptor.get(), &size, &merged);
  base_descriptor.Reset();
  if (result != ERROR_SUCCESS) {
    ::SetLastError(result);
    PLOG(ERROR) << "BuildSecurityDescriptor";
    return {};
  }
  // Kept for the life of the process: every first pipe instance uses it.
  return {merged, size};
}

}  // namespace

const void* GetSecurityDescriptorForNamedPipeInstance(size_t* size) {
  // A function-local static is initialized once, on the first call, even with concurrent callers.
  // A failed build therefore falls back to the fixed bytes for the rest of the process and is
  // never retried.
  static const BuiltDescriptor descriptor = [] {
    BuiltDescriptor built = BuildDescriptor();
    if (!built.data) {
      built.data = kFallbackSecurityDescriptor;
      built.size = sizeof(kFallbackSecurityDescriptor);
    }
    return built;
  }();
  // `size` may be null; CreatePipeInstance passes null because it needs only the pointer.
  if (size) *size = descriptor.size;
  return descriptor.data;
}

const void* GetFallbackSecurityDescriptorForNamedPipeInstance(size_t* size) {
  if (size) *size = sizeof(kFallbackSecurityDescriptor);
  return kFallbackSecurityDescriptor;
}

base::win::ScopedHandle CreatePipeInstance(const std::wstring& pipe_name, bool first_instance, DWORD max_instances,
                                           bool overlapped) {
  SECURITY_ATTRIBUTES attributes = {};
  SECURITY_ATTRIBUTES* attributes_to_use = nullptr;
  // Later instances get null attributes, so they take the default descriptor and are not
  // inheritable.
  if (first_instance) {
    attributes.nLength = sizeof(attributes);
    attributes.lpSecurityDescriptor = const_cast<void*>(GetSecurityDescriptorForNamedPipeInstance(nullptr));
    attributes.bInheritHandle = TRUE;
    attributes_to_use = &attributes;
  }
  // FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail if a pipe of that name already exists.
  const DWORD flags = PIPE_ACCESS_DUPLEX | (first_instance ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0) |
                      (overlapped ? FILE_FLAG_OVERLAPPED : 0);
  return base::win::ScopedHandle(::CreateNamedPipeW(pipe_name.c_str(), flags,
                                                    PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                                    max_instances, 512, 512, 0, attributes_to_use));
}

bool SendToHandlerServer(const std::wstring& pipe_name, const PipeMessage& message, PipeReply* reply,
                         DWORD time_limit_ms) {
  // One deadline covers both the connect loop and the reply wait. remaining() gives the
  // milliseconds left and stops at 0 instead of wrapping.
  const ULONGLONG deadline = ::GetTickCount64() + time_limit_ms;
  const auto remaining = [deadline]() -> DWORD {
    const ULONGLONG now = ::GetTickCount64();
    return now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
  };

  base::win::ScopedHandle pipe;
  for (;;) {
    // The quality-of-service flags let the server identify the client but not impersonate it. The
    // overlapped flag lets the transaction below be bounded in time.
    pipe.Set(::CreateFileW(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION | FILE_FLAG_OVERLAPPED, nullptr));
    if (pipe.is_valid()) break;
    if (::GetLastError() != ERROR_PIPE_BUSY) {
      PLOG(ERROR) << "CreateFile";
      return false;
    }
    // A wait of 0 would mean the pipe's default time-out, not "no time left".
    const DWORD wait = remaining();
    // When no time is left, the error is set to a time-out so PLOG reports that. Otherwise each
    // turn waits at most 100 ms: with 350 ms left, the turns are about 100, 100, 100 and 50 ms,
    // with an open after each.
    if (wait == 0) {
      ::SetLastError(ERROR_SEM_TIMEOUT);
      PLOG(ERROR) << "WaitNamedPipe";
      return false;
    }
    // In short turns, opening again after each: Wine does not wake waiters when an instance
    // switched to non-blocking mode starts listening again.
    if (!::WaitNamedPipeW(pipe_name.c_str(), std::min(wait, kWaitTurnMs)) && ::GetLastError() != ERROR_SEM_TIMEOUT) {
      PLOG(ERROR) << "WaitNamedPipe";
      return false;
    }
  }
  // A client handle from CreateFile starts in byte read mode; message mode makes the reply arrive
  // as one message.
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!::SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr)) {
    PLOG(ERROR) << "SetNamedPipeHandleState";
    return false;
  }

  base::win::ScopedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.is_valid()) {
    PLOG(ERROR) << "CreateEvent";
    return false;
  }
  OVERLAPPED overlapped = {};
  overlapped.hEvent = event.get();
  DWORD bytes_read = 0;
  // Writes the 36-byte request and reads the reply in one call. It either finishes at once, with
  // bytes_read set, or goes pending.
  if (!::TransactNamedPipe(pipe.get(), const_cast<PipeMessage*>(&message), sizeof(message), reply, sizeof(*reply),
                           &bytes_read, &overlapped)) {
    if (::GetLastError() != ERROR_IO_PENDING) {
      PLOG(ERROR) << "TransactNamedPipe";
      return false;
    }
    // Waits only for whatever time the connect loop left; with nothing left, this becomes a
    // zero-time check.
    if (::WaitForSingleObject(event.get(), remaining()) != WAIT_OBJECT_0) {
      // The operation writes into `overlapped` and `reply` until it is known to be over.
      ::CancelIo(pipe.get());
      ::GetOverlappedResult(pipe.get(), &overlapped, &bytes_read, TRUE);
      LOG(ERROR) << "TransactNamedPipe: no reply within " << time_limit_ms << " ms";
      return false;
    }
    if (!::GetOverlappedResult(pipe.get(), &overlapped, &bytes_read, FALSE)) {
      PLOG(ERROR) << "TransactNamedPipe";
      return false;
    }
  }
  // Anything other than exactly 12 bytes is refused, for example a server that writes only 8.
  if (bytes_read != sizeof(*reply)) {
    LOG(ERROR) << "TransactNamedPipe: expected " << sizeof(*reply) << ", observed " << bytes_read;
    return false;
  }
  return true;
}

}  // namespace skorrel
