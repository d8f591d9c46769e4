// A client that lies to its handler about everything the handler reads from it, to show that no
// claim costs the handler its memory, its time or the dump.
//   hostile_client INFO_FILE PIPE_NAME [unwind]
// It registers with the handler at PIPE_NAME and asks for a dump without a crash after each of:
//   1. publishing a stream of 1 GiB at an unmapped address, one of the type of the handler's
//      stability report, and one ordinary stream ("kept stream");
//   2. linking 4096 entries into its loader list that name one image whose header claims 0xFFFF
//      sections, none of them the module information section (undone after the dump);
//   3. giving a parked thread stack bounds that claim 1 GiB of committed memory, with gathering
//      of indirectly referenced memory on (undone after the dump);
// and then crashes. With "unwind" it instead makes every entry of its own exception directory
// name itself as its unwind data, a chain without end, asks for one dump without a crash
// (step 4), puts the directory back and exits 0. It writes "step<N>_ms=<time the dump took>" and
// facts about itself to INFO_FILE as it goes. Exit codes of its own: 2 bad usage, 3 set-up failed, 4 not terminated in
// time, 10 + N when the dump of step N was not completed.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "skorrel/client/skorrel_client_win.h"
#include "skorrel/client/skorrel_info.h"
#include "skorrel/snapshot/process_types.h"
#include "skorrel/util/registration_protocol_win.h"

