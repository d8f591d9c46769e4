#ifndef SKORREL_UTIL_INITIAL_CLIENT_DATA_H_
#define SKORREL_UTIL_INITIAL_CLIENT_DATA_H_

#include <windows.h>

#include <string>
#include <string_view>

#include "skorrel/util/registration_protocol_win.h"

namespace skorrel {

// What a client that starts its own handler passes on the handler's command line so that the
// handler can register it without a pipe round trip. The handles are inherited, so their
// values are valid in the handler as they stand. This object does not own them.
class InitialClientData {
 public:
  InitialClientData() = default;
  InitialClientData(HANDLE request_crash_dump, HANDLE request_non_crash_dump, HANDLE non_crash_dump_completed,
                    HANDLE first_pipe_instance, HANDLE client_process, WinVMAddress crash_exception_information,
                    WinVMAddress non_crash_exception_information, WinVMAddress debug_critical_section_address);

  // Parses the "--initial-client-data" text; valid only when every one of the eight pieces
  // converts. A caller that only peeks (and leaves the complaint to the handler) passes
  // `log_failure` false.
  bool InitializeFromString(std::string_view text, bool log_failure = true);
  std::string StringRepresentation() const;

  bool IsValid() const { return is_valid_; }

  HANDLE request_crash_dump() const { return request_crash_dump_; }
  HANDLE request_non_crash_dump() const { return request_non_crash_dump_; }
  HANDLE non_crash_dump_completed() const { return non_crash_dump_completed_; }
  HANDLE first_pipe_instance() const { return first_pipe_instance_; }
  HANDLE client_process() const { return client_process_; }
  WinVMAddress crash_exception_information() const { return crash_exception_information_; }
  WinVMAddress non_crash_exception_information() const { return non_crash_exception_information_; }
  WinVMAddress debug_critical_section_address() const { return debug_critical_section_address_; }

 private:
  WinVMAddress crash_exception_information_ = 0;
  WinVMAddress non_crash_exception_information_ = 0;
  WinVMAddress debug_critical_section_address_ = 0;
  HANDLE request_crash_dump_ = nullptr;
  HANDLE request_non_crash_dump_ = nullptr;
  HANDLE non_crash_dump_completed_ = nullptr;
  HANDLE first_pipe_instance_ = nullptr;
  HANDLE client_process_ = nullptr;
  bool is_valid_ = false;
};

}  // namespace skorrel

#endif  // SKORREL_UTIL_INITIAL_CLIENT_DATA_H_
