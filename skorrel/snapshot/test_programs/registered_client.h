#ifndef SKORREL_SNAPSHOT_TEST_PROGRAMS_REGISTERED_CLIENT_H_
#define SKORREL_SNAPSHOT_TEST_PROGRAMS_REGISTERED_CLIENT_H_

// What the capture tests' crashing clients share: the records a handler reads a crash from, the
// registration that tells the handler where they are, and the filter that hands a crash over.

#include <windows.h>

#include <cstdint>

#include "skorrel/client/skorrel_client_win.h"
#include "skorrel/util/registration_protocol_win.h"

namespace registered_client {

inline skorrel::ExceptionInformation g_crash_information;
inline skorrel::ExceptionInformation g_non_crash_information;
inline HANDLE g_crash_event = nullptr;

// Hands the crash to the handler, which dumps the process and ends it; a process still here a
// minute later ends with 4.
inline LONG WINAPI HandOverCrash(EXCEPTION_POINTERS* pointers) {
  g_crash_information.thread_id = ::GetCurrentThreadId();
  g_crash_information.exception_pointers = reinterpret_cast<uintptr_t>(pointers);
  ::SetEvent(g_crash_event);
  ::Sleep(60000);
  ::TerminateProcess(::GetCurrentProcess(), 4);
  return EXCEPTION_CONTINUE_SEARCH;
}

// Registers with the handler at `pipe_name` and makes HandOverCrash the process's filter; false
// when the handler did not answer.
inline bool RegisterAndHandOverCrashes(const wchar_t* pipe_name, uintptr_t critical_section,
                                       skorrel::PipeReply* reply) {
  const skorrel::PipeMessage message =
      skorrel::RegistrationMessage(::GetCurrentProcessId(), reinterpret_cast<uintptr_t>(&g_crash_information),
                                   reinterpret_cast<uintptr_t>(&g_non_crash_information), critical_section);
  if (!skorrel::SendToHandlerServer(pipe_name, message, reply)) return false;
  g_crash_event = skorrel::Uint32ToHandle(reply->request_crash_dump_event);
  ::SetUnhandledExceptionFilter(HandOverCrash);
  return true;
}

}  // namespace registered_client

#endif  // SKORREL_SNAPSHOT_TEST_PROGRAMS_REGISTERED_CLIENT_H_
