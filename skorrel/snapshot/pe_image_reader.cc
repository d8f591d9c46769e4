/*
 * Reads a module image mapped in a target process through a subrange reader bounded to the image,
 * and from its headers finds one named section, the CodeView "RSDS" record in the debug directory
 * and the fixed version information in the resource directory. Header lookups read the DOS header
 * at the image base, follow e_lfanew to the NT headers and use the 32-bit or 64-bit layout that
 * Is64Bit picks. Initialize must succeed before any query, which CHECKs it. The module information
 * section's header is looked up once and kept in mutable members, so later const calls reuse it.
 * Counts taken from the image are capped by the image's size and by fixed limits before anything
 * is allocated.
 */
#include "skorrel/snapshot/pe_image_reader.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "absl/strings/str_format.h"
#include "base/logging.h"

namespace skorrel {

using internal::ImageDataDirectory;
using internal::ImageDebugDirectory;
using internal::ImageDosHeader;
using internal::ImageNtHeaders;
using internal::ImageSectionHeader;
using internal::Traits32;
using internal::Traits64;

// A second call CHECK-fails. If the subrange cannot be set up, initialized_ stays false, so every
// later query CHECK-fails instead of reading.
bool PEImageReader::Initialize(const ProcessMemoryRange& process_memory, WinVMAddress address, WinVMSize size,
                               const std::string& module_name, const ResourceLocales& locales) {
  CHECK(!initialized_);
  if (!module_subrange_reader_.Initialize(process_memory, address, size, module_name)) return false;
  locales_ = locales;
  initialized_ = true;
  return true;
}

// Example: an image at 0x1000 of size 0x2000 and an address of 0x2F00 with 40-byte headers gives
// (0x3000 - 0x2F00) / 40 = 6. An address outside the image gives 0, which turns the table reads
// that use this into empty reads.
uint64_t PEImageReader::HeadersThatFit(WinVMAddress address, size_t header_size) const {
  const WinVMAddress image_end = Address() + Size();
  return address >= Address() && address < image_end ? (image_end - address) / header_size : 0;
}

template <class Traits>
bool PEImageReader::ReadNtHeaders(ImageNtHeaders<Traits>* nt_headers, WinVMAddress* nt_headers_address) const {
  ImageDosHeader dos_header;
  if (!module_subrange_reader_.ReadMemory(Address(), sizeof(dos_header), &dos_header)) {
    VLOG(1) << "could not read dos header from " << module_name();
    return false;
  }
  if (dos_header.e_magic != internal::kImageDosSignature) {
    VLOG(1) << "invalid e_magic in dos header of " << module_name();
    return false;
  }
  // e_lfanew is signed in the header; a negative one is as much outside the image as a huge one.
  const WinVMAddress local_nt_headers_address = Address() + static_cast<uint32_t>(dos_header.e_lfanew);
  // The whole struct is read, with all 16 data directories, whatever SizeOfOptionalHeader says. NT
  // headers that lie outside the image, or too close to its end, fail here.
  if (!module_subrange_reader_.ReadMemory(local_nt_headers_address, sizeof(*nt_headers), nt_headers)) {
    VLOG(1) << "could not read nt headers from " << module_name();
    return false;
  }
  if (nt_headers->Signature != internal::kImageNtSignature) {
    VLOG(1) << "invalid signature in nt headers of " << module_name();
    return false;
  }
  // The address is optional: ImageDataDirectoryEntry passes nullptr.
  if (nt_headers_address) *nt_headers_address = local_nt_headers_address;
  return true;
}

template <class Traits>
bool PEImageReader::GetSectionByName(const std::string& name, ImageSectionHeader* section) const {
  // A name of exactly 8 bytes fills the field with no NUL, as the section table stores it.
  // Anything longer could never match.
  if (name.size() > internal::kImageSectionNameSize) {
    VLOG(1) << "supplied section name too long " << name;
    return false;
  }
  ImageNtHeaders<Traits> nt_headers;
  WinVMAddress nt_headers_address;
  if (!ReadNtHeaders(&nt_headers, &nt_headers_address)) return false;

  // The zero padding means a shorter name matches only a header whose remaining name bytes are
  // also zero.
  char wanted[internal::kImageSectionNameSize] = {};
  std::memcpy(wanted, name.data(), name.size());
  // The table starts after the optional header's declared size, not after
  // sizeof(ImageOptionalHeader). Example: NT headers at base + 0x80 with a 224-byte optional
  // header give base + 0x80 + 24 + 224 = base + 0x178.
  const WinVMAddress first_section_address =
      nt_headers_address + offsetof(ImageNtHeaders<Traits>, OptionalHeader) + nt_headers.FileHeader.SizeOfOptionalHeader;
  // The count is the image's word: the table is read in one piece, of at most the headers that
  // fit inside the image and never more than kMaxSectionHeaders.
  const uint64_t claimed = nt_headers.FileHeader.NumberOfSections;
  const uint64_t count = std::min({claimed, HeadersThatFit(first_section_address, sizeof(ImageSectionHeader)),
                                   kMaxSectionHeaders});
  if (count < claimed) {
    VLOG(1) << "section table of " << claimed << " headers cut to " << count << " in " << module_name();
  }
  // With count capped at 1024, this is at most 40 KiB.
  std::vector<ImageSectionHeader> table(static_cast<size_t>(count));
  if (!module_subrange_reader_.ReadMemory(first_section_address, table.size() * sizeof(ImageSectionHeader),
                                          table.data())) {
    VLOG(1) << "could not read section table from " << module_name();
    return false;
  }
  // When names repeat, the first matching header wins.
  for (const ImageSectionHeader& header : table) {
    if (std::memcmp(header.Name, wanted, sizeof(wanted)) == 0) {
      *section = header;
      return true;
    }
  }
  return false;
}

template <class Traits>
bool PEImageReader::SkorrelInfoSectionHeader(ImageSectionHeader* section) const {
  // A failed lookup is remembered too, so a missing section is not searched for again. The cache
  // does not record which Traits filled it; GetSkorrelInfo CHECKs that its Traits match Is64Bit.
  if (!skorrel_info_section_looked_up_) {
    skorrel_info_section_found_ =
        GetSectionByName<Traits>(internal::kSkorrelInfoSectionName, &skorrel_info_section_);
    skorrel_info_section_looked_up_ = true;
  }
  if (skorrel_info_section_found_) *section = skorrel_info_section_;
  return skorrel_info_section_found_;
}

bool PEImageReader::GetSkorrelInfoSection(WinVMAddress* address, WinVMSize* size) const {
  CHECK(initialized_);
  ImageSectionHeader section;
  const bool found = Is64Bit() ? SkorrelInfoSectionHeader<Traits64>(&section) : SkorrelInfoSectionHeader<Traits32>(&section);
  if (!found) return false;
  // Sections shorter than 8 bytes are rejected here; GetSkorrelInfo does not apply this check.
  if (section.VirtualSize < 8) {
    VLOG(1) << "small skorrel info section size " << section.VirtualSize << ", " << module_name();
    return false;
  }
  *address = Address() + section.VirtualAddress;
  *size = section.VirtualSize;
  return true;
}

template <class Traits>
bool PEImageReader::GetSkorrelInfo(internal::SkorrelInfo<Traits>* skorrel_info) const {
  CHECK(initialized_);
  CHECK_EQ(sizeof(typename Traits::Pointer) == 8, Is64Bit());
  ImageSectionHeader section;
  if (!SkorrelInfoSectionHeader<Traits>(&section)) return false;

  // Zeroing first means that a section shorter than the struct leaves the unread fields at zero.
  std::memset(skorrel_info, 0, sizeof(*skorrel_info));
  // Reads no more than the section holds and no more than the struct can take.
  const size_t read_size = std::min<size_t>(section.VirtualSize, sizeof(*skorrel_info));
  if (!module_subrange_reader_.ReadMemory(Address() + section.VirtualAddress, read_size, skorrel_info)) {
    VLOG(1) << "could not read skorrel info from " << module_name();
    return false;
  }
  // Bytes past the record's own size field are zeroed, so fields that the writer's struct lacked
  // read as zero rather than as whatever followed the record in the section.
  if (skorrel_info->size < sizeof(*skorrel_info)) {
    std::memset(reinterpret_cast<char*>(skorrel_info) + skorrel_info->size, 0,
                sizeof(*skorrel_info) - skorrel_info->size);
  }
  if (skorrel_info->signature != internal::kSkorrelInfoSignature ||
      skorrel_info->version != internal::kSkorrelInfoVersion) {
    VLOG(1) << absl::StrFormat("unexpected skorrel info signature 0x%x, version %u in %s", skorrel_info->signature,
                               skorrel_info->version, module_name());
    return false;
  }
  // A record that claims more bytes than its section holds is rejected. A record larger than this
  // struct is accepted below; only its known prefix was read.
  if (section.VirtualSize < skorrel_info->size) {
    VLOG(1) << "skorrel info struct size " << skorrel_info->size << " large for section size "
            << section.VirtualSize << " in " << module_name();
    return false;
  }
  if (skorrel_info->size > sizeof(*skorrel_info)) {
    VLOG(1) << "large skorrel info size " << skorrel_info->size << ", " << module_name();
  }
  return true;
}

// The template is defined in this file, so the two layouts callers may use are instantiated
// explicitly.
template bool PEImageReader::GetSkorrelInfo<Traits32>(internal::SkorrelInfo<Traits32>*) const;
template bool PEImageReader::GetSkorrelInfo<Traits64>(internal::SkorrelInfo<Traits64>*) const;

template <class Traits>
bool PEImageReader::ImageDataDirectoryEntry(uint32_t index, ImageDataDirectory* entry) const {
  ImageNtHeaders<Traits> nt_headers;
  if (!ReadNtHeaders(&nt_headers, nullptr)) return false;
  // Example: a 64-bit image asking for index 6 (debug) needs 112 + 7 * 8 = 168 bytes of optional
  // header.
  const size_t needed = offsetof(internal::ImageOptionalHeader<Traits>, DataDirectory) +
                        (index + 1) * sizeof(ImageDataDirectory);
  if (nt_headers.FileHeader.SizeOfOptionalHeader < needed || nt_headers.OptionalHeader.NumberOfRvaAndSizes <= index) {
    return false;
  }
  *entry = nt_headers.OptionalHeader.DataDirectory[index];
  // A zero RVA or size counts as absent, although *entry has already been written.
  return entry->VirtualAddress != 0 && entry->Size != 0;
}

bool PEImageReader::ImageDataDirectoryEntryAnyBitness(uint32_t index, ImageDataDirectory* entry) const {
  return Is64Bit() ? ImageDataDirectoryEntry<Traits64>(index, entry)
                   : ImageDataDirectoryEntry<Traits32>(index, entry);
}

bool PEImageReader::DebugDirectoryInformation(UUID* uuid, uint32_t* age, std::string* pdbname) const {
  CHECK(initialized_);
  ImageDataDirectory data_directory;
  if (!ImageDataDirectoryEntryAnyBitness(internal::kImageDirectoryEntryDebug, &data_directory)) return false;
  // The size must be a whole number of 28-byte entries.
  if (data_directory.Size % sizeof(ImageDebugDirectory) != 0) return false;

  // The directory's size is the target's word: it is read in one piece, of at most the entries
  // that fit inside the image and never more than kMaxDebugDirectoryEntries.
  const WinVMAddress directory_address = Address() + data_directory.VirtualAddress;
  const uint64_t claimed = data_directory.Size / sizeof(ImageDebugDirectory);
  const size_t count = static_cast<size_t>(std::min<uint64_t>(
      {claimed, HeadersThatFit(directory_address, sizeof(ImageDebugDirectory)), kMaxDebugDirectoryEntries}));
  if (count < claimed) {
    VLOG(1) << "debug directory of " << claimed << " entries cut to " << count << " in " << module_name();
  }
  std::vector<ImageDebugDirectory> entries(count);
  if (!module_subrange_reader_.ReadMemory(directory_address, entries.size() * sizeof(ImageDebugDirectory),
                                          entries.data())) {
    VLOG(1) << "could not read data directory from " << module_name();
    return false;
  }
  for (const ImageDebugDirectory& debug_directory : entries) {
    // Only CodeView entries whose data is mapped (a nonzero RVA) are looked at; the rest are
    // skipped.
    if (debug_directory.Type != internal::kImageDebugTypeCodeView || debug_directory.AddressOfRawData == 0) continue;
    // The record's fixed part is 24 bytes; the linker of this toolchain writes records of 25
    // (an empty name and its NUL), which a 28-byte minimum would turn away.
    if (debug_directory.SizeOfData < sizeof(internal::CodeViewRecordPdb70Header)) {
      VLOG(1) << "CodeView debug entry of unexpected size in " << module_name();
      continue;
    }
    // SizeOfData is at least 24 here, and the cap is larger, so record_size is never below the
    // header's size.
    const uint32_t record_size = std::min(debug_directory.SizeOfData, kCodeViewRecordMaxSize);
    const WinVMAddress record_address = Address() + debug_directory.AddressOfRawData;
    // Checked before the buffer is allocated. A record outside the image ends the whole search
    // with false rather than moving on to the next entry.
    if (!module_subrange_reader_.Contains(record_address, record_size)) {
      VLOG(1) << "could not read debug directory from " << module_name();
      return false;
    }
    std::vector<char> record(record_size);
    if (!module_subrange_reader_.ReadMemory(record_address, record_size, record.data())) {
      VLOG(1) << "could not read debug directory from " << module_name();
      return false;
    }
    internal::CodeViewRecordPdb70Header header;
    std::memcpy(&header, record.data(), sizeof(header));
    // Records that are not RSDS are skipped, so a later CodeView entry can still supply the
    // answer.
    if (header.signature != internal::kCodeViewRsdsSignature) {
      VLOG(1) << "encountered non-7.0 CodeView debug record in " << module_name();
      continue;
    }
    std::memcpy(uuid, header.uuid, sizeof(header.uuid));
    *age = header.age;
    const char* name = record.data() + sizeof(header);
    // This cannot underflow, because record_size is at least sizeof(header).
    const size_t name_space = record.size() - sizeof(header);
    *pdbname = std::string(name, strnlen(name, name_space));
    return true;
  }
  return false;
}

// The outputs are written only on success; dwFileFlags keeps only the bits that dwFileFlagsMask
// declares valid.
bool PEImageReader::VSFixedFileInfo(internal::VSFixedFileInfo* vs_fixed_file_info) const {
  CHECK(initialized_);
  ImageDataDirectory data_directory;
  if (!ImageDataDirectoryEntryAnyBitness(internal::kImageDirectoryEntryResource, &data_directory)) return false;

  PEImageResourceReader resource_reader;
  if (!resource_reader.Initialize(module_subrange_reader_, data_directory, locales_)) return false;

  WinVMAddress address;
  WinVMSize size;
  // Type 16, name ID 1 and language 0 (neutral): the language step tries the thread, user and
  // system locales, then 0 and 1033, then the first entry. The code page is not wanted.
  if (!resource_reader.FindResourceByID(internal::kResourceTypeVersion, 1, 0, &address, &size, nullptr)) return false;

  internal::VSVersionInfoHead version_info;
  // The resource's address and size come from the image and are not checked here; the bounded
  // ReadMemory below is what keeps the read inside the image.
  if (size < sizeof(version_info)) {
    VLOG(1) << "version info size " << size << " too small for structure of size " << sizeof(version_info) << " in "
            << module_name();
    return false;
  }
  if (!module_subrange_reader_.ReadMemory(address, sizeof(version_info), &version_info)) {
    VLOG(1) << "could not read version info from " << module_name();
    return false;
  }
  static constexpr char16_t kKey[] = u"VS_VERSION_INFO";
  // The key is 15 UTF-16 units plus its NUL, 32 bytes, the same as szKey.
  static_assert(sizeof(kKey) == sizeof(version_info.szKey));
  // The header's own length must cover the head read. The value must be exactly one
  // VS_FIXEDFILEINFO, of binary type (wType 0), under the expected key.
  if (version_info.wLength < sizeof(version_info) || version_info.wValueLength != sizeof(version_info.Value) ||
      version_info.wType != 0 || std::memcmp(version_info.szKey, kKey, sizeof(kKey)) != 0) {
    VLOG(1) << "unexpected VS_VERSIONINFO in " << module_name();
    return false;
  }
  if (version_info.Value.dwSignature != internal::kVsFixedFileInfoSignature ||
      version_info.Value.dwStrucVersion != internal::kVsFixedFileInfoStrucVersion) {
    VLOG(1) << "unexpected VS_FIXEDFILEINFO in " << module_name();
    return false;
  }
  *vs_fixed_file_info = version_info.Value;
  vs_fixed_file_info->dwFileFlags &= vs_fixed_file_info->dwFileFlagsMask;
  return true;
}

}  // namespace skorrel
