// A request read from the registration pipe. A request that is let through is exactly one
// whole message of a known type, and decoding it again gives it back byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "base/logging.h"
#include "skorrel/util/registration_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<skorrel::PipeMessage> message = skorrel::DecodePipeMessage(data, size);
  if (!message) return 0;

  CHECK_EQ(size, sizeof(skorrel::PipeMessage));
  CHECK_EQ(std::memcmp(&*message, data, size), 0);
  const auto type = static_cast<skorrel::MessageType>(message->type);
  CHECK(type == skorrel::MessageType::kRegister || type == skorrel::MessageType::kShutdown ||
        type == skorrel::MessageType::kPing);
  if (type == skorrel::MessageType::kRegister) {
    CHECK_EQ(message->registration.version, skorrel::kRegistrationProtocolVersion);
  }

  uint8_t bytes[sizeof(skorrel::PipeMessage)];
  std::memcpy(bytes, &*message, sizeof(bytes));
  const std::optional<skorrel::PipeMessage> again = skorrel::DecodePipeMessage(bytes, sizeof(bytes));
  CHECK(again.has_value());
  CHECK_EQ(std::memcmp(&*again, &*message, sizeof(bytes)), 0);
  return 0;
}
