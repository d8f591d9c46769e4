/*
 * Limits every read of a target process to one named address range. Initialize or
 * InitializeSubrange must succeed once before ReadMemory is called. Both reject a range whose end
 * wraps past 2^64, and InitializeSubrange also rejects a range that is not inside its parent.
 * InitializeInternal then sets up memory_ and restricts it to the range. ReadMemory refuses any
 * read that Contains rejects.
 */
#include "skorrel/snapshot/process_subrange_reader.h"

#include "absl/strings/str_format.h"
#include "base/logging.h"

namespace skorrel {
namespace internal {

std::string FormatRange(WinVMAddress base, WinVMSize size) {
  return absl::StrFormat("[0x%x + 0x%x)", base, size);
}

}  // namespace internal

namespace {

// Unsigned addition wraps, so a sum below base means the end passed 2^64. For example, base
// 0xfffffffffffff000 with size 0x2000 sums to 0x1000. A size of 0 never overflows.
bool Overflows(WinVMAddress base, WinVMSize size) { return base + size < base; }

}  // namespace

bool ProcessSubrangeReader::Initialize(const ProcessMemoryRange& process_memory, WinVMAddress base,
                                       WinVMSize size, const std::string& name) {
  CHECK(!initialized_);
  if (Overflows(base, size)) {
    VLOG(1) << "invalid range " << internal::FormatRange(base, size) << " for " << name;
    return false;
  }
  return InitializeInternal(process_memory, base, size, name);
}

bool ProcessSubrangeReader::InitializeSubrange(const ProcessSubrangeReader& that, WinVMAddress base,
                                               WinVMSize size, const std::string& sub_name) {
  CHECK(!initialized_);
  CHECK(that.initialized_);
  // The name is built before the check so that the failure message names the subrange too.
  std::string name = that.name_ + " " + sub_name;
  if (!that.Contains(base, size)) {
    VLOG(1) << "range " << internal::FormatRange(base, size) << " outside of  range "
            << internal::FormatRange(that.base_, that.size_) << " for " << name;
    return false;
  }
  return InitializeInternal(that.memory_, base, size, std::move(name));
}

bool ProcessSubrangeReader::InitializeInternal(const ProcessMemoryRange& memory, WinVMAddress base,
                                               WinVMSize size, std::string name) {
  memory_.Initialize(memory);
  // A module that claims to reach past the target's address space cannot be read as one range.
  if (!memory_.RestrictRange(base, size)) {
    VLOG(1) << "invalid range " << internal::FormatRange(base, size) << " for " << name;
    return false;
  }
  // These fields are set only after RestrictRange succeeds. On failure initialized_ stays false,
  // so a later Initialize still passes its CHECK.
  name_ = std::move(name);
  base_ = base;
  size_ = size;
  initialized_ = true;
  return true;
}

bool ProcessSubrangeReader::Contains(WinVMAddress address, WinVMSize size) const {
  // Overflow is tested first so that a wrapped end cannot slip under the upper bound. base_ +
  // size_ cannot wrap because initialization rejected that case. With base_ 0x1000 and size_
  // 0x100, [0x10f0, +0x10) fits exactly and [0x10f0, +0x11) does not.
  return !Overflows(address, size) && address >= base_ && address + size <= base_ + size_;
}

bool ProcessSubrangeReader::ReadMemory(WinVMAddress address, WinVMSize size, void* into) const {
  CHECK(initialized_);
  if (Overflows(address, size)) {
    VLOG(1) << "invalid read range " << internal::FormatRange(address, size);
    return false;
  }
  if (!Contains(address, size)) {
    VLOG(1) << "attempt to read outside of " << name_ << " range " << internal::FormatRange(base_, size_)
            << " at range " << internal::FormatRange(address, size);
    return false;
  }
  return memory_.Read(address, static_cast<size_t>(size), into);
}

}  // namespace skorrel
