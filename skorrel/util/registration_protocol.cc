/*
 * Builds and checks the fixed-size requests of the registration pipe. RegistrationMessage fills in
 * a registration for the sender. DecodePipeMessage is the receiver's gate: it turns raw pipe bytes
 * into a PipeMessage or refuses them.
 */
#include "skorrel/util/registration_protocol.h"

#include <cstring>

#include "base/logging.h"

namespace skorrel {

PipeMessage RegistrationMessage(uint32_t client_process_id, WinVMAddress crash_exception_information,
                                WinVMAddress non_crash_exception_information,
                                WinVMAddress critical_section_address) {
  // Zero-initialized, so any bytes the registration fields do not cover are sent as zeros.
  PipeMessage message = {};
  message.type = static_cast<uint32_t>(MessageType::kRegister);
  message.registration.version = kRegistrationProtocolVersion;
  message.registration.client_process_id = client_process_id;
  message.registration.crash_exception_information = crash_exception_information;
  message.registration.non_crash_exception_information = non_crash_exception_information;
  message.registration.critical_section_address = critical_section_address;
  return message;
}

std::optional<PipeMessage> DecodePipeMessage(const void* bytes, size_t size) {
  if (size != sizeof(PipeMessage)) {
    LOG(ERROR) << "request of " << size << " bytes, expected " << sizeof(PipeMessage);
    return std::nullopt;
  }
  PipeMessage message;
  // Copied rather than reinterpreted, so `bytes` needs no particular alignment.
  std::memcpy(&message, bytes, sizeof(message));
  switch (static_cast<MessageType>(message.type)) {
    // The bodies of ping and shutdown messages are not inspected here.
    case MessageType::kPing:
    case MessageType::kShutdown:
      return message;
    case MessageType::kRegister:
      if (message.registration.version != kRegistrationProtocolVersion) {
        LOG(ERROR) << "unexpected version. got: " << message.registration.version
                   << " expecting: " << kRegistrationProtocolVersion;
        return std::nullopt;
      }
      return message;
  }
  // Reached for any type value outside the enum, for example 3.
  LOG(ERROR) << "unhandled message type: " << message.type;
  return std::nullopt;
}

}  // namespace skorrel
