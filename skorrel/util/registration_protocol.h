#ifndef SKORREL_UTIL_REGISTRATION_PROTOCOL_H_
#define SKORREL_UTIL_REGISTRATION_PROTOCOL_H_

#include <cstddef>
#include <cstdint>
#include <optional>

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

// A registration of this protocol's version for the process `client_process_id`: where its two
// exception information records and its debug critical section (0: none) are.
PipeMessage RegistrationMessage(uint32_t client_process_id, WinVMAddress crash_exception_information,
                                WinVMAddress non_crash_exception_information,
                                WinVMAddress critical_section_address = 0);

// A request as it came off the pipe, checked before anything acts on it: exactly one whole
// message, a known type and, for a registration, this protocol's version. Any other bytes are
// refused with the reason logged; the caller drops the connection.
std::optional<PipeMessage> DecodePipeMessage(const void* bytes, size_t size);

}  // namespace skorrel

#endif  // SKORREL_UTIL_REGISTRATION_PROTOCOL_H_
