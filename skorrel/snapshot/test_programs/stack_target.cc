// A client that records its own stack with the system's unwinder right before it crashes, for the
// tests of the handler's stack stream.
//   stack_target INFO_FILE PIPE_NAME leaf|alloca|frame-pointer|dll-callback|worker|qsort|raise|overflow
// It registers with the pipe, publishes what the handler's stack of the crashed thread must be as
// the string annotation "expected-stack", writes "key=value" lines about itself to INFO_FILE and
// crashes in the named way. Exit codes of its own: 2 bad usage, 3 set-up failed, 4 not
// terminated in time.
//
// The expectation, one line each, from the crashed thread's top frame down:
//   frame MODULE+0xOFFSET          exactly this frame
//   within MODULE+0xBEGIN-0xEND    one frame inside this range
//   system                         one or more frames in modules other than this program's own
// How the recorded stack aligns with the crash: the function that faults (or, for the leaf, its
// caller) calls RtlCaptureStackBackTrace itself. The recorded frame inside that function is the
// return address of that call, not where it faults, so it is replaced by the fault's own address
// (a label on the faulting instruction) or, where a callee of the function faults, by the labels
// of that callee's fault and of the return into the function. Every recorded frame below it is
// a return address that the crash's stack shares unchanged, since the faulting function and its
// callers have not returned between the recording and the fault.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/strings/utf.h"
#include "skorrel/client/skorrel_client_win.h"
#include "skorrel/client/skorrel_info.h"
#include "skorrel/snapshot/test_programs/registered_client.h"
#include "skorrel/util/registration_protocol_win.h"

// The leaf: no unwind information at all, nothing pushed; it faults on its first instruction.
asm(".text\n"
    ".globl stack_target_leaf\n"
    "stack_target_leaf:\n"
    "  movl $42, (%rcx)\n"
    "  ret\n");

extern "C" {
void stack_target_leaf(volatile int* target);
extern const char stack_target_leaf_return[];
extern const char stack_target_alloca_fault[];
extern const char stack_target_frame_pointer_fault[];
extern const char stack_target_callback_fault[];
extern const char stack_target_worker_fault[];
extern const char stack_target_compare_fault[];
extern const char stack_target_raise_end[];
extern const char stack_target_overflow_fault[];
}

namespace {

FILE* g_info = nullptr;
skorrel::StringAnnotation<8192> g_expected("expected-stack");
std::string g_expected_text;
volatile int* g_target = reinterpret_cast<volatile int*>(static_cast<uintptr_t>(0x10));

// "name.dll+0x1234" of an address in a loaded module.
std::string Where(const void* address, uintptr_t* base = nullptr) {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module)) {
    return "?";
  }
  wchar_t path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(module, path, MAX_PATH);
  std::wstring name(path, length);
  const size_t slash = name.find_last_of(L"\\/");
  if (slash != std::wstring::npos) name = name.substr(slash + 1);
  if (base) *base = reinterpret_cast<uintptr_t>(module);
  char offset[32];
  std::snprintf(offset, sizeof(offset), "+0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(address) -
                                                reinterpret_cast<uintptr_t>(module)));
  return base::WideToUTF8(name) + offset;
}

void Expect(const std::string& line) { g_expected_text += line + "\n"; }

// Adds the recorded frames below the one inside [function, end): the callers of the function
// that recorded them. False when no recorded frame is inside it. A return address of 0 is the
// stack's end (the thread's first function returns nowhere); the system's recorder may carry on
// past it with whatever lies beyond, which is no frame of this thread.
__attribute__((noinline)) bool ExpectCallers(void* const* frames, USHORT count, const void* function,
                                            const void* end) {
  for (USHORT i = 0; i < count; ++i) {
    if (frames[i] >= function && frames[i] < end) {
      for (USHORT j = i + 1; j < count && frames[j] != nullptr; ++j) Expect("frame " + Where(frames[j]));
      return true;
    }
  }
  return false;
}

// Publishes the expectation and tells the test what it is through the information file.
__attribute__((noinline)) void Publish(bool truncated) {
  g_expected.Set(g_expected_text);
  std::fprintf(g_info, "expected_lines=%zu\n", static_cast<size_t>(std::count(g_expected_text.begin(),
                                                                               g_expected_text.end(), '\n')));
  std::fprintf(g_info, "expect_truncated=%d\n", truncated ? 1 : 0);
  std::fclose(g_info);
  g_info = nullptr;
}

