/*
 * Decodes structures read from another process or returned in system query buffers into plain
 * vectors and strings. Target memory comes only through TargetReader::ReadRaw; ReadStruct and
 * ReadUpTo wrap it, and ReadProcessData chains PEB, process parameters, command line and loader
 * data into ReadModuleList. ReadMemoryMap builds the address-ordered map that ReadableRangesOf
 * searches by halving, so the map must come from it or be sorted the same way. Buffer decoders
 * copy each record out with memcpy and clamp counts and offsets to the buffer before reading.
 */
#include "skorrel/snapshot/target_decoders.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>

#include "absl/strings/str_format.h"
#include "base/logging.h"

namespace skorrel::internal {
namespace {

// The end of a range, held at the top of the address space when base + size would wrap.
uint64_t SaturatedEnd(uint64_t base, uint64_t size) {
  // Example: base 0xFFFFFFFFFFFFF000 with size 0x2000 would wrap, so the result is UINT64_MAX.
  return size > std::numeric_limits<uint64_t>::max() - base ? std::numeric_limits<uint64_t>::max() : base + size;
}

}  // namespace

// Callers rely on a true result meaning the buffer was filled completely, so a complete call that
// copied fewer bytes is also rejected.
bool ReadStruct(const TargetReader& reader, WinVMAddress address, size_t size, void* buffer, const char* what) {
  size_t bytes_read = 0;
  if (reader.ReadRaw(address, size, buffer, &bytes_read) != RawRead::kComplete) {
    LOG(ERROR) << "ReadProcessMemory " << what;
    return false;
  }
  if (bytes_read != size) {
    LOG(ERROR) << "ReadProcessMemory " << what << " incorrect size";
    return false;
  }
  return true;
}

int64_t ReadUpTo(const TargetReader& reader, WinVMAddress address, size_t size, void* buffer) {
  constexpr size_t kPageSize = 4096;
  size_t bytes_read = 0;
  RawRead result = reader.ReadRaw(address, size, buffer, &bytes_read);
  if (result == RawRead::kPartialCopy) {
    // This retries only the first page. For example, address 0x1FF0 gives 4096 - 0xFF0 = 16 bytes,
    // even when more of the request was readable.
    const size_t first_page = std::min<size_t>(size, kPageSize - address % kPageSize);
    // bytes_read is reset so the result reflects only the retry.
    bytes_read = 0;
    result = reader.ReadRaw(address, first_page, buffer, &bytes_read);
  }
  if (result != RawRead::kComplete) {
    LOG(ERROR) << "ReadMemory at 0x" << std::hex << address << std::dec << " of " << size << " bytes failed";
    return -1;
  }
  // This may be less than size after a partial copy, so callers must use the returned count.
  return static_cast<int64_t>(bytes_read);
}

template <class Traits>
bool ReadUnicodeString(const TargetReader& reader, const UnicodeString<Traits>& string, std::wstring* result) {
  // The string is cleared first, so on any failure the caller sees an empty string.
  result->clear();
  if (string.Length == 0) return true;
  // Length is 16 bits, so a lying target costs at most 64 KiB here.
  std::wstring text(string.Length / sizeof(wchar_t), L'\0');
  // A Length of 1 gives zero characters; this returns before issuing a read of zero bytes.
  if (text.empty()) return true;
  if (!ReadStruct(reader, string.Buffer, text.size() * sizeof(wchar_t), text.data(), "UNICODE_STRING")) return false;
  *result = std::move(text);
  return true;
}

template <class Traits>
std::vector<LoaderModule> ReadModuleList(const TargetReader& reader, WinVMAddress head_address, WinVMAddress first,
                                         WinVMAddress last) {
  std::vector<LoaderModule> modules;
  // visited catches a list that loops back onto an earlier entry; kMaxLoaderModules caps a long
  // chain that never repeats.
  std::set<WinVMAddress> visited;
  // The head lives inside PEB_LDR_DATA and is not an entry, so reaching it ends the list.
  for (WinVMAddress link = first; link != head_address;) {
    if (modules.size() == kMaxLoaderModules) {
      LOG(ERROR) << "module list longer than " << kMaxLoaderModules << " entries, keeping the first ones";
      break;
    }
    if (!visited.insert(link).second) {
      LOG(ERROR) << absl::StrFormat("module list returns to the entry at 0x%llx, stopping", link);
      break;
    }
    // InLoadOrderLinks is the entry's first field, so the link's address is the entry's.
    LdrDataTableEntry<Traits> entry;
    // An unreadable entry ends the walk; the modules read before it are kept.
    if (!ReadStruct(reader, link, sizeof(entry), &entry, "LDR_DATA_TABLE_ENTRY")) break;
    LoaderModule module;
    // An unreadable name does not drop the module; its base, size and timestamp are still kept.
    if (!ReadUnicodeString(reader, entry.FullDllName, &module.name)) module.name = L"???";
    module.dll_base = entry.DllBase;
    module.size = entry.SizeOfImage;
    module.timestamp = entry.TimeDateStamp;
    modules.push_back(std::move(module));
    // Stopping at the head's Blink ends the walk even if that entry's Flink does not lead back to
    // the head.
    if (link == last) break;
    link = entry.InLoadOrderLinks.Flink;
  }
  return modules;
}

template <class Traits>
bool ReadProcessData(const TargetReader& reader, WinVMAddress peb_address, ProcessData* data) {
  Peb<Traits> peb;
  if (!ReadStruct(reader, peb_address, sizeof(peb), &peb, "PEB")) return false;
  RtlUserProcessParameters<Traits> parameters;
  if (!ReadStruct(reader, peb.ProcessParameters, sizeof(parameters), &parameters, "RTL_USER_PROCESS_PARAMETERS")) {
    return false;
  }
  if (!ReadUnicodeString(reader, parameters.CommandLine, &data->command_line)) return false;
  PebLdrData<Traits> ldr;
  if (!ReadStruct(reader, peb.Ldr, sizeof(ldr), &ldr, "PEB_LDR_DATA")) return false;
  // The address of the list head inside the target's PEB_LDR_DATA: the last entry's Flink points
  // here, and the walk compares against it.
  const WinVMAddress head = WinVMAddress{peb.Ldr} + offsetof(PebLdrData<Traits>, InLoadOrderModuleList);
  data->modules =
      ReadModuleList<Traits>(reader, head, ldr.InLoadOrderModuleList.Flink, ldr.InLoadOrderModuleList.Blink);
  return true;
}

// The templates are defined only in this file, so both pointer layouts are instantiated explicitly
// for callers elsewhere.
template bool ReadUnicodeString<Traits32>(const TargetReader&, const UnicodeString<Traits32>&, std::wstring*);
template bool ReadUnicodeString<Traits64>(const TargetReader&, const UnicodeString<Traits64>&, std::wstring*);
template std::vector<LoaderModule> ReadModuleList<Traits32>(const TargetReader&, WinVMAddress, WinVMAddress,
                                                            WinVMAddress);
template std::vector<LoaderModule> ReadModuleList<Traits64>(const TargetReader&, WinVMAddress, WinVMAddress,
                                                            WinVMAddress);
template bool ReadProcessData<Traits32>(const TargetReader&, WinVMAddress, ProcessData*);
template bool ReadProcessData<Traits64>(const TargetReader&, WinVMAddress, ProcessData*);

bool ReadMemoryMap(const MemoryQuery& query, bool is_64_bit, std::vector<MemoryBasicInformation64>* memory_info) {
  memory_info->clear();
  // Each query starts where the previous region ended, so the map comes out in address order.
  for (WinVMAddress address = 0;;) {
    MemoryBasicInformation64 info = {};
    const uint32_t error = query.Query(address, &info);
    // The query that ends the walk adds nothing to the map.
    if (error == kErrorInvalidParameter) return true;  // past the last region
    if (error != 0) {
      LOG(ERROR) << "VirtualQueryEx: error " << error;
      return false;
    }
    memory_info->push_back(info);
    // A zero size would query the same address forever; the bad entry is already pushed when this
    // returns false.
    if (info.RegionSize == 0) {
      LOG(ERROR) << "RegionSize == 0";
      return false;
    }
    const WinVMAddress next = info.BaseAddress + info.RegionSize;
    if (next <= address) return true;  // wrapped past the top of a 64-bit address space
    // A region that crosses 4 GiB is kept, and nothing above it is queried.
    if (!is_64_bit && next > 0xFFFFFFFFull) return true;
    address = next;
  }
}

std::vector<AddressRange> ReadableRangesOf(std::span<const MemoryBasicInformation64> memory_info,
                                           const AddressRange& range) {
  std::vector<AddressRange> runs;
  const uint64_t end = SaturatedEnd(range.base, range.size);
  // The map is in address order, so the regions that can touch the range start at the first one
  // that ends after its base: found by halving, since this runs for every word of a scanned stack.
  const auto first = std::partition_point(memory_info.begin(), memory_info.end(), [&range](const auto& info) {
    return SaturatedEnd(info.BaseAddress, info.RegionSize) <= range.base;
  });
  // The loop stops at the first region that starts at or past the range's end.
  for (auto it = first; it != memory_info.end() && it->BaseAddress < end; ++it) {
    const MemoryBasicInformation64& info = *it;
    const uint64_t info_end = SaturatedEnd(info.BaseAddress, info.RegionSize);
    if (info_end <= range.base) continue;
    // Only committed pages without PAGE_NOACCESS or PAGE_GUARD count; everything else splits the
    // runs.
    if (info.State != kMemCommit || (info.Protect & (kPageNoAccess | kPageGuard)) != 0) continue;
    const uint64_t start = std::max<uint64_t>(info.BaseAddress, range.base);
    const uint64_t stop = std::min(info_end, end);
    // Adjacent readable regions merge. For example, 0x1000–0x2000 and 0x2000–0x3000 clipped to
    // [0x1800, 0x2800) give one run {0x1800, 0x1000}.
    if (!runs.empty() && runs.back().base + runs.back().size == start) {
      runs.back().size += stop - start;
    } else {
      runs.push_back({start, stop - start});
    }
  }
  return runs;
}

bool LoggingRangeIsFullyReadable(std::span<const MemoryBasicInformation64> memory_info, const AddressRange& range) {
  const std::vector<AddressRange> runs = ReadableRangesOf(memory_info, range);
  // Fully readable means one merged run covering exactly the requested range.
  if (runs.size() == 1 && runs[0] == range) return true;
  LOG(ERROR) << absl::StrFormat("range at 0x%llx, size 0x%llx ", range.base, range.size)
             << (runs.empty() ? "fully unreadable" : "partially unreadable");
  return false;
}

std::vector<HandleTableEntry> HandlesOfProcess(std::span<const uint8_t> buffer, uint64_t process_id) {
  std::vector<HandleTableEntry> handles;
  SystemHandleInformationEx header;
  if (buffer.size() < sizeof(header)) {
    LOG(ERROR) << "handle information of " << buffer.size() << " bytes has no header";
    return handles;
  }
  std::memcpy(&header, buffer.data(), sizeof(header));
  // The count is computed by division, so fits cannot overflow; a larger NumberOfHandles is cut to
  // it.
  const uint64_t fits = (buffer.size() - sizeof(header)) / sizeof(SystemHandleTableEntryInfoEx);
  uint64_t count = header.NumberOfHandles;
  if (count > fits) {
    LOG(ERROR) << "handle count " << count << " runs off the buffer, reading " << fits;
    count = fits;
  }
  const uint8_t* entries = buffer.data() + sizeof(header);
  for (uint64_t i = 0; i < count; ++i) {
    SystemHandleTableEntryInfoEx entry;
    // Entries are copied out instead of cast in place, so no alignment of the buffer is assumed; i
    // < fits keeps each copy inside the buffer.
    std::memcpy(&entry, entries + i * sizeof(entry), sizeof(entry));
    if (entry.UniqueProcessId != process_id) continue;
    // Such a handle is skipped rather than truncated, and the remaining entries are still read.
    if (entry.HandleValue > std::numeric_limits<uint32_t>::max()) {
      LOG(ERROR) << absl::StrFormat("handle 0x%llx does not fit 32 bits", entry.HandleValue);
      continue;
    }
    handles.push_back({static_cast<uint32_t>(entry.HandleValue), entry.HandleAttributes, entry.GrantedAccess});
  }
  return handles;
}

std::wstring ObjectTypeName(std::span<const uint8_t> buffer, uint64_t buffer_address) {
  PublicObjectTypeInformation information;
  if (buffer.size() < sizeof(information)) return {};
  std::memcpy(&information, buffer.data(), sizeof(information));
  const UnicodeString<Traits64>& name = information.TypeName;
  if (name.Length == 0) return {};
  // Buffer is an address in this process. The first test makes the subtraction non-negative, the
  // second keeps the offset at or below the size, and only then is Length compared with what
  // remains, so no step can wrap.
  if (name.Buffer < buffer_address || name.Buffer - buffer_address > buffer.size() ||
      name.Length > buffer.size() - (name.Buffer - buffer_address)) {
    LOG(ERROR) << "object type name outside the answer";
    return {};
  }
  // An odd Length drops its last byte.
  std::wstring text(name.Length / sizeof(wchar_t), L'\0');
  std::memcpy(text.data(), buffer.data() + (name.Buffer - buffer_address), text.size() * sizeof(wchar_t));
  return text;
}

bool ThreadsOfProcess(std::span<const uint8_t> buffer, uint64_t process_id, std::vector<ThreadEntry>* threads) {
  threads->clear();
  for (size_t offset = 0;;) {
    SystemProcessInformation process;
    // Offset is always below the buffer size here, since every step is checked against the
    // remaining bytes; an empty buffer stops at once.
    if (buffer.size() - offset < sizeof(process)) {
      LOG(ERROR) << "process information entry at offset " << offset << " runs off the buffer";
      break;
    }
    std::memcpy(&process, buffer.data() + offset, sizeof(process));
    if (process.UniqueProcessId == process_id) {
      // The threads follow this process's record directly, and their count is clamped to what
      // remains in the buffer.
      const size_t fits = (buffer.size() - offset - sizeof(process)) / sizeof(SystemThreadInformation);
      size_t count = process.NumberOfThreads;
      if (count > fits) {
        LOG(ERROR) << "thread count " << count << " runs off the buffer, reading " << fits;
        count = fits;
      }
      const uint8_t* entries = buffer.data() + offset + sizeof(process);
      for (size_t i = 0; i < count; ++i) {
        SystemThreadInformation thread;
        std::memcpy(&thread, entries + i * sizeof(thread), sizeof(thread));
        threads->push_back({thread.ClientId_.UniqueThread, thread.Priority});
      }
      // Returns at the first record with a matching id.
      return true;
    }
    // A NextEntryOffset of 0 marks the last record.
    if (process.NextEntryOffset == 0) break;
    // Each step moves forward, so the walk ends even on a buffer that makes no sense.
    if (process.NextEntryOffset >= buffer.size() - offset) {
      LOG(ERROR) << "NextEntryOffset " << process.NextEntryOffset << " at offset " << offset
                 << " points outside the buffer";
      break;
    }
    offset += process.NextEntryOffset;
  }
  // Every break above ends here, so a malformed buffer is reported as the process not being found.
  LOG(ERROR) << "process " << process_id << " not found";
  return false;
}

AddressRange StackRangeFromTib(uint64_t stack_base, uint64_t stack_limit) {
  // Stacks grow down: StackBase is the high end and StackLimit the low end. For example, base
  // 0x50000 with limit 0x40000 gives {0x40000, 0x10000}.
  if (stack_base < stack_limit) {
    LOG(ERROR) << absl::StrFormat("invalid stack range: 0x%llx - 0x%llx", stack_base, stack_limit);
    return {stack_limit, 0};
  }
  return {stack_limit, stack_base - stack_limit};
}

ThreadMemory ReadThreadMemory(const TargetReader& reader, WinVMAddress teb_address, bool is_wow64) {
  ThreadMemory memory;
  // The TEB fields are set before any read, so a failed read still reports the TEB with an empty
  // stack.
  memory.teb_address = teb_address;
  memory.teb_size = Traits64::kTebSize;
  NtTib<Traits64> tib64;
  // Only the NT_TIB at the start of the TEB is read.
  if (!ReadStruct(reader, teb_address, sizeof(tib64), &tib64, "NT_TIB")) return memory;
  AddressRange stack;
  if (is_wow64) {
    // Under WOW64 the native TEB's ExceptionList field holds the 32-bit TEB's address.
    memory.teb_address = tib64.ExceptionList;
    memory.teb_size = Traits32::kTebSize;
    NtTib<Traits32> tib32;
    // If this read fails, the result names the 32-bit TEB with an empty stack.
    if (!ReadStruct(reader, memory.teb_address, sizeof(tib32), &tib32, "NT_TIB")) return memory;
    stack = StackRangeFromTib(tib32.StackBase, tib32.StackLimit);
  } else {
    stack = StackRangeFromTib(tib64.StackBase, tib64.StackLimit);
  }
  memory.stack_region_address = stack.base;
  memory.stack_region_size = stack.size;
  return memory;
}

std::vector<UnloadedModuleEntry> DecodeUnloadEventTrace(std::span<const uint8_t> table, size_t element_size) {
  std::vector<UnloadedModuleEntry> entries;
  // Elements too small to reach Version give no entries.
  if (element_size < offsetof(RtlUnloadEventTrace64, Version)) return entries;
  // The loop condition keeps offset at or below the table size, so the subtraction cannot wrap,
  // and a trailing partial element is ignored.
  for (size_t offset = 0; table.size() - offset >= element_size; offset += element_size) {
    // Zero-filled, so fields beyond a short element_size read as 0.
    RtlUnloadEventTrace64 trace = {};
    std::memcpy(&trace, table.data() + offset, std::min(sizeof(trace), element_size));
    // The name ends at the first null character, or at the end of the array when there is none.
    const size_t length = std::find(std::begin(trace.ImageName), std::end(trace.ImageName), u'\0') -
                          std::begin(trace.ImageName);
    // Unnamed slots are skipped, so the result can be shorter than the table.
    if (length == 0) continue;
    entries.push_back({trace.BaseAddress, trace.SizeOfImage, trace.CheckSum, trace.TimeDateStamp,
                       std::u16string(trace.ImageName, length)});
  }
  return entries;
}

}  // namespace skorrel::internal
