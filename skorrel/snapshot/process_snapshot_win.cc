/*
 * Builds a snapshot of a suspended Windows process. Initialize opens the process through
 * process_reader_ and then fills, in order: system info, memory ranges reached from the PEB
 * (loader lists, process parameters, environment and an optional critical section), modules with
 * their published client streams filtered, unloaded modules, the merged client options, an
 * optional exception, threads, the memory map, and the ranges modules ask for. Every extra range
 * passes through AddMemorySnapshot, which drops empty ranges, ranges that are not fully readable,
 * and exact duplicates. The options are merged before the exception and the threads because their
 * shared indirect-memory budget depends on them. Accessors return pointers to objects owned by the
 * snapshot.
 */
#include "skorrel/snapshot/process_snapshot_win.h"

#include <algorithm>
#include <cstring>

#include "base/logging.h"
#include "base/strings/utf.h"
#include "skorrel/snapshot/client_streams.h"
#include "skorrel/snapshot/system_functions.h"
#include "skorrel/util/registration_protocol_win.h"

namespace skorrel {

namespace {

// Microseconds between 1601-01-01 and 1970-01-01.
constexpr uint64_t kEpochDeltaMicroseconds = 11644473600000000ull;
// The environment block has no recorded length; it ends at its first empty string.
constexpr size_t kMaxEnvironmentBlockSize = 65536;
// Bounds each loader-list walk, so a list whose links never lead back to its head still ends after
// this many entries.
constexpr size_t kMaxLoaderListEntries = internal::kMaxLoaderModules;
// Far more than the system's table ever holds; its sizes come from this process's own ntdll.
constexpr size_t kMaxUnloadTableBytes = 1024 * 1024;
// Element sizes reported below this are rejected before any table is read or decoded.
constexpr size_t kMinUnloadElementSize = 96;

// FILETIME counts 100-ns ticks since 1601. Dividing by 10 gives microseconds, and subtracting the
// delta moves the origin to 1970. The result is split into whole seconds and leftover
// microseconds; for example, 1,500,000 µs becomes {1, 500000}.
TimeValue SnapshotTimeNow() {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  const uint64_t microseconds = ((uint64_t{now.dwHighDateTime} << 32 | now.dwLowDateTime) / 10) - kEpochDeltaMicroseconds;
  return {static_cast<int64_t>(microseconds / 1000000), static_cast<int64_t>(microseconds % 1000000)};
}

// True when every bit of the pointer is set at the target's width, for example 0xFFFFFFFF with
// 32-bit Traits. The comparison is done in Traits::Pointer, so a 32-bit value is not widened
// first.
template <class Traits>
constexpr bool IsAllOnes(typename Traits::Pointer value) {
  return value == static_cast<typename Traits::Pointer>(~typename Traits::Pointer{0});
}

}  // namespace

namespace internal {

// Each field takes the first non-zero value seen. The cap is copied along with the gather flag for
// as long as that flag is still 0, so it follows each visited module until one module decides. For
// example, {1,0,0,10} then {0,0,0,20} gives {1,0,0,20}. The loop stops once all three flags are
// set, and empty input yields all zeros.
SkorrelInfoClientOptions MergeClientOptions(const std::vector<SkorrelInfoClientOptions>& module_options) {
  SkorrelInfoClientOptions merged;
  for (const SkorrelInfoClientOptions& module : module_options) {
    if (merged.handler_behavior == 0) merged.handler_behavior = module.handler_behavior;
    if (merged.system_crash_reporter_forwarding == 0) {
      merged.system_crash_reporter_forwarding = module.system_crash_reporter_forwarding;
    }
    if (merged.gather_indirectly_referenced_memory == 0) {
      merged.gather_indirectly_referenced_memory = module.gather_indirectly_referenced_memory;
      merged.indirectly_referenced_memory_cap = module.indirectly_referenced_memory_cap;
    }
    if (merged.handler_behavior != 0 && merged.system_crash_reporter_forwarding != 0 &&
        merged.gather_indirectly_referenced_memory != 0) {
      break;
    }
  }
  return merged;
}

}  // namespace internal

// CHECK forbids a second call. The time is taken before anything is read. When the exception
// fails, exception_ is cleared and false is returned, with initialized_ still false and the
// earlier parts left filled in.
bool ProcessSnapshotWin::Initialize(HANDLE process, ProcessSuspensionState suspension_state,
                                    WinVMAddress exception_information_address,
                                    WinVMAddress debug_critical_section_address) {
  CHECK(!initialized_);
  snapshot_time_ = SnapshotTimeNow();

  if (!process_reader_.Initialize(process, suspension_state)) return false;

  system_.Initialize(&process_reader_);

  // Traits picks the layouts of the PEB, loader and parameter structures for the target's bitness,
  // not the handler's.
  if (process_reader_.Is64Bit()) {
    AddMemorySnapshotsForProcessEnvironment<internal::Traits64>(debug_critical_section_address);
  } else {
    AddMemorySnapshotsForProcessEnvironment<internal::Traits32>(debug_critical_section_address);
  }

  std::vector<ProcessInfo::Module> process_modules;
  process_reader_.GetProcessInfo().Modules(&process_modules);
  for (const ProcessInfo::Module& process_module : process_modules) {
    auto module = std::make_unique<ModuleSnapshotWin>();
    // Modules whose Initialize fails are left out. Every module draws on the same
    // module_read_budget_, in the order the process info lists them.
    if (module->Initialize(&process_reader_, process_module, &module_read_budget_)) modules_.push_back(std::move(module));
  }

  // What the client published is checked now, while it is suspended, so that the writer only
  // meets streams that fit the caps and can be read.
  uint64_t client_stream_bytes = 0;
  // One running total, client_stream_bytes, is passed for every module in modules_ order.
  // Readability is judged against the process info's own view of the address space.
  const ProcessInfo& process_info = process_reader_.GetProcessInfo();
  for (const auto& module : modules_) {
    const std::vector<UserMinidumpStream> published = module->CustomMinidumpStreams();
    module->SetCustomMinidumpStreams(SelectClientStreams(
        published, [&process_info](const AddressRange& range) { return process_info.LoggingRangeIsFullyReadable(range); },
        module->Name(), &client_stream_bytes));
  }

  InitializeUnloadedModules();

  // One options record per kept module, in modules_ order, so "first" in the merge means the first
  // module that initialized.
  std::vector<SkorrelInfoClientOptions> module_options;
  module_options.reserve(modules_.size());
  for (const auto& module : modules_) {
    SkorrelInfoClientOptions options;
    module->GetSkorrelOptions(&options.handler_behavior, &options.system_crash_reporter_forwarding,
                              &options.gather_indirectly_referenced_memory,
                              &options.indirectly_referenced_memory_cap);
    module_options.push_back(options);
  }
  options_ = internal::MergeClientOptions(module_options);
  // The cap is the client's word; the handler holds one small record per range kept.
  options_.indirectly_referenced_memory_cap =
      std::min(options_.indirectly_referenced_memory_cap, kMaxIndirectlyReferencedMemory);
  // When gathering is exactly kTriStateEnabled, this points at the cap stored inside options_; for
  // any other value it is null. The exception and every thread receive the same pointer, the
  // exception first.
  uint32_t* const budget_remaining =
      options_.gather_indirectly_referenced_memory == internal::kTriStateEnabled
          ? &options_.indirectly_referenced_memory_cap
          : nullptr;

  // The record is read from the client at the given address. If that read fails, or the exception
  // snapshot cannot be built from it, the whole Initialize fails.
  if (exception_information_address != 0) {
    ExceptionInformation exception_information;
    if (!process_reader_.Memory()->Read(exception_information_address, sizeof(exception_information),
                                        &exception_information)) {
      LOG(ERROR) << "ReadMemory ExceptionInformation failed";
      return false;
    }
    exception_ = std::make_unique<ExceptionSnapshotWin>();
    if (!exception_->Initialize(&process_reader_, exception_information.thread_id,
                                exception_information.exception_pointers, budget_remaining)) {
      exception_.reset();
      return false;
    }
  }

  // Threads whose snapshot fails are skipped and do not fail the process snapshot.
  for (const ProcessReaderWin::Thread& process_reader_thread : process_reader_.Threads()) {
    auto thread = std::make_unique<ThreadSnapshotWin>();
    if (thread->Initialize(&process_reader_, process_reader_thread, budget_remaining)) {
      threads_.push_back(std::move(thread));
    }
  }

  for (const internal::MemoryBasicInformation64& region : process_reader_.GetProcessInfo().MemoryInfo()) {
    memory_map_.push_back({region});
  }

  // The ranges modules ask for are added last. Any exact repeat of a range added earlier is
  // dropped by AddMemorySnapshot.
  for (const auto& module : modules_) {
    for (const AddressRange& range : module->ExtraMemoryRanges()) AddMemorySnapshot(range.base, range.size);
  }

  initialized_ = true;
  return true;
}

uint32_t ProcessSnapshotWin::ProcessID() const { return process_reader_.GetProcessInfo().ProcessID(); }

uint32_t ProcessSnapshotWin::ParentProcessID() const { return process_reader_.GetProcessInfo().ParentProcessID(); }

TimeValue ProcessSnapshotWin::ProcessStartTime() const {
  TimeValue start_time;
  process_reader_.StartTime(&start_time);
  return start_time;
}

// Both outputs are zeroed before the reader is asked for the times.
void ProcessSnapshotWin::ProcessCPUTimes(TimeValue* user_time, TimeValue* system_time) const {
  *user_time = {};
  *system_time = {};
  process_reader_.ProcessTimes(user_time, system_time);
}

// The pointers returned by this and the other list accessors stay valid only while this snapshot
// lives.
std::vector<const ThreadSnapshot*> ProcessSnapshotWin::Threads() const {
  std::vector<const ThreadSnapshot*> threads;
  threads.reserve(threads_.size());
  for (const auto& thread : threads_) threads.push_back(thread.get());
  return threads;
}

std::vector<const ModuleSnapshot*> ProcessSnapshotWin::Modules() const {
  std::vector<const ModuleSnapshot*> modules;
  modules.reserve(modules_.size());
  for (const auto& module : modules_) modules.push_back(module.get());
  return modules;
}

std::vector<const MemoryMapRegionSnapshot*> ProcessSnapshotWin::MemoryMap() const {
  std::vector<const MemoryMapRegionSnapshot*> regions;
  regions.reserve(memory_map_.size());
  for (const MemoryMapRegionSnapshot& region : memory_map_) regions.push_back(&region);
  return regions;
}

// The list is rebuilt on every call, with each type name converted from UTF-16 to UTF-8.
std::vector<HandleSnapshot> ProcessSnapshotWin::Handles() const {
  std::vector<HandleSnapshot> handles;
  for (const ProcessInfo::Handle& handle : process_reader_.GetProcessInfo().Handles()) {
    handles.push_back({base::WideToUTF8(handle.type_name), handle.handle, handle.attributes, handle.granted_access,
                       handle.pointer_count, handle.handle_count});
  }
  return handles;
}

std::vector<const MemorySnapshot*> ProcessSnapshotWin::ExtraMemory() const {
  std::vector<const MemorySnapshot*> memory;
  memory.reserve(extra_memory_.size());
  for (const auto& snapshot : extra_memory_) memory.push_back(snapshot.get());
  return memory;
}

// The checks run in order: zero size, then readability, then an exact address-and-size match
// against the ranges already kept. Overlapping ranges that are not identical are both kept. The
// duplicate test is a linear scan, so adding n ranges costs on the order of n² comparisons.
void ProcessSnapshotWin::AddMemorySnapshot(WinVMAddress address, WinVMSize size) {
  if (size == 0) return;
  if (!process_reader_.GetProcessInfo().LoggingRangeIsFullyReadable({address, size})) return;
  const bool already_listed =
      std::any_of(extra_memory_.begin(), extra_memory_.end(), [address, size](const auto& snapshot) {
        return snapshot->Address() == address && snapshot->Size() == size;
      });
  if (already_listed) return;
  auto snapshot = std::make_unique<MemorySnapshotGeneric>();
  snapshot->Initialize(process_reader_.Memory(), address, size);
  extra_memory_.push_back(std::move(snapshot));
}

// A UNICODE_STRING's Length counts bytes and excludes any terminator, so the range covers exactly
// the characters. An empty string has Length 0 and is dropped.
template <class Traits>
void ProcessSnapshotWin::AddMemorySnapshotForUnicodeString(const internal::UnicodeString<Traits>& string) {
  AddMemorySnapshot(string.Buffer, string.Length);
}

// Each Flink points at the link field inside the next entry, so subtracting link_offset gives that
// entry's start; for example, link 0x1010 with offset 0x10 gives entry 0x1000. The walk stops at
// the entry limit, on returning to the head, on a link below link_offset (whose subtraction would
// wrap), on an entry that cannot be read, or right after the entry that the head's Blink names.
template <class Traits>
void ProcessSnapshotWin::AddMemorySnapshotsForLoaderList(WinVMAddress list_head_address,
                                                         const internal::ListEntry<Traits>& head,
                                                         size_t link_offset) {
  const ProcessMemory* memory = process_reader_.Memory();
  WinVMAddress link = head.Flink;
  for (size_t visited = 0; visited < kMaxLoaderListEntries && link != list_head_address && link >= link_offset;
       ++visited) {
    const WinVMAddress entry_address = link - link_offset;
    internal::LdrDataTableEntry<Traits> entry;
    if (!memory->Read(entry_address, sizeof(entry), &entry)) break;
    AddMemorySnapshot(entry_address, sizeof(entry));
    AddMemorySnapshotForUnicodeString(entry.FullDllName);
    AddMemorySnapshotForUnicodeString(entry.BaseDllName);
    if (link == head.Blink) break;
    internal::ListEntry<Traits> links;
    // The next Flink is taken from the copy of the entry just read, so advancing needs no further
    // read of the target.
    std::memcpy(&links, reinterpret_cast<const uint8_t*>(&entry) + link_offset, sizeof(links));
    link = links.Flink;
  }
}

// Reads as much of the first 64 KiB as is readable, then scans in 2-byte steps, keeping to UTF-16
// code units, for four zero bytes: a terminator followed by an empty string. For "A=1" the bytes
// are A,0,=,0,1,0,0,0,0,0; the zeros first line up at offset 6, giving length 10. If no such pair
// is found, everything readable is kept.
void ProcessSnapshotWin::AddMemorySnapshotForEnvironment(WinVMAddress environment) {
  if (!environment) return;
  std::vector<uint8_t> block(kMaxEnvironmentBlockSize);
  const size_t read = process_reader_.Memory()->ReadAvailableMemory(environment, block.size(), block.data());
  size_t length = read;
  for (size_t offset = 0; offset + 4 <= read; offset += 2) {
    if (block[offset] == 0 && block[offset + 1] == 0 && block[offset + 2] == 0 && block[offset + 3] == 0) {
      length = offset + 4;
      break;
    }
  }
  AddMemorySnapshot(environment, length);
}

// The PEB range comes from process info. If the PEB itself cannot be read, nothing further is
// added, including the critical section. A failed loader-data read does not stop the process
// parameters. Each list-head address is Ldr plus the list's offset, and the walk compares links
// against it to detect the end.
template <class Traits>
void ProcessSnapshotWin::AddMemorySnapshotsForProcessEnvironment(WinVMAddress debug_critical_section_address) {
  const ProcessMemory* memory = process_reader_.Memory();
  WinVMAddress peb_address;
  WinVMSize peb_size;
  process_reader_.GetProcessInfo().Peb(&peb_address, &peb_size);
  AddMemorySnapshot(peb_address, peb_size);

  internal::Peb<Traits> peb;
  if (!memory->Read(peb_address, sizeof(peb), &peb)) {
    LOG(ERROR) << "ReadMemory PEB";
    return;
  }

  internal::PebLdrData<Traits> ldr;
  if (!memory->Read(peb.Ldr, sizeof(ldr), &ldr)) {
    LOG(ERROR) << "ReadMemory PEB_LDR_DATA";
  } else {
    AddMemorySnapshot(peb.Ldr, sizeof(ldr));
    using Entry = internal::LdrDataTableEntry<Traits>;
    AddMemorySnapshotsForLoaderList<Traits>(
        peb.Ldr + offsetof(internal::PebLdrData<Traits>, InLoadOrderModuleList), ldr.InLoadOrderModuleList,
        offsetof(Entry, InLoadOrderLinks));
    AddMemorySnapshotsForLoaderList<Traits>(
        peb.Ldr + offsetof(internal::PebLdrData<Traits>, InMemoryOrderModuleList), ldr.InMemoryOrderModuleList,
        offsetof(Entry, InMemoryOrderLinks));
    AddMemorySnapshotsForLoaderList<Traits>(
        peb.Ldr + offsetof(internal::PebLdrData<Traits>, InInitializationOrderModuleList),
        ldr.InInitializationOrderModuleList, offsetof(Entry, InInitializationOrderLinks));
  }

  internal::RtlUserProcessParameters<Traits> parameters;
  if (!memory->Read(peb.ProcessParameters, sizeof(parameters), &parameters)) {
    LOG(ERROR) << "ReadMemory RTL_USER_PROCESS_PARAMETERS";
  } else {
    AddMemorySnapshot(peb.ProcessParameters, sizeof(parameters));
    AddMemorySnapshotForUnicodeString(parameters.CurrentDirectory.DosPath);
    AddMemorySnapshotForUnicodeString(parameters.DllPath);
    AddMemorySnapshotForUnicodeString(parameters.ImagePathName);
    AddMemorySnapshotForUnicodeString(parameters.CommandLine);
    AddMemorySnapshotForUnicodeString(parameters.WindowTitle);
    AddMemorySnapshotForUnicodeString(parameters.DesktopInfo);
    AddMemorySnapshotForUnicodeString(parameters.ShellInfo);
    AddMemorySnapshotForUnicodeString(parameters.RuntimeData);
    AddMemorySnapshotForEnvironment(parameters.Environment);
  }

  // A client that registered without one hands over 0.
  if (debug_critical_section_address == 0) return;
  internal::RtlCriticalSection<Traits> critical_section;
  if (!memory->Read(debug_critical_section_address, sizeof(critical_section), &critical_section)) {
    LOG(ERROR) << "failed to read RTL_CRITICAL_SECTION";
    return;
  }
  AddMemorySnapshot(debug_critical_section_address, sizeof(critical_section));
  // A DebugInfo with every bit set is treated as having no debug record, and none is added.
  if (!IsAllOnes<Traits>(critical_section.DebugInfo)) {
    AddMemorySnapshot(critical_section.DebugInfo, sizeof(internal::RtlCriticalSectionDebug<Traits>));
  }
}

// The unload trace is found through this process's own ntdll, so targets that are not 64-bit are
// skipped with a log message. Missing function results, an element size below the minimum, a null
// table address, or a table over 1 MiB all leave the list empty.
void ProcessSnapshotWin::InitializeUnloadedModules() {
  if (!process_reader_.Is64Bit()) {
    LOG(ERROR) << "reading unloaded modules across bitness not currently supported";
    return;
  }
  const auto get_trace = internal::GetSystemFunctions().RtlGetUnloadEventTraceEx;
  if (!get_trace) return;
  ULONG* element_size = nullptr;
  ULONG* element_count = nullptr;
  void* event_trace = nullptr;
  get_trace(&element_size, &element_count, &event_trace);
  if (!element_size || !element_count || !event_trace) return;
  if (*element_size < kMinUnloadElementSize) {
    LOG(ERROR) << "unexpected unloaded module list element size";
    return;
  }

  // ntdll sits at the same address in every process, so the trace pointer's location here is
  // its location in the target.
  uint64_t trace_address = 0;
  if (!process_reader_.Memory()->Read(reinterpret_cast<uintptr_t>(event_trace), sizeof(trace_address),
                                      &trace_address)) {
    LOG(ERROR) << "failed to read target address";
    return;
  }
  if (trace_address == 0) return;

  // Computed in size_t from two ULONGs, then capped before anything is allocated. For example, a
  // 160-byte element × 64 entries gives 10,240 bytes.
  const size_t size = size_t{*element_size} * *element_count;
  if (size > kMaxUnloadTableBytes) {
    LOG(ERROR) << "unexpected unloaded module list size " << size;
    return;
  }
  std::vector<uint8_t> table(size);
  if (!process_reader_.Memory()->Read(trace_address, table.size(), table.data())) {
    LOG(ERROR) << "failed to read unloaded module data";
    return;
  }
  // Entries are decoded at the reported element stride. Each name's code units are turned into a
  // std::wstring and then into UTF-8.
  for (const internal::UnloadedModuleEntry& entry : internal::DecodeUnloadEventTrace(table, *element_size)) {
    const std::wstring name(entry.name.begin(), entry.name.end());
    unloaded_modules_.push_back({entry.base, entry.size, entry.checksum, entry.timestamp, base::WideToUTF8(name)});
  }
}

}  // namespace skorrel
