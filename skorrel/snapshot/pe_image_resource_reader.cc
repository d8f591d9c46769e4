/*
 * Walks the three-level resource directory of a mapped module: type ID, then name ID, then
 * language, then the data entry that gives the resource's RVA and size. All reads go through a
 * subrange reader confined to the resource data directory's extent. Offsets between levels are
 * relative to the start of the resources, and 0 stands for "not found" at every step. The language
 * comes from an ordered candidate list built from the requested ID and the locales supplied at
 * Initialize, with the directory's first entry as the final fallback.
 */
#include "skorrel/snapshot/pe_image_resource_reader.h"

#include <algorithm>

#include "base/logging.h"

namespace skorrel {
namespace internal {

// Example: a request for 1033 gives [1033, 9, 0, 1033], since 1033 & 0x3FF = 9. A request for 0
// gives the thread, user and system locales, each followed by its primary language when its ID is
// 1024 or more, then 0 and 1033. Duplicates are harmless, because the first match is used.
std::vector<uint16_t> ResourceLanguageCandidates(uint16_t language, const ResourceLocales& locales) {
  constexpr uint16_t kPrimaryMask = 0x3FF;
  constexpr uint16_t kLangSystemDefault = 0x800;
  constexpr uint16_t kLangUserDefault = 0x400;
  std::vector<uint16_t> candidates;
  // Locales arrive as 32 bits and are truncated to 16-bit language IDs. An ID of 1024 or more has
  // a nonzero sublanguage, so its primary language alone is tried next.
  auto add = [&candidates](uint32_t value) {
    const uint16_t language_id = static_cast<uint16_t>(value);
    candidates.push_back(language_id);
    if (language_id >= 1024) candidates.push_back(language_id & kPrimaryMask);
  };
  if ((language & kPrimaryMask) != 0) {
    add(language);
  } else {
    // For the system default (0x800), the thread and user locales are skipped. For the user
    // default (0x400), the system locale is skipped. For 0, all three are tried.
    if (language != kLangSystemDefault) {
      add(locales.thread_locale);
      add(locales.user_default_locale);
    }
    if (language != kLangUserDefault) add(locales.system_default_locale);
  }
  candidates.push_back(0);
  candidates.push_back(1033);
  return candidates;
}

}  // namespace internal

namespace {

// Clears the subdirectory bit, leaving the offset from the start of the resources.
constexpr uint32_t kDirectoryFlagMask = ~internal::kImageResourceDataIsDirectory;

}  // namespace

bool PEImageResourceReader::Initialize(const ProcessSubrangeReader& module_subrange_reader,
                                       const internal::ImageDataDirectory& resources_directory,
                                       const ResourceLocales& locales) {
  CHECK(!initialized_);
  // The subrange starts at the directory's RVA and spans its Size. If it cannot be made, the
  // reader stays uninitialized.
  if (!resources_subrange_reader_.InitializeSubrange(module_subrange_reader,
                                                     module_subrange_reader.Base() + resources_directory.VirtualAddress,
                                                     resources_directory.Size, "resources")) {
    return false;
  }
  // Kept because data entries hold RVAs from the module base, not offsets from the start of the
  // resources.
  module_base_ = module_subrange_reader.Base();
  locales_ = locales;
  initialized_ = true;
  return true;
}

bool PEImageResourceReader::ReadResourceDirectory(
    uint32_t offset, std::vector<internal::ImageResourceDirectoryEntry>* id_entries) const {
  const WinVMAddress address = resources_subrange_reader_.Base() + offset;
  internal::ImageResourceDirectory directory;
  if (!resources_subrange_reader_.ReadMemory(address, sizeof(directory), &directory)) {
    VLOG(1) << "could not read resource directory from " << resources_subrange_reader_.name();
    return false;
  }
  // Cleared first, so a directory with no ID entries, or a failed read, leaves the list empty.
  id_entries->clear();
  if (directory.NumberOfIdEntries == 0) return true;
  // Checked before anything is allocated for the entries: at most 65535 of them, inside the
  // resources, is what one level of a hostile directory can make us read.
  const WinVMAddress entries_address =
      address + sizeof(directory) +
      static_cast<WinVMSize>(directory.NumberOfNamedEntries) * sizeof(internal::ImageResourceDirectoryEntry);
  const WinVMSize entries_size =
      static_cast<WinVMSize>(directory.NumberOfIdEntries) * sizeof(internal::ImageResourceDirectoryEntry);
  if (!resources_subrange_reader_.Contains(entries_address, entries_size)) {
    VLOG(1) << "could not read resource directory ID entries from " << resources_subrange_reader_.name();
    return false;
  }
  // Sized only after the Contains check, so a count from the image allocates only what the
  // resources could actually hold.
  id_entries->resize(directory.NumberOfIdEntries);
  if (!resources_subrange_reader_.ReadMemory(entries_address, entries_size, id_entries->data())) {
    VLOG(1) << "could not read resource directory ID entries from " << resources_subrange_reader_.name();
    id_entries->clear();
    return false;
  }
  // Name entries are listed first, but a hostile directory may not say so in its counts.
  std::erase_if(*id_entries, [](const internal::ImageResourceDirectoryEntry& entry) {
    return (entry.Name & internal::kImageResourceNameIsString) != 0;
  });
  return true;
}

uint32_t PEImageResourceReader::GetEntryFromResourceDirectoryByID(uint32_t offset, uint16_t id,
                                                                  bool want_subdirectory) const {
  std::vector<internal::ImageResourceDirectoryEntry> entries;
  if (!ReadResourceDirectory(offset, &entries)) return 0;
  for (const internal::ImageResourceDirectoryEntry& entry : entries) {
    // String-named entries were already removed, so an entry with the high bit set cannot match
    // here.
    if (entry.Name != id) continue;
    // A matching entry of the wrong kind ends the lookup with 0; later entries with the same ID
    // are not looked at.
    if (((entry.OffsetToData & internal::kImageResourceDataIsDirectory) != 0) != want_subdirectory) {
      VLOG(1) << "expected " << (want_subdirectory ? "" : "non-") << "directory for entry id " << id << " in "
              << resources_subrange_reader_.name();
      return 0;
    }
    return entry.OffsetToData & kDirectoryFlagMask;
  }
  return 0;
}

uint32_t PEImageResourceReader::GetEntryFromResourceDirectoryByLanguage(uint32_t offset, uint16_t language) const {
  std::vector<internal::ImageResourceDirectoryEntry> entries;
  // An empty language directory has nothing to fall back to.
  if (!ReadResourceDirectory(offset, &entries) || entries.empty()) return 0;
  // Candidates form the outer loop, so candidate order, not directory order, decides which
  // language wins.
  for (uint16_t candidate : internal::ResourceLanguageCandidates(language, locales_)) {
    for (const internal::ImageResourceDirectoryEntry& entry : entries) {
      if (entry.Name != candidate) continue;
      if (entry.OffsetToData & internal::kImageResourceDataIsDirectory) {
        VLOG(1) << "expected non-directory for entry language " << candidate << " in "
                << resources_subrange_reader_.name();
        return 0;
      }
      // The subdirectory bit is known to be clear, so the raw value is the data entry's offset.
      return entry.OffsetToData;
    }
  }
  // No candidate matched: the first ID entry is used, provided it is a data entry.
  if (entries[0].OffsetToData & internal::kImageResourceDataIsDirectory) {
    VLOG(1) << "expected non-directory for entry in " << resources_subrange_reader_.name();
    return 0;
  }
  return entries[0].OffsetToData;
}

bool PEImageResourceReader::FindResourceByID(uint16_t type, uint16_t name, uint16_t language, WinVMAddress* address,
                                             WinVMSize* size, uint32_t* code_page) const {
  CHECK(initialized_);
  // A well-formed directory never has an entry at offset 0 (the root directory is there), so 0
  // stands for "not found" below.
  const uint32_t name_directory = GetEntryFromResourceDirectoryByID(0, type, true);
  if (!name_directory) return false;
  // The second level is keyed by the resource's name ID; it must also lead to a subdirectory.
  const uint32_t language_directory = GetEntryFromResourceDirectoryByID(name_directory, name, true);
  if (!language_directory) return false;
  const uint32_t data_offset = GetEntryFromResourceDirectoryByLanguage(language_directory, language);
  if (!data_offset) return false;

  internal::ImageResourceDataEntry data_entry;
  // data_offset is relative to the start of the resources, and the data entry must lie inside
  // them.
  if (!resources_subrange_reader_.ReadMemory(resources_subrange_reader_.Base() + data_offset, sizeof(data_entry),
                                             &data_entry)) {
    VLOG(1) << "could not read resource data entry from " << resources_subrange_reader_.name();
    return false;
  }
  *address = module_base_ + data_entry.OffsetToData;
  *size = data_entry.Size;
  if (code_page) *code_page = data_entry.CodePage;
  return true;
}

}  // namespace skorrel
