#ifndef SKORREL_SNAPSHOT_PROCESS_SUBRANGE_READER_H_
#define SKORREL_SNAPSHOT_PROCESS_SUBRANGE_READER_H_

#include <string>

#include "skorrel/snapshot/process_memory_range.h"
#include "skorrel/snapshot/process_types.h"

namespace skorrel {

// Reads one named range of a target (a module image, its resources), refusing any read that
// leaves it: target headers only ever lead to addresses inside the range they came from.
class ProcessSubrangeReader {
 public:
  ProcessSubrangeReader() = default;
  ProcessSubrangeReader(const ProcessSubrangeReader&) = delete;
  ProcessSubrangeReader& operator=(const ProcessSubrangeReader&) = delete;
  ~ProcessSubrangeReader() = default;

  // `process_memory` is the target's whole address space (or a part of it); it is copied.
  bool Initialize(const ProcessMemoryRange& process_memory, WinVMAddress base, WinVMSize size,
                  const std::string& name);
  // A part of `that`, named after it with `sub_name` appended.
  bool InitializeSubrange(const ProcessSubrangeReader& that, WinVMAddress base, WinVMSize size,
                          const std::string& sub_name);

  bool ReadMemory(WinVMAddress address, WinVMSize size, void* into) const;

  // Whether [address, address + size) lies inside this reader's range.
  bool Contains(WinVMAddress address, WinVMSize size) const;

  WinVMAddress Base() const { return base_; }
  WinVMSize Size() const { return size_; }
  const std::string& name() const { return name_; }
  const ProcessMemoryRange& process_memory() const { return memory_; }

 private:
  bool InitializeInternal(const ProcessMemoryRange& memory, WinVMAddress base, WinVMSize size, std::string name);

  ProcessMemoryRange memory_;
  std::string name_;
  WinVMAddress base_ = 0;
  WinVMSize size_ = 0;
  bool initialized_ = false;
};

namespace internal {
// "[0x<base> + 0x<size>)", the form every range takes in this reader's messages.
std::string FormatRange(WinVMAddress base, WinVMSize size);
}  // namespace internal

}  // namespace skorrel

#endif  // SKORREL_SNAPSHOT_PROCESS_SUBRANGE_READER_H_
