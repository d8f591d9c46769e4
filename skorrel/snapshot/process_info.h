#ifndef SKORREL_SNAPSHOT_PROCESS_INFO_H_
#define SKORREL_SNAPSHOT_PROCESS_INFO_H_

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "skorrel/snapshot/process_types.h"
#include "skorrel/snapshot/target_decoders.h"

namespace skorrel {

// Facts about a target process read once from outside: bitness, ids, PEB, command line, loaded
// modules and memory map; the handle list is read on first request.
class ProcessInfo {
 public:
  using Module = internal::LoaderModule;

  struct Handle {
    std::wstring type_name;
    uint32_t handle = 0;
    uint32_t attributes = 0;
    uint32_t granted_access = 0;
    uint32_t pointer_count = 0;
    uint32_t handle_count = 0;
  };

  ProcessInfo() = default;
  ProcessInfo(const ProcessInfo&) = delete;
  ProcessInfo& operator=(const ProcessInfo&) = delete;
  ~ProcessInfo() = default;

  // `process` needs query and read access and must outlive this object. A PEB or loader list
  // that cannot be read leaves the command line or modules short and is not a failure; the
  // basic information and the memory map are required.
  bool Initialize(HANDLE process);

  bool Is64Bit() const { return is_64_bit_; }
  bool IsWow64() const { return is_wow64_; }
  uint32_t ProcessID() const { return process_id_; }
  uint32_t ParentProcessID() const { return inherited_from_process_id_; }
  bool CommandLine(std::wstring* command_line) const;
  void Peb(WinVMAddress* peb_address, WinVMSize* peb_size) const;
  bool Modules(std::vector<Module>* modules) const;
  const std::vector<internal::MemoryBasicInformation64>& MemoryInfo() const { return memory_info_; }

  std::vector<AddressRange> GetReadableRanges(const AddressRange& range) const;
  bool LoggingRangeIsFullyReadable(const AddressRange& range) const;

  // Read on the first call (the system's whole handle table is walked).
  const std::vector<Handle>& Handles() const;

 private:
  HANDLE process_ = nullptr;
  uint32_t process_id_ = 0;
  uint32_t inherited_from_process_id_ = 0;
  bool is_64_bit_ = false;
  bool is_wow64_ = false;
  std::wstring command_line_;
  WinVMAddress peb_address_ = 0;
  WinVMSize peb_size_ = 0;
  std::vector<Module> modules_;
  std::vector<internal::MemoryBasicInformation64> memory_info_;
  mutable std::vector<Handle> handles_;
  mutable bool handles_read_ = false;
  bool initialized_ = false;
};

}  // namespace skorrel

#endif  // SKORREL_SNAPSHOT_PROCESS_INFO_H_
