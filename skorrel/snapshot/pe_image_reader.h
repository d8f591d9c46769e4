#ifndef SKORREL_SNAPSHOT_PE_IMAGE_READER_H_
#define SKORREL_SNAPSHOT_PE_IMAGE_READER_H_

#include <cstdint>
#include <string>

#include "skorrel/snapshot/pe_image_resource_reader.h"
#include "skorrel/snapshot/pe_image_types.h"
#include "skorrel/snapshot/process_memory_range.h"
#include "skorrel/snapshot/process_subrange_reader.h"
#include "skorrel/snapshot/skorrel_info_types.h"
#include "skorrel/util/uuid.h"

namespace skorrel {

// Reads a module image mapped in a target: its headers, the module information section, the
// CodeView record and the version resource. Every read stays inside [base, base + size), so a
// header that points elsewhere fails that one read. The target's bitness (that of the memory
// range it is given) decides which header layouts are used.
class PEImageReader {
 public:
  PEImageReader() = default;
  PEImageReader(const PEImageReader&) = delete;
  PEImageReader& operator=(const PEImageReader&) = delete;
  ~PEImageReader() = default;

  // `process_memory` covers the target's address space; `module_name` is for messages only.
  // `locales` are the system's, for the version resource's language fallback.
  bool Initialize(const ProcessMemoryRange& process_memory, WinVMAddress address, WinVMSize size,
                  const std::string& module_name, const ResourceLocales& locales = {});

  WinVMAddress Address() const { return module_subrange_reader_.Base(); }
  WinVMSize Size() const { return module_subrange_reader_.Size(); }
  bool Is64Bit() const { return module_subrange_reader_.process_memory().Is64Bit(); }
  const std::string& module_name() const { return module_subrange_reader_.name(); }

  // The address and size (VirtualSize) of the "SKRLinfo" section.
  bool GetSkorrelInfoSection(WinVMAddress* address, WinVMSize* size) const;

  // The whole record, validated, with the bytes beyond its size field zeroed. The traits must be
  // the target's.
  template <class Traits>
  bool GetSkorrelInfo(internal::SkorrelInfo<Traits>* skorrel_info) const;

  // The CodeView "RSDS" record's symbol file identity.
  bool DebugDirectoryInformation(UUID* uuid, uint32_t* age, std::string* pdbname) const;

  // The version resource's fixed part, with dwFileFlags masked by dwFileFlagsMask.
  bool VSFixedFileInfo(internal::VSFixedFileInfo* vs_fixed_file_info) const;

 private:
  template <class Traits>
  bool ReadNtHeaders(internal::ImageNtHeaders<Traits>* nt_headers, WinVMAddress* nt_headers_address) const;
  template <class Traits>
  bool GetSectionByName(const std::string& name, internal::ImageSectionHeader* section) const;
  bool GetSectionByNameAnyBitness(const std::string& name, internal::ImageSectionHeader* section) const;
  // Entry `index` of the data directory, when the optional header is long enough to hold it.
  template <class Traits>
  bool ImageDataDirectoryEntry(uint32_t index, internal::ImageDataDirectory* entry) const;
  bool ImageDataDirectoryEntryAnyBitness(uint32_t index, internal::ImageDataDirectory* entry) const;

  ProcessSubrangeReader module_subrange_reader_;
  ResourceLocales locales_;
  bool initialized_ = false;
};

// Longest CodeView record read; its symbol file name is cut there. A record claiming more
// (its size is the target's word) costs no more than this.
constexpr uint32_t kCodeViewRecordMaxSize = 24 + 32768;

}  // namespace skorrel

#endif  // SKORREL_SNAPSHOT_PE_IMAGE_READER_H_