namespace {

using skorrel::internal::LdrDataTableEntry;
using skorrel::internal::Peb;
using skorrel::internal::PebLdrData;
using skorrel::internal::Traits64;

constexpr uint64_t kGiB = 1ull << 30;
constexpr DWORD kDumpTimeoutMs = 120000;
constexpr int kFakeModules = 4096;
constexpr uint16_t kFakeSectionCount = 0xFFFF;

skorrel::ExceptionInformation g_crash_information;
skorrel::ExceptionInformation g_non_crash_information;
uint32_t g_owed_completions = 0;
HANDLE g_crash_event = nullptr;
FILE* g_info = nullptr;

const char kKeptStream[] = "kept stream";
const char kFakeStabilityReport[] = "not the handler's stability report";

LONG WINAPI Filter(EXCEPTION_POINTERS* pointers) {
  g_crash_information.thread_id = ::GetCurrentThreadId();
  g_crash_information.exception_pointers = reinterpret_cast<uintptr_t>(pointers);
  ::SetEvent(g_crash_event);
  ::Sleep(120000);
  ::TerminateProcess(::GetCurrentProcess(), 4);
  return EXCEPTION_CONTINUE_SEARCH;
}

bool DumpNow(const skorrel::internal::NonCrashDumpChannel& channel, int step) {
  CONTEXT context;
  ::RtlCaptureContext(&context);
  const ULONGLONG start = ::GetTickCount64();
  const bool done = skorrel::internal::RequestDumpWithoutCrash(channel, context, kDumpTimeoutMs);
  fprintf(g_info, "step%d_ms=%llu\n", step, ::GetTickCount64() - start);
  fflush(g_info);
  return done;
}

PebLdrData<Traits64>* LoaderData() {
  const Peb<Traits64>* peb = nullptr;
  asm("movq %%gs:0x60, %0" : "=r"(peb));
  return reinterpret_cast<PebLdrData<Traits64>*>(static_cast<uintptr_t>(peb->Ldr));
}

// An image of headers only: its file header claims 0xFFFF sections, whose all-zero headers all
// lie inside it.
uint8_t* BuildFakeImage(size_t* size) {
  *size = 0x1000 + size_t{kFakeSectionCount} * sizeof(IMAGE_SECTION_HEADER);
  auto* image = static_cast<uint8_t*>(::VirtualAlloc(nullptr, *size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  if (!image) return nullptr;
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(image);
  dos->e_magic = IMAGE_DOS_SIGNATURE;
  dos->e_lfanew = 0x80;
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS64*>(image + 0x80);
  nt->Signature = IMAGE_NT_SIGNATURE;
  nt->FileHeader.Machine = IMAGE_FILE_MACHINE_AMD64;
  nt->FileHeader.NumberOfSections = kFakeSectionCount;
  nt->FileHeader.SizeOfOptionalHeader = sizeof(IMAGE_OPTIONAL_HEADER64);
  nt->OptionalHeader.Magic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
  nt->OptionalHeader.SizeOfImage = static_cast<DWORD>(*size);
  nt->OptionalHeader.NumberOfRvaAndSizes = IMAGE_NUMBEROF_DIRECTORY_ENTRIES;
  return image;
}

struct ParkedThread {
  HANDLE thread = nullptr;
  HANDLE ready = nullptr;
  HANDLE restore = nullptr;
  uint8_t* claimed = nullptr;
};

// Claims `claimed` (1 GiB) as its stack until told to give the claim up, then sleeps.
DWORD WINAPI ParkedMain(void* argument) {
  auto* parked = static_cast<ParkedThread*>(argument);
  NT_TIB* tib = reinterpret_cast<NT_TIB*>(::NtCurrentTeb());
  void* const base = tib->StackBase;
  void* const limit = tib->StackLimit;
  tib->StackLimit = parked->claimed;
  tib->StackBase = parked->claimed + kGiB;
  ::SetEvent(parked->ready);
  ::WaitForSingleObject(parked->restore, INFINITE);
  tib->StackBase = base;
  tib->StackLimit = limit;
  ::SetEvent(parked->ready);
  ::Sleep(INFINITE);
  return 0;
}

__attribute__((noinline)) void CrashHere(volatile int* target) { *target = 42; }

// Step 4: the program's own unwind data turned into endless chains while a dump is taken. No
// exception may be raised meanwhile: the system would unwind with the same data.
int DumpWithLoopingUnwindData(const skorrel::internal::NonCrashDumpChannel& channel) {
  auto* const base = reinterpret_cast<uint8_t*>(::GetModuleHandleW(nullptr));
  const auto* nt =
      reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
  const IMAGE_DATA_DIRECTORY directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXCEPTION];
  if (directory.VirtualAddress == 0 || directory.Size < sizeof(RUNTIME_FUNCTION)) return 3;
  auto* const functions = reinterpret_cast<RUNTIME_FUNCTION*>(base + directory.VirtualAddress);
  const size_t count = directory.Size / sizeof(RUNTIME_FUNCTION);
  DWORD protection = 0;
  if (!::VirtualProtect(functions, directory.Size, PAGE_READWRITE, &protection)) return 3;
  std::vector<DWORD> saved(count);
  for (size_t i = 0; i < count; ++i) {
    saved[i] = functions[i].UnwindData;
    // The low bit says the data is another entry: this one.
    functions[i].UnwindData = static_cast<DWORD>(reinterpret_cast<uint8_t*>(&functions[i]) - base) | 1;
  }
  fprintf(g_info, "looping_entries=%zu\n", count);
  const bool done = DumpNow(channel, 4);
  for (size_t i = 0; i < count; ++i) functions[i].UnwindData = saved[i];
  ::VirtualProtect(functions, directory.Size, protection, &protection);
  fclose(g_info);
  return done ? 0 : 14;
}

}  // namespace

int wmain(int argc, wchar_t* argv[]) {
  if (argc != 3 && (argc != 4 || std::wstring(argv[3]) != L"unwind")) return 2;
  g_info = _wfopen(argv[1], L"wb");
  if (!g_info) return 3;

  const skorrel::PipeMessage message = skorrel::RegistrationMessage(
      ::GetCurrentProcessId(), reinterpret_cast<uintptr_t>(&g_crash_information),
      reinterpret_cast<uintptr_t>(&g_non_crash_information), 0);
  skorrel::PipeReply reply = {};
  if (!skorrel::SendToHandlerServer(argv[2], message, &reply)) return 3;
  g_crash_event = skorrel::Uint32ToHandle(reply.request_crash_dump_event);
  const skorrel::internal::NonCrashDumpChannel channel = {
      skorrel::Uint32ToHandle(reply.request_non_crash_dump_event),
      skorrel::Uint32ToHandle(reply.non_crash_dump_completed_event), &g_non_crash_information, &g_owed_completions};
  ::SetUnhandledExceptionFilter(Filter);
  fprintf(g_info, "pid=%lu\nmain_thread=%lu\n", ::GetCurrentProcessId(), ::GetCurrentThreadId());
  if (argc == 4) return DumpWithLoopingUnwindData(channel);

  // 1. Streams: one of 1 GiB where nothing is mapped, one of a type only the handler writes.
  void* const unmapped = ::VirtualAlloc(nullptr, 64 * 1024, MEM_RESERVE, PAGE_NOACCESS);
  if (!unmapped) return 3;
  skorrel::AddUserDataMinidumpStream(0x4B6B1001, unmapped, kGiB);
  skorrel::AddUserDataMinidumpStream(0x4B6B0002, kFakeStabilityReport, sizeof(kFakeStabilityReport));
  skorrel::AddUserDataMinidumpStream(0x4B6B1002, kKeptStream, sizeof(kKeptStream));
  if (!DumpNow(channel, 1)) return 11;

  // 2. The loader list names one fake image thousands of times.
  size_t image_size = 0;
  uint8_t* const image = BuildFakeImage(&image_size);
  if (!image) return 3;
  static const wchar_t kFakeName[] = L"C:\\fake\\sections.dll";
  std::vector<LdrDataTableEntry<Traits64>> entries(kFakeModules);
  PebLdrData<Traits64>* const ldr = LoaderData();
  auto& head = ldr->InLoadOrderModuleList;
  const uint64_t head_address = reinterpret_cast<uintptr_t>(&head);
  const uint64_t old_last = head.Blink;
  for (int i = 0; i < kFakeModules; ++i) {
    LdrDataTableEntry<Traits64>& entry = entries[i];
    std::memset(&entry, 0, sizeof(entry));
    entry.DllBase = reinterpret_cast<uintptr_t>(image);
    entry.SizeOfImage = static_cast<uint32_t>(image_size);
    entry.FullDllName.Length = sizeof(kFakeName) - sizeof(wchar_t);
    entry.FullDllName.MaximumLength = sizeof(kFakeName);
    entry.FullDllName.Buffer = reinterpret_cast<uintptr_t>(kFakeName);
    entry.BaseDllName = entry.FullDllName;
    entry.InLoadOrderLinks.Flink = i + 1 < kFakeModules ? reinterpret_cast<uintptr_t>(&entries[i + 1]) : head_address;
    entry.InLoadOrderLinks.Blink = i > 0 ? reinterpret_cast<uintptr_t>(&entries[i - 1]) : old_last;
  }
  auto* const last = reinterpret_cast<LdrDataTableEntry<Traits64>*>(static_cast<uintptr_t>(old_last));
  last->InLoadOrderLinks.Flink = reinterpret_cast<uintptr_t>(&entries[0]);
  head.Blink = reinterpret_cast<uintptr_t>(&entries[kFakeModules - 1]);
  fprintf(g_info, "fake_image=%llx\n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(image)));
  const bool step2 = DumpNow(channel, 2);
  last->InLoadOrderLinks.Flink = head_address;
  head.Blink = old_last;
  if (!step2) return 12;

  // 3. A thread whose stack claims 1 GiB of committed (never touched) memory, scanned for
  // pointers.
  ParkedThread parked;
  parked.claimed = static_cast<uint8_t*>(::VirtualAlloc(nullptr, kGiB, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  parked.ready = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  parked.restore = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!parked.claimed || !parked.ready || !parked.restore) return 3;
  DWORD parked_id = 0;
  parked.thread = ::CreateThread(nullptr, 0, ParkedMain, &parked, 0, &parked_id);
  if (!parked.thread || ::WaitForSingleObject(parked.ready, 30000) != WAIT_OBJECT_0) return 3;
  skorrel::SetGatherIndirectlyReferencedMemory(skorrel::internal::kTriStateEnabled, 1024 * 1024);
  fprintf(g_info, "parked_thread=%lu\nclaimed_stack=%llx\n", parked_id,
          static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(parked.claimed)));
  const bool step3 = DumpNow(channel, 3);
  ::SetEvent(parked.restore);
  if (::WaitForSingleObject(parked.ready, 30000) != WAIT_OBJECT_0) return 3;
  ::VirtualFree(parked.claimed, 0, MEM_RELEASE);
  if (!step3) return 13;

  // 4. The crash, with everything published in step 1 still in place.
  fprintf(g_info, "crash_function=%llx\n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&CrashHere)));
  fclose(g_info);
  CrashHere(reinterpret_cast<volatile int*>(static_cast<uintptr_t>(0x10)));
  return 3;
}
