#ifndef SKORREL_SNAPSHOT_PE_IMAGE_RESOURCE_READER_H_
#define SKORREL_SNAPSHOT_PE_IMAGE_RESOURCE_READER_H_

#include <cstdint>
#include <vector>

#include "skorrel/snapshot/pe_image_types.h"
#include "skorrel/snapshot/process_subrange_reader.h"

namespace skorrel {

// The locales that a language-neutral resource lookup tries before the neutral and English
// resources. They are the system's answers (thread locale, user and system default), handed in
// so that the lookup itself never asks the system.
struct ResourceLocales {
  uint32_t thread_locale = 0;
  uint32_t user_default_locale = 0;
  uint32_t system_default_locale = 0;
};

// Finds resources in a module's resource directory. The directory is three levels deep (type,
// name, language) and the lookup descends exactly three times, so a directory whose entries
// point back at itself costs no more than a well-formed one.
class PEImageResourceReader {
 public:
  PEImageResourceReader() = default;
  PEImageResourceReader(const PEImageResourceReader&) = delete;
  PEImageResourceReader& operator=(const PEImageResourceReader&) = delete;
  ~PEImageResourceReader() = default;

  // `module_subrange_reader` covers the whole image; the directory must lie inside it.
  bool Initialize(const ProcessSubrangeReader& module_subrange_reader,
                  const internal::ImageDataDirectory& resources_directory, const ResourceLocales& locales);

  // The resource's absolute address, size and code page.
  bool FindResourceByID(uint16_t type, uint16_t name, uint16_t language, WinVMAddress* address, WinVMSize* size,
                        uint32_t* code_page) const;

 private:
  // The ID entries of the directory `offset` bytes into the resources; name entries skipped.
  bool ReadResourceDirectory(uint32_t offset, std::vector<internal::ImageResourceDirectoryEntry>* id_entries) const;
  // The offset of the subdirectory of entry `id` in the directory at `offset`; 0 when absent.
  uint32_t GetEntryFromResourceDirectoryByID(uint32_t offset, uint16_t id, bool want_subdirectory) const;
  uint32_t GetEntryFromResourceDirectoryByLanguage(uint32_t offset, uint16_t language) const;

  ProcessSubrangeReader resources_subrange_reader_;
  WinVMAddress module_base_ = 0;
  ResourceLocales locales_;
  bool initialized_ = false;
};

namespace internal {
// The languages tried, in order, for a request of `language`.
std::vector<uint16_t> ResourceLanguageCandidates(uint16_t language, const ResourceLocales& locales);
}  // namespace internal

}  // namespace skorrel

#endif  // SKORREL_SNAPSHOT_PE_IMAGE_RESOURCE_READER_H_
