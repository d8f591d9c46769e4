#ifndef SKORREL_SNAPSHOT_PE_IMAGE_TYPES_H_
#define SKORREL_SNAPSHOT_PE_IMAGE_TYPES_H_

// The parts of a mapped PE image that the module readers look at, declared here rather than
// taken from the system headers so that the decoders build without them and a 64-bit handler
// has both the 32-bit and the 64-bit optional header at hand.

#include <cstddef>
#include <cstdint>

#include "skorrel/snapshot/process_types.h"

namespace skorrel {
namespace internal {

constexpr uint16_t kImageDosSignature = 0x5A4D;  // "MZ"
constexpr uint32_t kImageNtSignature = 0x4550;   // "PE\0\0"
constexpr size_t kImageSectionNameSize = 8;
constexpr uint32_t kImageDirectoryEntryResource = 2;
constexpr uint32_t kImageDirectoryEntryDebug = 6;
constexpr uint32_t kImageDebugTypeCodeView = 2;
constexpr uint32_t kCodeViewRsdsSignature = 0x53445352;  // "RSDS"
constexpr uint32_t kResourceTypeVersion = 16;
constexpr uint32_t kVsFixedFileInfoSignature = 0xFEEF04BD;
constexpr uint32_t kVsFixedFileInfoStrucVersion = 0x10000;

struct ImageDosHeader {
  uint16_t e_magic;
  uint16_t e_cblp;
  uint16_t e_cp;
  uint16_t e_crlc;
  uint16_t e_cparhdr;
  uint16_t e_minalloc;
  uint16_t e_maxalloc;
  uint16_t e_ss;
  uint16_t e_sp;
  uint16_t e_csum;
  uint16_t e_ip;
  uint16_t e_cs;
  uint16_t e_lfarlc;
  uint16_t e_ovno;
  uint16_t e_res[4];
  uint16_t e_oemid;
  uint16_t e_oeminfo;
  uint16_t e_res2[10];
  int32_t e_lfanew;
};

struct ImageFileHeader {
  uint16_t Machine;
  uint16_t NumberOfSections;
  uint32_t TimeDateStamp;
  uint32_t PointerToSymbolTable;
  uint32_t NumberOfSymbols;
  uint16_t SizeOfOptionalHeader;
  uint16_t Characteristics;
};

struct ImageDataDirectory {
  uint32_t VirtualAddress;
  uint32_t Size;
};

constexpr size_t kImageNumberOfDirectoryEntries = 16;

// The 32-bit optional header has BaseOfData and 4-byte stack and heap sizes; the 64-bit one has
// neither the former nor the short sizes.
template <class Traits>
struct ImageOptionalHeader {
  uint16_t Magic;
  uint8_t MajorLinkerVersion;
  uint8_t MinorLinkerVersion;
  uint32_t SizeOfCode;
  uint32_t SizeOfInitializedData;
  uint32_t SizeOfUninitializedData;
  uint32_t AddressOfEntryPoint;
  uint32_t BaseOfCode;
  uint32_t BaseOfData[sizeof(typename Traits::Pointer) == 4 ? 1 : 0];
  typename Traits::Pointer ImageBase;
  uint32_t SectionAlignment;
  uint32_t FileAlignment;
  uint16_t MajorOperatingSystemVersion;
  uint16_t MinorOperatingSystemVersion;
  uint16_t MajorImageVersion;
  uint16_t MinorImageVersion;
  uint16_t MajorSubsystemVersion;
  uint16_t MinorSubsystemVersion;
  uint32_t Win32VersionValue;
  uint32_t SizeOfImage;
  uint32_t SizeOfHeaders;
  uint32_t CheckSum;
  uint16_t Subsystem;
  uint16_t DllCharacteristics;
  typename Traits::Pointer SizeOfStackReserve;
  typename Traits::Pointer SizeOfStackCommit;
  typename Traits::Pointer SizeOfHeapReserve;
  typename Traits::Pointer SizeOfHeapCommit;
  uint32_t LoaderFlags;
  uint32_t NumberOfRvaAndSizes;
  ImageDataDirectory DataDirectory[kImageNumberOfDirectoryEntries];
};

#pragma pack(push, 4)
template <class Traits>
struct ImageNtHeaders {
  uint32_t Signature;
  ImageFileHeader FileHeader;
  ImageOptionalHeader<Traits> OptionalHeader;
};
#pragma pack(pop)

struct ImageSectionHeader {
  uint8_t Name[kImageSectionNameSize];
  uint32_t VirtualSize;
  uint32_t VirtualAddress;
  uint32_t SizeOfRawData;
  uint32_t PointerToRawData;
  uint32_t PointerToRelocations;
  uint32_t PointerToLinenumbers;
  uint16_t NumberOfRelocations;
  uint16_t NumberOfLinenumbers;
  uint32_t Characteristics;
};

struct ImageDebugDirectory {
  uint32_t Characteristics;
  uint32_t TimeDateStamp;
  uint16_t MajorVersion;
  uint16_t MinorVersion;
  uint32_t Type;
  uint32_t SizeOfData;
  uint32_t AddressOfRawData;
  uint32_t PointerToRawData;
};

// The fixed part of a CodeView "RSDS" record; the NUL-terminated symbol file name follows.
struct CodeViewRecordPdb70Header {
  uint32_t signature;
  uint8_t uuid[16];
  uint32_t age;
};

struct ImageResourceDirectory {
  uint32_t Characteristics;
  uint32_t TimeDateStamp;
  uint16_t MajorVersion;
  uint16_t MinorVersion;
  uint16_t NumberOfNamedEntries;
  uint16_t NumberOfIdEntries;
  // NumberOfNamedEntries name entries, then NumberOfIdEntries ID entries, follow.
};

constexpr uint32_t kImageResourceNameIsString = 0x80000000;
constexpr uint32_t kImageResourceDataIsDirectory = 0x80000000;

struct ImageResourceDirectoryEntry {
  uint32_t Name;          // an ID, or a string offset with the high bit set
  uint32_t OffsetToData;  // from the resource section's start; high bit: a subdirectory
};

struct ImageResourceDataEntry {
  uint32_t OffsetToData;  // an RVA, despite the name
  uint32_t Size;
  uint32_t CodePage;
  uint32_t Reserved;
};

struct VSFixedFileInfo {
  uint32_t dwSignature;
  uint32_t dwStrucVersion;
  uint32_t dwFileVersionMS;
  uint32_t dwFileVersionLS;
  uint32_t dwProductVersionMS;
  uint32_t dwProductVersionLS;
  uint32_t dwFileFlagsMask;
  uint32_t dwFileFlags;
  uint32_t dwFileOS;
  uint32_t dwFileType;
  uint32_t dwFileSubtype;
  uint32_t dwFileDateMS;
  uint32_t dwFileDateLS;
};

// The head of the version resource: its VS_VERSIONINFO header with the "VS_VERSION_INFO" key,
// aligned to 4 bytes, then the fixed file information.
struct VSVersionInfoHead {
  uint16_t wLength;
  uint16_t wValueLength;
  uint16_t wType;
  char16_t szKey[16];
  uint16_t Padding1;
  VSFixedFileInfo Value;
};

#define SKORREL_PE_ASSERT_SIZE(type, size) static_assert(sizeof(type) == (size), #type " size")
#define SKORREL_PE_ASSERT_OFFSET(type, field, offset) \
  static_assert(offsetof(type, field) == (offset), #type "::" #field " offset")

SKORREL_PE_ASSERT_SIZE(ImageDosHeader, 64);
SKORREL_PE_ASSERT_OFFSET(ImageDosHeader, e_lfanew, 60);
SKORREL_PE_ASSERT_SIZE(ImageFileHeader, 20);
SKORREL_PE_ASSERT_OFFSET(ImageFileHeader, NumberOfSections, 2);
SKORREL_PE_ASSERT_OFFSET(ImageFileHeader, SizeOfOptionalHeader, 16);
SKORREL_PE_ASSERT_SIZE(ImageOptionalHeader<Traits64>, 240);
SKORREL_PE_ASSERT_SIZE(ImageOptionalHeader<Traits32>, 224);
SKORREL_PE_ASSERT_OFFSET(ImageOptionalHeader<Traits64>, ImageBase, 24);
SKORREL_PE_ASSERT_OFFSET(ImageOptionalHeader<Traits32>, ImageBase, 28);
SKORREL_PE_ASSERT_OFFSET(ImageOptionalHeader<Traits64>, SizeOfImage, 56);
SKORREL_PE_ASSERT_OFFSET(ImageOptionalHeader<Traits32>, SizeOfImage, 56);
SKORREL_PE_ASSERT_OFFSET(ImageOptionalHeader<Traits64>, NumberOfRvaAndSizes, 108);
SKORREL_PE_ASSERT_OFFSET(ImageOptionalHeader<Traits32>, NumberOfRvaAndSizes, 92);
SKORREL_PE_ASSERT_OFFSET(ImageOptionalHeader<Traits64>, DataDirectory, 112);
SKORREL_PE_ASSERT_OFFSET(ImageOptionalHeader<Traits32>, DataDirectory, 96);
SKORREL_PE_ASSERT_SIZE(ImageNtHeaders<Traits64>, 264);
SKORREL_PE_ASSERT_SIZE(ImageNtHeaders<Traits32>, 248);
SKORREL_PE_ASSERT_OFFSET(ImageNtHeaders<Traits64>, OptionalHeader, 24);
SKORREL_PE_ASSERT_OFFSET(ImageNtHeaders<Traits32>, OptionalHeader, 24);
SKORREL_PE_ASSERT_SIZE(ImageSectionHeader, 40);
SKORREL_PE_ASSERT_OFFSET(ImageSectionHeader, VirtualSize, 8);
SKORREL_PE_ASSERT_OFFSET(ImageSectionHeader, VirtualAddress, 12);
SKORREL_PE_ASSERT_SIZE(ImageDebugDirectory, 28);
SKORREL_PE_ASSERT_OFFSET(ImageDebugDirectory, Type, 12);
SKORREL_PE_ASSERT_OFFSET(ImageDebugDirectory, SizeOfData, 16);
SKORREL_PE_ASSERT_OFFSET(ImageDebugDirectory, AddressOfRawData, 20);
SKORREL_PE_ASSERT_SIZE(CodeViewRecordPdb70Header, 24);
SKORREL_PE_ASSERT_OFFSET(CodeViewRecordPdb70Header, age, 20);
SKORREL_PE_ASSERT_SIZE(ImageResourceDirectory, 16);
SKORREL_PE_ASSERT_OFFSET(ImageResourceDirectory, NumberOfNamedEntries, 12);
SKORREL_PE_ASSERT_SIZE(ImageResourceDirectoryEntry, 8);
SKORREL_PE_ASSERT_SIZE(ImageResourceDataEntry, 16);
SKORREL_PE_ASSERT_SIZE(VSFixedFileInfo, 52);
SKORREL_PE_ASSERT_SIZE(VSVersionInfoHead, 92);
SKORREL_PE_ASSERT_OFFSET(VSVersionInfoHead, szKey, 6);
SKORREL_PE_ASSERT_OFFSET(VSVersionInfoHead, Value, 40);

#undef SKORREL_PE_ASSERT_SIZE
#undef SKORREL_PE_ASSERT_OFFSET

}  // namespace internal
}  // namespace skorrel

#endif  // SKORREL_SNAPSHOT_PE_IMAGE_TYPES_H_