constexpr USHORT kRecordFrames = 60;

// Records, publishes with the fault's label on top, and faults at that label. Each faulting
// function repeats this with its own label, so each is written out below.
#define RECORD_AND_EXPECT(function, fault_label)                                            \
  void* frames[kRecordFrames];                                                             \
  const USHORT count = ::RtlCaptureStackBackTrace(0, kRecordFrames, frames, nullptr);      \
  Expect("frame " + Where(fault_label));                                                   \
  if (!ExpectCallers(frames, count, reinterpret_cast<const void*>(&function), fault_label)) \
    std::exit(3);                                                                          \
  Publish(false)

#define FAULT_AT(label) \
  asm volatile(".globl " #label "\n" #label ":\n  movl $42, (%0)\n" : : "r"(g_target) : "memory")

__attribute__((noinline, noclone)) void CallLeaf() {
  void* frames[kRecordFrames];
  const USHORT count = ::RtlCaptureStackBackTrace(0, kRecordFrames, frames, nullptr);
  Expect("frame " + Where(reinterpret_cast<const void*>(&stack_target_leaf)));
  Expect("frame " + Where(stack_target_leaf_return));
  if (!ExpectCallers(frames, count, reinterpret_cast<const void*>(&CallLeaf), stack_target_leaf_return)) {
    std::exit(3);
  }
  Publish(false);
  // The call is made here, not by the compiler, so that the return address has a label. The
  // leaf uses no stack of its own, so the call needs no shadow space.
  asm volatile(
      "call stack_target_leaf\n"
      ".globl stack_target_leaf_return\n"
      "stack_target_leaf_return:\n"
      :
      : "c"(g_target)
      : "memory");
}

// A large fixed frame and a dynamic one: the prolog allocates more than a page and sets a frame
// register, the body moves the stack pointer by an amount the compiler cannot know.
__attribute__((noinline, noclone)) void Alloca(size_t dynamic) {
  volatile char large[9000];
  large[0] = 1;
  large[sizeof(large) - 1] = 2;
  volatile char* extra = static_cast<volatile char*>(__builtin_alloca(dynamic));
  extra[0] = 3;
  extra[dynamic - 1] = 4;
  RECORD_AND_EXPECT(Alloca, stack_target_alloca_fault);
  FAULT_AT(stack_target_alloca_fault);
  large[1] = extra[1];
}

__attribute__((noinline, noclone, optimize("no-omit-frame-pointer"))) void FramePointer(int depth) {
  volatile int local[16];
  local[0] = depth;
  RECORD_AND_EXPECT(FramePointer, stack_target_frame_pointer_fault);
  FAULT_AT(stack_target_frame_pointer_fault);
  local[1] = local[0];
}

__attribute__((noinline, noclone)) int Callback(int value) {
  volatile int local = value;
  RECORD_AND_EXPECT(Callback, stack_target_callback_fault);
  FAULT_AT(stack_target_callback_fault);
  return local;
}

__attribute__((noinline, noclone)) void WorkerCrash() {
  volatile int local = 1;
  RECORD_AND_EXPECT(WorkerCrash, stack_target_worker_fault);
  FAULT_AT(stack_target_worker_fault);
  local = 2;
}

DWORD WINAPI WorkerMain(void*) {
  WorkerCrash();
  return 0;
}

__attribute__((noinline, noclone)) int Compare(const void* a, const void* b) {
  RECORD_AND_EXPECT(Compare, stack_target_compare_fault);
  FAULT_AT(stack_target_compare_fault);
  return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}

// The exception is raised inside the system's libraries, whose frames the program cannot name
// in advance; from this function down the frames are known.
__attribute__((noinline, noclone)) void Raise() {
  void* frames[kRecordFrames];
  const USHORT count = ::RtlCaptureStackBackTrace(0, kRecordFrames, frames, nullptr);
  uintptr_t base = 0;
  Where(reinterpret_cast<const void*>(&Raise), &base);
  std::string module = Where(reinterpret_cast<const void*>(&Raise));
  module = module.substr(0, module.find('+'));
  char range[96];
  std::snprintf(range, sizeof(range), "within %s+0x%llx-0x%llx", module.c_str(),
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&Raise) - base),
                // The return address of the call is the label itself.
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(stack_target_raise_end) + 1 - base));
  Expect("system");
  Expect(range);
  if (!ExpectCallers(frames, count, reinterpret_cast<const void*>(&Raise), stack_target_raise_end + 1)) std::exit(3);
  Publish(false);
  ::RaiseException(0xE0000031, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  asm volatile(".globl stack_target_raise_end\nstack_target_raise_end:\n  nop\n");
}

