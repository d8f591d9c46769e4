// A client with a small guard-page allocator of its own, laid out as the crash handler reads the
// client allocators' state: it registers with a handler's pipe, publishes the state's address
// as the "varn-asan-malloc" annotation, makes one bad access that the allocator would catch and
// crashes on it.
//   allocator_crash_target INFO_FILE PIPE_NAME use-after-free|buffer-overflow
// "use-after-free" allocates in slot 1, frees (the page becomes inaccessible) and reads the
// freed object; "buffer-overflow" allocates 64 bytes at the end of slot 2's page and writes one
// byte past them, into the guard page. Before crashing it writes "key=value" lines about the
// state, the object and the recorded traces to INFO_FILE. Exit codes of its own: 2 bad usage,
// 3 set-up failed, 4 not terminated in time.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "components/varn_asan/crash_handler/allocator_state.h"
#include "skorrel/client/skorrel_info.h"
#include "skorrel/util/registration_protocol_win.h"

namespace {

constexpr uint64_t kSlots = 4;
constexpr uint64_t kObjectSize = 64;

skorrel::ExceptionInformation g_crash_information;
skorrel::ExceptionInformation g_non_crash_information;
HANDLE g_crash_event = nullptr;

varn_asan::AllocatorState g_state;
varn_asan::SlotMetadata g_metadata[kSlots];
uint16_t g_slot_to_metadata[kSlots];
skorrel::StringAnnotation<24> g_state_annotation("varn-asan-malloc");

LONG WINAPI Filter(EXCEPTION_POINTERS* pointers) {
  g_crash_information.thread_id = ::GetCurrentThreadId();
  g_crash_information.exception_pointers = reinterpret_cast<uintptr_t>(pointers);
  ::SetEvent(g_crash_event);
  ::Sleep(60000);
  ::TerminateProcess(::GetCurrentProcess(), 4);
  return EXCEPTION_CONTINUE_SEARCH;
}

// Appends `frames` to the pool as zigzag varint deltas; returns the bytes written.
uint16_t PackTrace(const std::vector<uint64_t>& frames, uint8_t* pool) {
  uint16_t length = 0;
  uint64_t previous = 0;
  for (const uint64_t frame : frames) {
    const int64_t delta = static_cast<int64_t>(frame - previous);
    uint64_t value = (static_cast<uint64_t>(delta) << 1) ^ static_cast<uint64_t>(delta >> 63);
    previous = frame;
    do {
      uint8_t byte = value & 0x7F;
      value >>= 7;
      if (value) byte |= 0x80;
      pool[length++] = byte;
    } while (value);
  }
  return length;
}

void PrintFrames(FILE* file, const char* key, const std::vector<uint64_t>& frames) {
  fprintf(file, "%s=", key);
  for (size_t i = 0; i < frames.size(); ++i) fprintf(file, "%s%llx", i ? "," : "", frames[i]);
  fprintf(file, "\n");
}

uint64_t Address(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

// Frames that differ in both directions, so that negative deltas are exercised.
std::vector<uint64_t> AllocationFrames() {
  return {Address(reinterpret_cast<const void*>(&PackTrace)), Address(reinterpret_cast<const void*>(&Filter)),
          Address(reinterpret_cast<const void*>(&PrintFrames)), 0x7FFE0000};
}
std::vector<uint64_t> DeallocationFrames() {
  return {Address(reinterpret_cast<const void*>(&Filter)), Address(reinterpret_cast<const void*>(&PackTrace))};
}

}  // namespace

int wmain(int argc, wchar_t* argv[]) {
  if (argc != 4) return 2;
  const std::wstring mode = argv[3];
  const bool use_after_free = mode == L"use-after-free";
  if (!use_after_free && mode != L"buffer-overflow") return 2;

  const uint64_t region_size = kSlots * varn_asan::kSlotStride + varn_asan::kGuardPageSize;
  auto* region = static_cast<uint8_t*>(::VirtualAlloc(nullptr, region_size, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS));
  if (!region) return 3;
  const uint64_t base = Address(region);
  g_state.pages_base_addr = base;
  g_state.pages_end_addr = base + region_size;
  g_state.first_page_addr = base + varn_asan::kGuardPageSize;
  g_state.num_metadata = kSlots;
  g_state.total_requested_slots = kSlots;
  g_state.total_reserved_slots = kSlots;
  g_state.page_size = varn_asan::kGuardPageSize;
  g_state.metadata_addr = Address(g_metadata);
  g_state.slot_to_metadata_addr = Address(g_slot_to_metadata);
  for (uint16_t& entry : g_slot_to_metadata) entry = varn_asan::kFreeSlotIndex;

  // The object sits at the end of its slot's page, so that one byte past it is in the guard page.
  const uint64_t slot = use_after_free ? 1 : 2;
  const uint64_t metadata_index = use_after_free ? 0 : 1;
  uint8_t* page = region + varn_asan::kGuardPageSize + slot * varn_asan::kSlotStride;
  DWORD old_protection;
  if (!::VirtualProtect(page, varn_asan::kGuardPageSize, PAGE_READWRITE, &old_protection)) return 3;
  uint8_t* object = page + varn_asan::kGuardPageSize - kObjectSize;
  varn_asan::SlotMetadata& metadata = g_metadata[metadata_index];
  metadata.alloc_ptr = Address(object);
  metadata.alloc_size = kObjectSize;
  metadata.alloc.thread_id = ::GetCurrentThreadId();
  metadata.alloc.trace_len = PackTrace(AllocationFrames(), metadata.stack_trace_pool);
  metadata.alloc.trace_collected = 1;
  g_slot_to_metadata[slot] = static_cast<uint16_t>(metadata_index);
  if (use_after_free) {
    metadata.dealloc.thread_id = ::GetCurrentThreadId();
    metadata.dealloc.trace_len =
        PackTrace(DeallocationFrames(), metadata.stack_trace_pool + metadata.alloc.trace_len);
    metadata.dealloc.trace_collected = 1;
    if (!::VirtualProtect(page, varn_asan::kGuardPageSize, PAGE_NOACCESS, &old_protection)) return 3;
  }

  char address_text[24];
  snprintf(address_text, sizeof(address_text), "0x%llx", Address(&g_state));
  g_state_annotation.Set(address_text);

  const skorrel::PipeMessage message =
      skorrel::RegistrationMessage(::GetCurrentProcessId(), reinterpret_cast<uintptr_t>(&g_crash_information),
                                   reinterpret_cast<uintptr_t>(&g_non_crash_information));
  skorrel::PipeReply reply = {};
  if (!skorrel::SendToHandlerServer(argv[2], message, &reply)) return 3;
  g_crash_event = skorrel::Uint32ToHandle(reply.request_crash_dump_event);
  ::SetUnhandledExceptionFilter(Filter);

  FILE* file = _wfopen(argv[1], L"wb");
  if (!file) return 3;
  fprintf(file, "pid=%lu\n", ::GetCurrentProcessId());
  fprintf(file, "thread=%lu\n", ::GetCurrentThreadId());
  fprintf(file, "region_start=%llx\n", base);
  fprintf(file, "region_size=%llx\n", region_size);
  fprintf(file, "allocation=%llx\n", Address(object));
  PrintFrames(file, "allocation_trace", AllocationFrames());
  if (use_after_free) PrintFrames(file, "deallocation_trace", DeallocationFrames());
  fclose(file);

  volatile uint8_t* target = use_after_free ? object : object + kObjectSize;
  if (use_after_free) {
    (void)*target;
  } else {
    *target = 1;
  }
  return 3;
}
