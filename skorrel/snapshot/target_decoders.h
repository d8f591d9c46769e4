#ifndef SKORREL_SNAPSHOT_TARGET_DECODERS_H_
#define SKORREL_SNAPSHOT_TARGET_DECODERS_H_

// Decoding of what another process hands us: its PEB and loader lists, its memory map, and the
// system's process, thread and handle tables. Nothing here calls the system; target memory comes
// through TargetReader, so the same code reads a live process and a byte fixture. Every offset,
// count and size that comes from the target or a system buffer is checked before use.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "skorrel/snapshot/process_types.h"

namespace skorrel {

struct AddressRange {
  WinVMAddress base = 0;
  WinVMSize size = 0;
  bool operator==(const AddressRange&) const = default;
};

namespace internal {

// One raw read of target memory, as the system's ReadProcessMemory does it: whether the call
// succeeded, failed because part of the range cannot be read, or failed otherwise, and how
// many bytes it copied.
enum class RawRead { kComplete, kPartialCopy, kFailed };

class TargetReader {
 public:
  virtual RawRead ReadRaw(WinVMAddress address, size_t size, void* buffer, size_t* bytes_read) const = 0;

 protected:
  ~TargetReader() = default;
};

// Reads exactly `size` bytes; a failed call logs "ReadProcessMemory <what>", a short one adds
// " incorrect size".
bool ReadStruct(const TargetReader& reader, WinVMAddress address, size_t size, void* buffer, const char* what);

// As many bytes from `address` as one read gives: the whole request, or, when that is a partial
// copy, the bytes up to the end of the first 4096-byte page. -1 (logged) when neither works.
int64_t ReadUpTo(const TargetReader& reader, WinVMAddress address, size_t size, void* buffer);

struct LoaderModule {
  std::wstring name;  // full path, "???" when it cannot be read
  WinVMAddress dll_base = 0;
  uint32_t size = 0;
  uint32_t timestamp = 0;
};

struct ProcessData {
  std::wstring command_line;
  std::vector<LoaderModule> modules;
};

// A target that lies about its loader list cannot make the walk longer than this.
constexpr size_t kMaxLoaderModules = 4096;

// Reads the PEB at `peb_address`, its process parameters, the command line and the loader data,
// then walks the in-load-order module list. False when one of the four structures cannot be read
// (what was read before stays in `data`); a module entry that cannot be read only ends the list.
template <class Traits>
bool ReadProcessData(const TargetReader& reader, WinVMAddress peb_address, ProcessData* data);

// Walks the in-load-order list whose head is at `head_address` (inside PEB_LDR_DATA), from
// `first` to the entry at `last`.
template <class Traits>
std::vector<LoaderModule> ReadModuleList(const TargetReader& reader, WinVMAddress head_address, WinVMAddress first,
                                         WinVMAddress last);

// A UNICODE_STRING's characters read from the target.
template <class Traits>
bool ReadUnicodeString(const TargetReader& reader, const UnicodeString<Traits>& string, std::wstring* result);

constexpr uint32_t kMemCommit = 0x1000;
constexpr uint32_t kPageNoAccess = 0x01;
constexpr uint32_t kPageGuard = 0x100;
constexpr uint32_t kErrorInvalidParameter = 87;

// One VirtualQueryEx: 0 with `info` filled, else the system error code.
class MemoryQuery {
 public:
  virtual uint32_t Query(WinVMAddress address, MemoryBasicInformation64* info) const = 0;

 protected:
  ~MemoryQuery() = default;
};

// The memory map from address 0 upwards, ending at the end of the address space (the query's
// ERROR_INVALID_PARAMETER), or past 4 GiB for a 32-bit target.
bool ReadMemoryMap(const MemoryQuery& query, bool is_64_bit, std::vector<MemoryBasicInformation64>* memory_info);

// The committed, accessible runs of [range.base, range.base + range.size) according to the
// memory map, adjacent runs merged. The map must be in address order, as ReadMemoryMap gives it.
std::vector<AddressRange> ReadableRangesOf(std::span<const MemoryBasicInformation64> memory_info,
                                           const AddressRange& range);

// Whether `range` is one readable run; logs why not.
bool LoggingRangeIsFullyReadable(std::span<const MemoryBasicInformation64> memory_info, const AddressRange& range);

struct HandleTableEntry {
  uint32_t handle = 0;
  uint32_t attributes = 0;
  uint32_t granted_access = 0;
};

// The entries of process `process_id` in a SystemExtendedHandleInformation answer of `length`
// bytes. A count that runs off the buffer is cut to what the buffer holds.
std::vector<HandleTableEntry> HandlesOfProcess(std::span<const uint8_t> buffer, uint64_t process_id);

// The type name out of an ObjectTypeInformation answer that the system wrote to `buffer`, whose
// first byte was at `buffer_address` in this process. Empty when the name does not lie inside.
std::wstring ObjectTypeName(std::span<const uint8_t> buffer, uint64_t buffer_address);

struct ThreadEntry {
  uint64_t thread_id = 0;
  int32_t priority = 0;
};

// Walks a SystemProcessInformation answer for process `process_id` and returns its threads in
// `threads`. False (logged) when the process is not in the buffer.
bool ThreadsOfProcess(std::span<const uint8_t> buffer, uint64_t process_id, std::vector<ThreadEntry>* threads);

struct ThreadMemory {
  WinVMAddress teb_address = 0;
  WinVMSize teb_size = 0;
  WinVMAddress stack_region_address = 0;
  WinVMSize stack_region_size = 0;
};

// The stack range that a thread information block describes; a base below the limit logs
// "invalid stack range" and gives an empty range.
AddressRange StackRangeFromTib(uint64_t stack_base, uint64_t stack_limit);

// The TEB and stack of a thread whose native (64-bit) TEB is at `teb_address`; for a WOW64
// thread the 32-bit TEB that the native one points to.
ThreadMemory ReadThreadMemory(const TargetReader& reader, WinVMAddress teb_address, bool is_wow64);

struct UnloadedModuleEntry {
  uint64_t base = 0;
  uint64_t size = 0;
  uint32_t checksum = 0;
  uint32_t timestamp = 0;
  std::u16string name;  // at most 32 characters
};

// The named entries of the system's table of unloaded modules, which holds elements of
// `element_size` bytes (at least the fields of RtlUnloadEventTrace64) one after another.
std::vector<UnloadedModuleEntry> DecodeUnloadEventTrace(std::span<const uint8_t> table, size_t element_size);

}  // namespace internal
}  // namespace skorrel

#endif  // SKORREL_SNAPSHOT_TARGET_DECODERS_H_
