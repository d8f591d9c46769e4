#include "skorrel/util/registration_protocol.h"

#include <cstring>

#include "base/logging.h"

namespace skorrel {

std::optional<PipeMessage> DecodePipeMessage(const void* bytes, size_t size) {
  if (size != sizeof(PipeMessage)) {
    LOG(ERROR) << "request of " << size << " bytes, expected " << sizeof(PipeMessage);
    return std::nullopt;
  }
  PipeMessage message;
  std::memcpy(&message, bytes, sizeof(message));
  switch (static_cast<MessageType>(message.type)) {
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
  LOG(ERROR) << "unhandled message type: " << message.type;
  return std::nullopt;
}

}  // namespace skorrel
