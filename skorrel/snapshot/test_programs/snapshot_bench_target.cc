// The process the snapshot benchmark reads: THREADS waiting threads and HEAP_MIB MiB of touched
// heap, some of it pointed to from every thread's stack; with "gather", a module information
// record that asks for the memory such pointers lead to (up to 1 MiB), the costlier way to be
// snapshotted.
//   snapshot_bench_target READY_EVENT DONE_EVENT THREADS HEAP_MIB gather|plain
// It sets READY_EVENT once everything is in place and exits 0 once DONE_EVENT is set. Exit
// codes: 0 done, 2 bad usage, 3 set-up failed.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "skorrel/client/skorrel_info.h"

namespace {

HANDLE g_done = nullptr;

DWORD WINAPI Worker(void* block) {
  // The block's address sits in this frame, where the stack scan finds it.
  char* volatile on_stack = static_cast<char*>(block);
  ::WaitForSingleObject(g_done, INFINITE);
  return on_stack[0] == 0 ? 0 : 0;
}

}  // namespace

int wmain(int argc, wchar_t* argv[]) {
  if (argc != 6) return 2;
  const HANDLE ready = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[1]);
  g_done = ::OpenEventW(SYNCHRONIZE, FALSE, argv[2]);
  const int threads = _wtoi(argv[3]);
  const int heap_mib = _wtoi(argv[4]);
  const std::wstring mode = argv[5];
  if (!ready || !g_done || threads < 1 || threads > 1000 || heap_mib < 0 || heap_mib > 4096 ||
      (mode != L"gather" && mode != L"plain")) {
    return 2;
  }
  if (mode == L"gather") {
    skorrel::SetGatherIndirectlyReferencedMemory(skorrel::internal::kTriStateEnabled, 1024 * 1024);
  }

  // Many blocks of the usual sizes rather than one: the memory map is what a real heap makes.
  std::vector<char*> blocks;
  const size_t block_size = 64 * 1024;
  for (size_t total = 0; total < static_cast<size_t>(heap_mib) * 1024 * 1024; total += block_size) {
    char* block = static_cast<char*>(std::malloc(block_size));
    if (!block) return 3;
    std::memset(block, static_cast<int>(blocks.size()), block_size);
    blocks.push_back(block);
  }
  std::vector<HANDLE> handles;
  for (int i = 0; i < threads; ++i) {
    void* block = blocks.empty() ? nullptr : blocks[(i * blocks.size()) / threads];
    const HANDLE thread = ::CreateThread(nullptr, 0, Worker, block, 0, nullptr);
    if (!thread) return 3;
    handles.push_back(thread);
  }
  ::SetEvent(ready);
  ::WaitForSingleObject(g_done, INFINITE);
  for (HANDLE thread : handles) ::WaitForSingleObject(thread, INFINITE);
  return 0;
}
