#ifndef SKORREL_UTIL_REGISTRATION_PROTOCOL_WIN_H_
#define SKORREL_UTIL_REGISTRATION_PROTOCOL_WIN_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/win/scoped_handle.h"
#include "skorrel/util/registration_protocol.h"

namespace skorrel {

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
