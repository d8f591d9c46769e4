// The "--initial-client-data" text a client hands its handler. Accepted text names eight
// values, and the text the data rebuilds parses back to the same values and the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/logging.h"
#include "skorrel/util/initial_client_data.h"

namespace {

bool SameData(const skorrel::InitialClientData& a, const skorrel::InitialClientData& b) {
  return a.request_crash_dump() == b.request_crash_dump() &&
         a.request_non_crash_dump() == b.request_non_crash_dump() &&
         a.non_crash_dump_completed() == b.non_crash_dump_completed() &&
         a.first_pipe_instance() == b.first_pipe_instance() && a.client_process() == b.client_process() &&
         a.crash_exception_information() == b.crash_exception_information() &&
         a.non_crash_exception_information() == b.non_crash_exception_information() &&
         a.debug_critical_section_address() == b.debug_critical_section_address();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  skorrel::InitialClientData parsed;
  const bool ok = parsed.InitializeFromString(text);
  CHECK_EQ(ok, parsed.IsValid());
  if (!ok) return 0;

  size_t commas = 0;
  for (char c : text) commas += c == ',';
  CHECK_EQ(commas, 7u);
  for (HANDLE handle : {parsed.request_crash_dump(), parsed.request_non_crash_dump(), parsed.non_crash_dump_completed(),
                        parsed.first_pipe_instance(), parsed.client_process()}) {
    // Every handle value crossed as 32 bits; the all-ones value is refused as no handle.
    CHECK(handle != INVALID_HANDLE_VALUE);
    CHECK_EQ(reinterpret_cast<uintptr_t>(handle) >> 31 == 0 ||
                 reinterpret_cast<uintptr_t>(handle) >> 31 == (~uintptr_t{0} >> 31),
             true);
  }

  const std::string rebuilt = parsed.StringRepresentation();
  skorrel::InitialClientData again;
  CHECK(again.InitializeFromString(rebuilt));
  CHECK(SameData(parsed, again));
  CHECK(again.StringRepresentation() == rebuilt);
  return 0;
}
