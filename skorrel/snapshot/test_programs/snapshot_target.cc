// Target of the process reader's tests.
//   snapshot_target INFO_FILE READY_EVENT DONE_EVENT [--damage-loader-data] [anything else]
// It loads snapshot_target_module.dll, prepares memory pages, starts named worker threads,
// suspends the last one once more, writes "key=value" lines about itself to INFO_FILE, signals
// READY_EVENT and waits for DONE_EVENT. With --damage-loader-data its PEB points at unreadable
// loader data while it waits (put back before any thread ends). Exit codes: 0 done, 2 bad usage,
// 3 set-up failed.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/strings/utf.h"
#include "base/win/module_path.h"
#include "skorrel/snapshot/test_programs/target_program_support.h"

namespace {

constexpr int kWorkers = 3;
constexpr size_t kPage = 4096;

HANDLE g_done = nullptr;
HANDLE g_release = nullptr;  // the workers end after the loader data is whole again

struct Worker {
  HANDLE ready = nullptr;
  HANDLE thread = nullptr;
  DWORD id = 0;
  volatile uintptr_t stack_address = 0;
};
Worker g_workers[kWorkers];

DWORD WINAPI WorkerMain(void* parameter) {
  Worker* worker = static_cast<Worker*>(parameter);
  volatile int on_stack = 0;
  worker->stack_address = reinterpret_cast<uintptr_t>(&on_stack);
  ::SetEvent(worker->ready);
  ::WaitForSingleObject(g_release, INFINITE);
  return on_stack;
}

}  // namespace

int wmain(int argc, wchar_t* argv[]) {
  if (argc < 4) return 2;
  const HANDLE ready = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[2]);
  g_done = ::OpenEventW(SYNCHRONIZE, FALSE, argv[3]);
  g_release = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!ready || !g_done || !g_release) return 3;
  bool damage_loader_data = false;
  for (int i = 4; i < argc; ++i) damage_loader_data |= std::wstring(argv[i]) == L"--damage-loader-data";

  const HMODULE module = ::LoadLibraryW(L"snapshot_target_module.dll");
  if (!module) return 3;
  const HMODULE exe = ::GetModuleHandleW(nullptr);

  // Four pages: two readable ones, a no-access page and a guard page. The first holds a
  // counting pattern and a string; the second ends with bytes that never reach a NUL.
  auto* pages = static_cast<uint8_t*>(::VirtualAlloc(nullptr, 4 * kPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  if (!pages) return 3;
  for (size_t i = 0; i < 2 * kPage; ++i) pages[i] = static_cast<uint8_t>(i * 7 + 1);
  static const char kString[] = "snapshot target string";
  memcpy(pages + 100, kString, sizeof(kString));
  DWORD old_protect;
  if (!::VirtualProtect(pages + 2 * kPage, kPage, PAGE_NOACCESS, &old_protect) ||
      !::VirtualProtect(pages + 3 * kPage, kPage, PAGE_READWRITE | PAGE_GUARD, &old_protect)) {
    return 3;
  }

  const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!event) return 3;

  if (!NameThread(::GetCurrentThread(), L"snapshot-main")) return 3;
  volatile int main_on_stack = 0;

  for (int i = 0; i < kWorkers; ++i) {
    Worker& worker = g_workers[i];
    worker.ready = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    worker.thread = ::CreateThread(nullptr, 0, WorkerMain, &worker, 0, &worker.id);
    if (!worker.ready || !worker.thread) return 3;
    const std::wstring name = L"snapshot-worker-" + std::to_wstring(i + 1);
    if (!NameThread(worker.thread, name.c_str())) return 3;
    ::WaitForSingleObject(worker.ready, INFINITE);
  }
  // The reader must tell this suspension apart from the one it adds.
  if (::SuspendThread(g_workers[kWorkers - 1].thread) == static_cast<DWORD>(-1)) return 3;

  FILE* file = _wfopen(argv[1], L"wb");
  if (!file) return 3;
  fprintf(file, "pid=%lu\n", ::GetCurrentProcessId());
  fprintf(file, "main_thread=%lu\n", ::GetCurrentThreadId());
  fprintf(file, "main_stack=%llx\n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&main_on_stack)));
  for (int i = 0; i < kWorkers; ++i) {
    fprintf(file, "worker%d_thread=%lu\n", i + 1, g_workers[i].id);
    fprintf(file, "worker%d_stack=%llx\n", i + 1, static_cast<unsigned long long>(g_workers[i].stack_address));
  }
  fprintf(file, "suspended_worker=%lu\n", g_workers[kWorkers - 1].id);
  fprintf(file, "exe_base=%llx\n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(exe)));
  fprintf(file, "exe_size=%lx\n", NtHeaders(exe)->OptionalHeader.SizeOfImage);
  fprintf(file, "exe_name=%s\n", base::WideToUTF8(base::win::GetModulePath(exe)).c_str());
  fprintf(file, "module_base=%llx\n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(module)));
  fprintf(file, "module_size=%lx\n", NtHeaders(module)->OptionalHeader.SizeOfImage);
  fprintf(file, "module_name=%s\n", base::WideToUTF8(base::win::GetModulePath(module)).c_str());
  fprintf(file, "pages=%llx\n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pages)));
  fprintf(file, "event=%llx\n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(event)));
  fprintf(file, "command_line=%s\n", base::WideToUTF8(::GetCommandLineW()).c_str());
  fclose(file);

  // PEB.Ldr sits 0x18 bytes into the 64-bit PEB.
  uint8_t* peb;
  asm("movq %%gs:0x60, %0" : "=r"(peb));
  void** ldr = reinterpret_cast<void**>(peb + 0x18);
  void* const saved_ldr = *ldr;
  if (damage_loader_data) *ldr = reinterpret_cast<void*>(0x10);

  ::SetEvent(ready);
  ::WaitForSingleObject(g_done, INFINITE);
  *ldr = saved_ldr;
  ::SetEvent(g_release);
  ::ResumeThread(g_workers[kWorkers - 1].thread);
  for (const Worker& worker : g_workers) ::WaitForSingleObject(worker.thread, INFINITE);
  return main_on_stack;
}
