// A client of the crash handler for tests: registers over a pipe and then asks for dumps.
//   skorrel_test_client sleep
//   skorrel_test_client register PIPE crash|non-crash-then-crash|exit|wait
// Exit codes of its own: 2 bad usage, 3 registration failed, 4 not terminated in time.
#include <windows.h>

#include <string>

#include "skorrel/util/registration_protocol_win.h"

namespace {

skorrel::ExceptionInformation g_crash_information;
skorrel::ExceptionInformation g_non_crash_information;

}  // namespace

int wmain(int argc, wchar_t* argv[]) {
  if (argc < 2) return 2;
  const std::wstring mode = argv[1];
  if (mode == L"sleep") {
    ::Sleep(INFINITE);
    return 0;
  }
  if (mode != L"register" || argc != 4) return 2;
  const std::wstring pipe_name = argv[2];
  const std::wstring action = argv[3];

  const skorrel::PipeMessage message =
      skorrel::RegistrationMessage(::GetCurrentProcessId(), reinterpret_cast<uintptr_t>(&g_crash_information),
                                   reinterpret_cast<uintptr_t>(&g_non_crash_information));
  skorrel::PipeReply reply = {};
  if (!skorrel::SendToHandlerServer(pipe_name, message, &reply)) return 3;
  const HANDLE crash = skorrel::Uint32ToHandle(reply.request_crash_dump_event);
  const HANDLE non_crash = skorrel::Uint32ToHandle(reply.request_non_crash_dump_event);

  if (action == L"exit") return 0;
  if (action == L"wait") {
    ::Sleep(INFINITE);
    return 0;
  }
  g_crash_information.thread_id = ::GetCurrentThreadId();
  g_non_crash_information.thread_id = ::GetCurrentThreadId();
  if (action == L"non-crash-then-crash") {
    if (!::SetEvent(non_crash)) return 3;
  } else if (action != L"crash") {
    return 2;
  }
  if (!::SetEvent(crash)) return 3;
  ::Sleep(60000);
  return 4;
}
