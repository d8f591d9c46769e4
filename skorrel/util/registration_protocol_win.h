#ifndef SKORREL_UTIL_REGISTRATION_PROTOCOL_WIN_H_
#define SKORREL_UTIL_REGISTRATION_PROTOCOL_WIN_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/win/scoped_handle.h"

namespace skorrel {

// An address in another process, whatever that process's bitness.
using WinVMAddress = uint64_t;

// The record in a client process whose address the client registers; the handler reads it
// when the client asks for a dump.
#pragma pack(push, 4)
struct ExceptionInformation {
  uint64_t exception_pointers;  // Address of the client's EXCEPTION_POINTERS.
  uint32_t thread_id;           // The faulting thread.
};
#pragma pack(pop)
static_assert(sizeof(ExceptionInformation) == 12);
static_assert(offsetof(ExceptionInformation, thread_id) == 8);

enum class MessageType : uint32_t {
  kRegister = 0,
  kShutdown = 1,
  kPing = 2,
};

constexpr uint32_t kRegistrationProtocolVersion = 1;

#pragma pack(push, 1)
struct RegistrationRequest {
  uint32_t version;
  uint32_t client_process_id;
  WinVMAddress crash_exception_information;
  WinVMAddress non_crash_exception_information;
  WinVMAddress critical_section_address;
};

struct ShutdownRequest {
  uint64_t token;
};

// One request on the registration pipe: the type, then the body its type calls for.
struct PipeMessage {
  uint32_t type;  // MessageType
  union {
    RegistrationRequest registration;
    ShutdownRequest shutdown;
  };
};

// The answer: handle values valid in the client, 0 where the handler could not give one.
struct PipeReply {
  uint32_t request_crash_dump_event;
  uint32_t request_non_crash_dump_event;
  uint32_t non_crash_dump_completed_event;
};
#pragma pack(pop)

static_assert(sizeof(RegistrationRequest) == 32);
static_assert(sizeof(PipeMessage) == 36);
static_assert(offsetof(PipeMessage, registration) == 4);
static_assert(offsetof(PipeMessage, shutdown) == 4);
static_assert(offsetof(PipeMessage, registration.version) == 4);
static_assert(offsetof(PipeMessage, registration.client_process_id) == 8);
static_assert(offsetof(PipeMessage, registration.crash_exception_information) == 12);
static_assert(offsetof(PipeMessage, registration.non_crash_exception_information) == 20);
static_assert(offsetof(PipeMessage, registration.critical_section_address) == 28);
static_assert(sizeof(PipeReply) == 12);
static_assert(offsetof(PipeReply, request_non_crash_dump_event) == 4);
static_assert(offsetof(PipeReply, non_crash_dump_completed_event) == 8);

// Handle values cross process boundaries as 32 bits and are sign-extended back, so that
// INVALID_HANDLE_VALUE survives the trip.
inline uint32_t HandleToUint32(HANDLE handle) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
}
inline HANDLE Uint32ToHandle(uint32_t value) {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(static_cast<int32_t>(value)));
}

// How many instances a pipe may have when its creator does not say otherwise.
constexpr DWORD kDefaultPipeInstances = 2;

// How long SendToHandlerServer() waits, in all, for a free instance and for the reply.
constexpr DWORD kHandlerServerTimeLimitMs = 20000;

// Creates one instance of the registration pipe (message mode, `max_instances` instances at
// most; every instance of one pipe must give the same number). Only the first instance is
// inheritable and carries the pipe's security descriptor, since it is the one handed to a
// handler process. With `overlapped` the instance is opened for overlapped I/O. Returns an
// invalid handle on failure, with the error left in GetLastError().
base::win::ScopedHandle CreatePipeInstance(const std::wstring& pipe_name, bool first_instance,
                                           DWORD max_instances = kDefaultPipeInstances, bool overlapped = false);

// Sends `message` to the handler listening on `pipe_name` and waits for its reply, at most
// `time_limit_ms` in all: a handler that accepts the connection but never answers must not
// hold the sender for ever.
bool SendToHandlerServer(const std::wstring& pipe_name, const PipeMessage& message, PipeReply* reply,
                         DWORD time_limit_ms = kHandlerServerTimeLimitMs);

// The descriptor given to the first pipe instance, built once per process; `size` receives
// its length.
const void* GetSecurityDescriptorForNamedPipeInstance(size_t* size);

// The descriptor used when the full one cannot be built: only a mandatory label that lets
// untrusted-integrity processes reach the pipe.
const void* GetFallbackSecurityDescriptorForNamedPipeInstance(size_t* size);

}  // namespace skorrel

#endif  // SKORREL_UTIL_REGISTRATION_PROTOCOL_WIN_H_
