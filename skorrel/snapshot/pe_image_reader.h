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
  // How many headers of `header_size` bytes fit between `address` and the image's end.
  uint64_t HeadersThatFit(WinVMAddress address, size_t header_size) const;
  // The module information section's header, looked up once and remembered.
  template <class Traits>
  bool SkorrelInfoSectionHeader(internal::ImageSectionHeader* section) const;
  // Entry `index` of the data directory, when the optional header is long enough to hold it.
  template <class Traits>
  bool ImageDataDirectoryEntry(uint32_t index, internal::ImageDataDirectory* entry) const;
  bool ImageDataDirectoryEntryAnyBitness(uint32_t index, internal::ImageDataDirectory* entry) const;

  ProcessSubrangeReader module_subrange_reader_;
  ResourceLocales locales_;
  mutable internal::ImageSectionHeader skorrel_info_section_ = {};
  mutable bool skorrel_info_section_looked_up_ = false;
  mutable bool skorrel_info_section_found_ = false;
  bool initialized_ = false;
};

// Most section headers read from one image: far more than any linker this system meets writes,
// and a bound on what a count of 0xFFFF can cost.
constexpr uint64_t kMaxSectionHeaders = 1024;
// Most debug directory entries read; images carry a handful.
constexpr uint64_t kMaxDebugDirectoryEntries = 64;

// Longest CodeView record read; its symbol file name is cut there. A record claiming more
// (its size is the target's word) costs no more than this.
constexpr uint32_t kCodeViewRecordMaxSize = 24 + 32768;

}  // namespace skorrel

#endif  // SKORREL_SNAPSHOT_PE_IMAGE_READER_H_