// A recursion that uses the stack up; near its end the deepest call records itself and then
// touches the pages below its stack pointer one by one until the system refuses the next one.
__attribute__((noinline, noclone)) int Recurse(int depth, uintptr_t bottom) {
  volatile char block[1024];
  block[0] = static_cast<char>(depth);
  if (reinterpret_cast<uintptr_t>(&block[0]) - bottom < 48 * 1024) {
    void* frames[kRecordFrames];
    const USHORT count = ::RtlCaptureStackBackTrace(0, kRecordFrames, frames, nullptr);
    Expect("frame " + Where(stack_target_overflow_fault));
    if (!ExpectCallers(frames, count, reinterpret_cast<const void*>(&Recurse), stack_target_overflow_fault)) {
      std::exit(3);
    }
    Publish(true);
    asm volatile(
        "mov %%rsp, %%rax\n"
        "1:\n"
        "  sub $4096, %%rax\n"
        ".globl stack_target_overflow_fault\n"
        "stack_target_overflow_fault:\n"
        "  movb $0, (%%rax)\n"
        "  jmp 1b\n"
        :
        :
        : "rax", "memory");
  }
  return Recurse(depth + 1, bottom) + block[0];
}

}  // namespace

int wmain(int argc, wchar_t* argv[]) {
  if (argc != 4) return 2;
  const std::wstring mode = argv[3];
  const HMODULE module = ::LoadLibraryW(L"stack_target_module.dll");
  if (!module) return 3;
  using InvokeFunction = int (*)(int (*)(int), int);
  const auto invoke = reinterpret_cast<InvokeFunction>(
      reinterpret_cast<void*>(::GetProcAddress(module, "StackTargetInvokeCallback")));
  if (!invoke) return 3;

  skorrel::PipeReply reply = {};
  if (!registered_client::RegisterAndHandOverCrashes(argv[2], 0, &reply)) return 3;

  g_info = _wfopen(argv[1], L"wb");
  if (!g_info) return 3;
  std::fprintf(g_info, "pid=%lu\n", ::GetCurrentProcessId());
  std::fprintf(g_info, "main_thread=%lu\n", ::GetCurrentThreadId());

  if (mode != L"worker") std::fprintf(g_info, "crashed_thread=%lu\n", ::GetCurrentThreadId());
  if (mode == L"leaf") {
    CallLeaf();
  } else if (mode == L"alloca") {
    Alloca(static_cast<size_t>(300 + (::GetCurrentProcessId() & 0xFF)));
  } else if (mode == L"frame-pointer") {
    FramePointer(3);
  } else if (mode == L"dll-callback") {
    invoke(&Callback, 5);
  } else if (mode == L"worker") {
    DWORD id = 0;
    const HANDLE worker = ::CreateThread(nullptr, 0, WorkerMain, nullptr, CREATE_SUSPENDED, &id);
    if (!worker) return 3;
    std::fprintf(g_info, "crashed_thread=%lu\n", id);
    ::ResumeThread(worker);
    ::WaitForSingleObject(worker, 60000);
  } else if (mode == L"qsort") {
    int values[] = {3, 1, 2};
    std::qsort(values, 3, sizeof(int), &Compare);
  } else if (mode == L"raise") {
    Raise();
  } else if (mode == L"overflow") {
    // The stack's lowest address: the reservation the thread's stack limit lies in.
    MEMORY_BASIC_INFORMATION info;
    if (!::VirtualQuery(&info, &info, sizeof(info))) return 3;
    Recurse(0, reinterpret_cast<uintptr_t>(info.AllocationBase));
  } else {
    return 2;
  }
  return 3;
}
