/*
 * Reads a module information record from another process's memory in two passes. The first pass
 * reads the fields before version, to check the signature and learn the size the record claims.
 * The second pass reads up to that size, capped at the known struct. The target's bitness selects
 * the 32- or 64-bit layout, and the record's pointers are stored widened to WinVMAddress.
 */
#include "skorrel/snapshot/skorrel_info_reader.h"

#include <algorithm>
#include <cstring>

#include "base/logging.h"

namespace skorrel {
namespace {

// A value above kTriStateDisabled is reported as unset, so callers only ever see the three known
// states.
uint8_t ValidTriState(uint8_t value) {
  if (value > internal::kTriStateDisabled) {
    VLOG(1) << "Unsetting invalid TriState " << static_cast<int>(value);
    return internal::kTriStateUnset;
  }
  return value;
}

}  // namespace

bool SkorrelInfoReader::Initialize(const ProcessMemoryRange& memory, WinVMAddress address) {
  // A second call after a success fails this CHECK. After a failure, initialized_ stays false and
  // the call may be made again.
  CHECK(!initialized_);
  const bool ok = memory.Is64Bit() ? Read<internal::Traits64>(memory, address)
                                   : Read<internal::Traits32>(memory, address);
  initialized_ = ok;
  return ok;
}

template <class Traits>
bool SkorrelInfoReader::Read(const ProcessMemoryRange& memory, WinVMAddress address) {
  internal::SkorrelInfo<Traits> info;
  std::memset(&info, 0, sizeof(info));
  // In the 64-bit layout this is 8 bytes: signature at offset 0 and size at offset 4.
  constexpr size_t kHeaderSize = offsetof(internal::SkorrelInfo<Traits>, version);
  if (!memory.Read(address, kHeaderSize, &info)) return false;
  if (info.signature != internal::kSkorrelInfoSignature) {
    LOG(ERROR) << "invalid signature 0x" << std::hex << info.signature;
    return false;
  }
  // For example, a 64-bit record claiming 40 bytes reads 40 of the 56 known bytes, and one
  // claiming 80 reads 56 and ignores the rest.
  const size_t size = std::min<size_t>(info.size, sizeof(info));
  if (info.size > sizeof(info)) VLOG(1) << "large skorrel info size " << info.size;
  // A record shorter than the known one leaves its missing fields zero, as they already are.
  if (!memory.Read(address, size, &info)) return false;
  if (info.version != internal::kSkorrelInfoVersion) {
    LOG(ERROR) << "unexpected version " << info.version;
    return false;
  }
  // Clears everything past the bytes read, so fields the record lacks read as zero.
  if (size < sizeof(info)) std::memset(reinterpret_cast<char*>(&info) + size, 0, sizeof(info) - size);

  // Pointers of the 32-bit layout widen to WinVMAddress on assignment.
  indirectly_referenced_memory_cap_ = info.indirectly_referenced_memory_cap;
  handler_behavior_ = ValidTriState(info.handler_behavior);
  system_crash_reporter_forwarding_ = ValidTriState(info.system_crash_reporter_forwarding);
  gather_indirectly_referenced_memory_ = ValidTriState(info.gather_indirectly_referenced_memory);
  extra_memory_ranges_ = info.extra_memory_ranges;
  simple_annotations_ = info.simple_annotations;
  user_data_minidump_stream_head_ = info.user_data_minidump_stream_head;
  annotations_list_ = info.annotations_list;
  return true;
}

}  // namespace skorrel
