// A client that registers with a handler's pipe and then crashes, for the tests of the process
// snapshot and of the capture pipeline.
//   crash_target INFO_FILE PIPE_NAME crash|crash-no-dump|triggered|out-of-memory|dump
// Before it crashes it publishes annotations, an extra memory range and its options, loads a
// module with a build id and a version resource and one without, loads and unloads a third,
// names its threads and writes "key=value" lines about all of that to INFO_FILE. "crash" then
// faults in CrashHere(), "crash-no-dump" too after asking the handler for no dump, and
// "triggered" suspends its first worker and raises the dump-request exception that blames that
// worker; "out-of-memory" ends as the launcher does when an allocation of 5 GiB fails, after
// writing its own memory counters and handle count; "dump" asks for a dump without a crash from
// DumpRequester() and exits 0 once it is written. Otherwise the handler is expected to terminate
// it; exit codes of its own: 2 bad usage, 3 set-up failed, 4 not terminated in time, 5 the dump
// without a crash was not completed.
#include <windows.h>
#include <psapi.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/strings/utf.h"
#include "base/win/module_path.h"
#include "skorrel/client/skorrel_client_win.h"
#include "skorrel/client/skorrel_info.h"
#include "skorrel/snapshot/test_programs/target_program_support.h"
#include "skorrel/snapshot/test_programs/registered_client.h"
#include "skorrel/util/registration_protocol_win.h"

namespace {

constexpr int kWorkers = 2;
constexpr DWORD kTriggeredExceptionCode = 0xCCA11ED;
constexpr DWORD kBlamedExceptionCode = 0xE0000042;
constexpr DWORD kCriticalSectionFlagForceDebugInfo = 0x10000000;
constexpr DWORD kOutOfMemoryExceptionCode = 0xE0000008;
constexpr ULONG_PTR kFailedAllocationSize = 5ull << 30;

CRITICAL_SECTION g_critical_section;

skorrel::StringAnnotation<32> g_text_annotation("crash-text");
char g_extra_memory[200];
// Found by the handler only through a pointer on the crashing thread's stack.
char* g_pointed_to = nullptr;

DWORD WINAPI WorkerMain(void*) {
  ::Sleep(INFINITE);
  return 0;
}

__attribute__((noinline)) void CrashHere(volatile int* target) {
  *target = 42;
}

uint32_t g_owed_completions = 0;

__attribute__((noinline)) bool DumpRequester(const skorrel::PipeReply& reply) {
  CONTEXT context;
  ::RtlCaptureContext(&context);
  return skorrel::internal::RequestDumpWithoutCrash(
      {skorrel::Uint32ToHandle(reply.request_non_crash_dump_event),
       skorrel::Uint32ToHandle(reply.non_crash_dump_completed_event), &registered_client::g_non_crash_information,
       &g_owed_completions},
      context, 60000);
}

}  // namespace

