#ifndef SKORREL_SNAPSHOT_PROCESS_MEMORY_H_
#define SKORREL_SNAPSHOT_PROCESS_MEMORY_H_

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "skorrel/snapshot/process_types.h"

namespace skorrel {

// Reads the memory of a target process. Subclasses supply ReadUpToImpl; the whole-buffer and
// string reads are built on it once, here.
class ProcessMemory {
 public:
  // All `size` bytes or failure. A 0-byte request succeeds at once.
  bool Read(WinVMAddress address, size_t size, void* buffer) const;

  // As many bytes as one read gives from the start of the request, or -1.
  ssize_t ReadUpTo(WinVMAddress address, size_t size, void* buffer) const {
    return ReadUpToImpl(address, size, buffer);
  }

  // A NUL-terminated string, without its NUL.
  bool ReadCString(WinVMAddress address, std::string* string) const;
  // As ReadCString, failing when no NUL is found within `limit` bytes.
  bool ReadCStringSizeLimited(WinVMAddress address, size_t limit, std::string* string) const;

 protected:
  ProcessMemory() = default;
  ~ProcessMemory() = default;
  ProcessMemory(const ProcessMemory&) = default;
  ProcessMemory& operator=(const ProcessMemory&) = default;

 private:
  virtual ssize_t ReadUpToImpl(WinVMAddress address, size_t size, void* buffer) const = 0;

  bool ReadCStringInternal(WinVMAddress address, bool has_limit, size_t limit, std::string* string) const;
};

}  // namespace skorrel

#endif  // SKORREL_SNAPSHOT_PROCESS_MEMORY_H_