int wmain(int argc, wchar_t* argv[]) {
  if (argc != 4) return 2;
  const std::wstring mode = argv[3];
  if (mode != L"crash" && mode != L"crash-no-dump" && mode != L"triggered" && mode != L"out-of-memory" &&
      mode != L"dump") {
    return 2;
  }
  if (mode == L"crash-no-dump") skorrel::SetHandlerBehavior(skorrel::internal::kTriStateDisabled);

  const HMODULE versioned = ::LoadLibraryW(L"module_target_versioned.dll");
  const HMODULE plain = ::LoadLibraryW(L"module_target_plain.dll");
  const HMODULE unloaded = ::LoadLibraryW(L"snapshot_target_module.dll");
  if (!versioned || !plain || !unloaded || !::FreeLibrary(unloaded)) return 3;
  GUID guid;
  DWORD age;
  if (!CodeViewOf(versioned, &guid, &age)) return 3;

  skorrel::GetOrCreateSimpleAnnotations()->SetKeyValue("crash-key", "crash value");
  g_text_annotation.Set("text at crash");
  for (size_t i = 0; i < sizeof(g_extra_memory); ++i) g_extra_memory[i] = static_cast<char>(i ^ 0x5A);
  if (!skorrel::GetOrCreateExtraMemoryRanges()->Insert(g_extra_memory, sizeof(g_extra_memory))) return 3;
  skorrel::SetGatherIndirectlyReferencedMemory(skorrel::internal::kTriStateEnabled, 1024 * 1024);
  g_pointed_to = static_cast<char*>(::VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  if (!g_pointed_to) return 3;
  for (int i = 0; i < 4096; ++i) g_pointed_to[i] = static_cast<char>(0xC0 + i % 16);

  if (!::InitializeCriticalSectionEx(&g_critical_section, 0, kCriticalSectionFlagForceDebugInfo)) return 3;
  if (!NameThread(::GetCurrentThread(), L"crash-main")) return 3;
  DWORD worker_ids[kWorkers];
  HANDLE workers[kWorkers];
  for (int i = 0; i < kWorkers; ++i) {
    workers[i] = ::CreateThread(nullptr, 0, WorkerMain, nullptr, 0, &worker_ids[i]);
    if (!workers[i]) return 3;
    const std::wstring name = L"crash-worker-" + std::to_wstring(i + 1);
    if (!NameThread(workers[i], name.c_str())) return 3;
  }

  skorrel::PipeReply reply = {};
  if (!registered_client::RegisterAndHandOverCrashes(argv[2], reinterpret_cast<uintptr_t>(&g_critical_section),
                                                     &reply)) {
    return 3;
  }

  FILE* file = _wfopen(argv[1], L"wb");
  if (!file) return 3;
  fprintf(file, "pid=%lu\n", ::GetCurrentProcessId());
  fprintf(file, "main_thread=%lu\n", ::GetCurrentThreadId());
  for (int i = 0; i < kWorkers; ++i) fprintf(file, "worker%d_thread=%lu\n", i + 1, worker_ids[i]);
  fprintf(file, "crash_function=%llx\n", Address(reinterpret_cast<const void*>(&CrashHere)));
  fprintf(file, "dump_function=%llx\n", Address(reinterpret_cast<const void*>(&DumpRequester)));
  fprintf(file, "exe_base=%llx\n", Address(::GetModuleHandleW(nullptr)));
  fprintf(file, "versioned_base=%llx\n", Address(versioned));
  fprintf(file, "versioned_name=%s\n", base::WideToUTF8(base::win::GetModulePath(versioned)).c_str());
  fprintf(file, "versioned_size=%lx\n", NtHeaders(versioned)->OptionalHeader.SizeOfImage);
  PrintCodeView(file, "versioned", guid, age);
  fprintf(file, "plain_base=%llx\n", Address(plain));
  fprintf(file, "unloaded_base=%llx\n", Address(unloaded));
  fprintf(file, "extra=%llx\n", Address(g_extra_memory));
  fprintf(file, "pointed_to=%llx\n", Address(g_pointed_to));
  fprintf(file, "critical_section=%llx\n", Address(&g_critical_section));
  fprintf(file, "critical_section_debug=%llx\n", Address(g_critical_section.DebugInfo));
  if (mode == L"out-of-memory") {
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    DWORD handles = 0;
    if (!::K32GetProcessMemoryInfo(::GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                                   sizeof(counters)) ||
        !::GetProcessHandleCount(::GetCurrentProcess(), &handles)) {
      return 3;
    }
    fprintf(file, "private_usage=%llu\n", static_cast<unsigned long long>(counters.PrivateUsage));
    fprintf(file, "peak_working_set=%llu\n", static_cast<unsigned long long>(counters.PeakWorkingSetSize));
    fprintf(file, "peak_pagefile_usage=%llu\n", static_cast<unsigned long long>(counters.PeakPagefileUsage));
    fprintf(file, "handle_count=%lu\n", handles);
  }
  fclose(file);

  if (mode == L"out-of-memory") {
    const ULONG_PTR parameters[] = {kFailedAllocationSize, ~ULONG_PTR{0}, ~ULONG_PTR{0}};
    ::RaiseException(kOutOfMemoryExceptionCode, EXCEPTION_NONCONTINUABLE, 3, parameters);
    return 3;
  }

  if (mode == L"dump") return DumpRequester(reply) ? 0 : 5;

  if (mode == L"triggered") {
    if (::SuspendThread(workers[0]) == static_cast<DWORD>(-1)) return 3;
    const ULONG_PTR parameters[] = {worker_ids[0], kBlamedExceptionCode};
    ::RaiseException(kTriggeredExceptionCode, 0, 2, parameters);
    return 3;
  }
  // The pointer lives on this frame's stack for the handler's stack scan to find.
  char* volatile pointed_to_on_stack = g_pointed_to;
  CrashHere(reinterpret_cast<volatile int*>(static_cast<uintptr_t>(pointed_to_on_stack[0] == 0 ? 0x10 : 0x20)));
  return 3;
}
