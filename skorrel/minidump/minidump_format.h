/*
 * Declares the exact byte layout of every minidump record this system reads or writes, so a reader
 * can cast file bytes straight onto these structs. A file begins with MinidumpHeader. Its
 * StreamDirectoryRva leads to NumberOfStreams MinidumpDirectory entries, and each entry names a
 * stream type and locates that stream's bytes. Records point to strings and nested records by RVA,
 * an offset from the start of the file. The static_asserts at the end check each size and offset,
 * so a field or packing change fails the build instead of silently shifting data.
 */
#ifndef SKORREL_MINIDUMP_MINIDUMP_FORMAT_H_
#define SKORREL_MINIDUMP_MINIDUMP_FORMAT_H_

// The minidump file format as this system writes and reads it: the published layout of the
// header, directory and standard streams, and the module information stream of this system's
// own. Little-endian, packed to 4 as the format's own declarations are; every size and offset
// that a reader depends on is pinned below. The register contexts are the target's context
// layouts (skorrel/snapshot/process_types.h), which the format stores unchanged.

#include <cstddef>
#include <cstdint>

#include "skorrel/snapshot/pe_image_types.h"
#include "skorrel/snapshot/process_types.h"
#include "skorrel/util/uuid.h"

namespace skorrel {

using RVA = uint32_t;
using RVA64 = uint64_t;

constexpr uint32_t kMinidumpSignature = 0x504D444D;  // "MDMP"
constexpr uint32_t kMinidumpVersion = 0xA793;
constexpr uint64_t kMinidumpWithAvxXStateContext = 0x200000;

// These values are stored in MinidumpDirectory::StreamType, a uint32_t, and the enum's fixed
// underlying type keeps it the same width. A reader finds a stream only by an exact match of this
// value.
enum MinidumpStreamType : uint32_t {
  kMinidumpStreamTypeThreadList = 3,
  kMinidumpStreamTypeModuleList = 4,
  kMinidumpStreamTypeMemoryList = 5,
  kMinidumpStreamTypeException = 6,
  kMinidumpStreamTypeSystemInfo = 7,
  kMinidumpStreamTypeHandleData = 12,
  kMinidumpStreamTypeUnloadedModuleList = 14,
  kMinidumpStreamTypeMiscInfo = 15,
  kMinidumpStreamTypeMemoryInfoList = 16,
  kMinidumpStreamTypeThreadNameList = 24,
  // This system's own: report and client ids and the annotations.
  kMinidumpStreamTypeSkorrelInfo = 0x534B0001,
  // Written by the handler's own stream sources: the stability report and the allocator's
  // crash analysis.
  kMinidumpStreamTypeStabilityReport = 0x4B6B0002,
  kMinidumpStreamTypeAllocatorCrash = 0x4B6B0004,
  // Every thread's stack as the handler unwound it, and the crash signature taken from it.
  kMinidumpStreamTypeStack = 0x4B6B0005,
};

#pragma pack(push, 4)

// Both fields are 32-bit, so anything this descriptor locates must lie within the first 4 GiB of
// the file. MinidumpLocationDescriptor64 widens both size and RVA for larger data.
struct MinidumpLocationDescriptor {
  uint32_t DataSize;
  RVA Rva;
};

struct MinidumpLocationDescriptor64 {
  uint64_t DataSize;
  RVA64 Rva;
};

// StartOfMemoryRange is an address in the dumped process, while Memory locates the copied bytes
// inside the file.
struct MinidumpMemoryDescriptor {
  uint64_t StartOfMemoryRange;
  MinidumpLocationDescriptor Memory;
};

// The five uint32_t fields fill 20 bytes and TimeDateStamp ends at 24. The 8-byte Flags therefore
// lands at 24 under either packing, for a total of 32.
struct MinidumpHeader {
  uint32_t Signature;
  uint32_t Version;
  uint32_t NumberOfStreams;
  RVA StreamDirectoryRva;
  uint32_t CheckSum;
  uint32_t TimeDateStamp;
  uint64_t Flags;
};

struct MinidumpDirectory {
  uint32_t StreamType;
  MinidumpLocationDescriptor Location;
};

// Followed by Length bytes of UTF-16 and a 2-byte terminator.
struct MinidumpString {
  // Length counts bytes, not characters. "ab" gives Length 4 and takes 4 + 4 + 2 = 10 bytes in the
  // file.
  uint32_t Length;
};

// This system's UTF-8 string: Length bytes and a 1-byte terminator follow.
struct MinidumpUTF8String {
  // For "ab", Length is 2 and the record takes 4 + 2 + 1 = 7 bytes.
  uint32_t Length;
};

// These are the values written to MinidumpSystemInfo::ProcessorArchitecture, which is a uint16_t.
constexpr uint16_t kMinidumpProcessorArchitectureX86 = 0;
constexpr uint16_t kMinidumpProcessorArchitectureARM = 5;
constexpr uint16_t kMinidumpProcessorArchitectureAMD64 = 9;
constexpr uint16_t kMinidumpProcessorArchitectureARM64 = 12;
constexpr uint16_t kMinidumpProcessorArchitectureRISCV64 = 0x8006;
constexpr uint8_t kMinidumpProductTypeWorkstation = 1;
constexpr uint8_t kMinidumpProductTypeServer = 3;
constexpr uint32_t kMinidumpPlatformIdWin32NT = 2;

// X86CpuInfo is 3*4 + 4 + 4 + 4 = 24 bytes and sets the union's size. OtherCpuInfo covers only the
// first 16 of those bytes.
union MinidumpCpuInformation {
  struct {
    uint32_t VendorId[3];
    uint32_t VersionInformation;
    uint32_t FeatureInformation;
    uint32_t AMDExtendedCpuFeatures;
  } X86CpuInfo;
  struct {
    uint64_t ProcessorFeatures[2];
  } OtherCpuInfo;
};

// The four 16-bit and 8-bit fields take 8 bytes, and the four version fields bring the offset to
// 24 for CSDVersionRva. SuiteMask and Reserved2 then reach 32, where Cpu's 24 bytes complete the
// 56. NumberOfProcessors is one byte, so it cannot hold counts above 255.
struct MinidumpSystemInfo {
  uint16_t ProcessorArchitecture;
  uint16_t ProcessorLevel;
  uint16_t ProcessorRevision;
  uint8_t NumberOfProcessors;
  uint8_t ProductType;
  uint32_t MajorVersion;
  uint32_t MinorVersion;
  uint32_t BuildNumber;
  uint32_t PlatformId;
  RVA CSDVersionRva;
  uint16_t SuiteMask;
  uint16_t Reserved2;
  MinidumpCpuInformation Cpu;
};

struct MinidumpSystemTime {
  uint16_t wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
};

// 4 + 64 + 16 + 4 + 64 + 16 + 4 = 172, with each name taking 32 UTF-16 units.
struct MinidumpTimeZoneInformation {
  int32_t Bias;
  char16_t StandardName[32];
  MinidumpSystemTime StandardDate;
  int32_t StandardBias;
  char16_t DaylightName[32];
  MinidumpSystemTime DaylightDate;
  int32_t DaylightBias;
};

struct MinidumpXStateFeature {
  uint32_t Offset;
  uint32_t Size;
};

// The size is 4 + 4 + 8 + 64*8 = 528, with one Features slot for each bit of the 64-bit
// EnabledFeatures.
struct MinidumpXStateConfigFeatureMscInfo {
  uint32_t SizeOfInfo;
  uint32_t ContextSize;
  uint64_t EnabledFeatures;
  MinidumpXStateFeature Features[64];
};

// These are bits of MinidumpMiscInfo5::Flags1, each marking a group of fields that holds valid
// data.
constexpr uint32_t kMinidumpMiscInfo1ProcessId = 0x1;
constexpr uint32_t kMinidumpMiscInfo1ProcessTimes = 0x2;
constexpr uint32_t kMinidumpMiscInfo1ProcessorPowerInfo = 0x4;
constexpr uint32_t kMinidumpMiscInfo3TimeZone = 0x40;
constexpr uint32_t kMinidumpMiscInfo4BuildString = 0x100;
constexpr uint32_t kMinidumpMiscInfo5ProcessCookie = 0x200;

// The largest misc info record; smaller ones are its prefixes.
struct MinidumpMiscInfo5 {
  // This is set to one of the kMinidumpMiscInfo*Size values, and a reader may use only the fields
  // below it. For example, 232 covers everything through TimeZone but none of BuildString onward.
  uint32_t SizeOfInfo;
  uint32_t Flags1;
  uint32_t ProcessId;
  uint32_t ProcessCreateTime;
  uint32_t ProcessUserTime;
  uint32_t ProcessKernelTime;
  uint32_t ProcessorMaxMhz;
  uint32_t ProcessorCurrentMhz;
  uint32_t ProcessorMhzLimit;
  uint32_t ProcessorMaxIdleState;
  uint32_t ProcessorCurrentIdleState;
  uint32_t ProcessIntegrityLevel;
  uint32_t ProcessExecuteFlags;
  uint32_t ProtectedProcess;
  uint32_t TimeZoneId;
  MinidumpTimeZoneInformation TimeZone;
  char16_t BuildString[260];
  char16_t DbgBldStr[40];
  MinidumpXStateConfigFeatureMscInfo XStateData;
  uint32_t ProcessCookie;
};

// Each size is the offset where the next version's fields begin. 24 is six uint32_t fields, and 44
// adds the five processor power fields. 232 is TimeZone's offset 60 plus its 172 bytes, and 832
// adds 520 bytes of BuildString and 80 of DbgBldStr. 1364 adds the 528-byte XStateData and the
// 4-byte ProcessCookie.
constexpr uint32_t kMinidumpMiscInfoSize = 24;
constexpr uint32_t kMinidumpMiscInfo2Size = 44;
constexpr uint32_t kMinidumpMiscInfo3Size = 232;
constexpr uint32_t kMinidumpMiscInfo4Size = 832;
constexpr uint32_t kMinidumpMiscInfo5Size = 1364;

// Four uint32_t fields fill 16 bytes, then Teb takes 16 to 24, Stack 24 to 40 and ThreadContext 40
// to 48. The context it locates has one of the layouts whose sizes, 1232 and 716, are asserted
// below.
struct MinidumpThread {
  uint32_t ThreadId;
  uint32_t SuspendCount;
  uint32_t PriorityClass;
  uint32_t Priority;
  uint64_t Teb;
  MinidumpMemoryDescriptor Stack;
  MinidumpLocationDescriptor ThreadContext;
};

// Under pack 4, the 8-byte RvaOfThreadName sits at offset 4 for a total of 12 bytes. Natural
// alignment would move it to offset 8 and make the record 16 bytes.
struct MinidumpThreadName {
  uint32_t ThreadId;
  RVA64 RvaOfThreadName;
};

// 4 + 4 + 8 + 8 + 4 + 4 + 15*8 = 152. unused_alignment keeps the array at the 8-aligned offset 32,
// and only the first NumberParameters entries of ExceptionInformation are meaningful.
struct MinidumpException {
  uint32_t ExceptionCode;
  uint32_t ExceptionFlags;
  uint64_t ExceptionRecord;
  uint64_t ExceptionAddress;
  uint32_t NumberParameters;
  uint32_t unused_alignment;
  uint64_t ExceptionInformation[15];
};

// The explicit alignment field puts ExceptionRecord at 8, so its 152 bytes end at 160, where
// ThreadContext begins, for 168 in all.
struct MinidumpExceptionStream {
  uint32_t ThreadId;
  uint32_t alignment;
  MinidumpException ExceptionRecord;
  MinidumpLocationDescriptor ThreadContext;
};

constexpr uint32_t kVSFixedFileInfoSignature = 0xFEEF04BD;
constexpr uint32_t kVSFixedFileInfoStructureVersion = 0x10000;

// The first five fields take 24 bytes, VersionInfo's 52 bring the offset to 76, and the two
// descriptors reach 92. Reserved0 at 92 is not 8-aligned, which only pack 4 allows; natural
// alignment would pad it to 96 and make the record 112 bytes rather than 108.
struct MinidumpModule {
  uint64_t BaseOfImage;
  uint32_t SizeOfImage;
  uint32_t CheckSum;
  uint32_t TimeDateStamp;
  RVA ModuleNameRva;
  internal::VSFixedFileInfo VersionInfo;
  MinidumpLocationDescriptor CvRecord;
  MinidumpLocationDescriptor MiscRecord;
  uint64_t Reserved0;
  uint64_t Reserved1;
};

constexpr uint32_t kCodeViewRecordPDB70Signature = 0x53445352;  // "RSDS"

// Followed by the debug file name, UTF-8, with its NUL.
struct CodeViewRecordPDB70 {
  uint32_t signature;
  UUID uuid;
  uint32_t age;
};

// Readers step through the entries by SizeOfEntry, 24 bytes today (8 + 4 + 4 + 4 + 4), so that
// entry size can grow later.
struct MinidumpUnloadedModuleList {
  uint32_t SizeOfHeader;
  uint32_t SizeOfEntry;
  uint32_t NumberOfEntries;
};

struct MinidumpUnloadedModule {
  uint64_t BaseOfImage;
  uint32_t SizeOfImage;
  uint32_t CheckSum;
  uint32_t TimeDateStamp;
  RVA ModuleNameRva;
};

// Its entries are MemoryBasicInformation64 records.
struct MinidumpMemoryInfoList {
  // This header is 16 bytes. Its 64-bit NumberOfEntries sits at 8, and each entry after it is 48
  // bytes.
  uint32_t SizeOfHeader;
  uint32_t SizeOfEntry;
  uint64_t NumberOfEntries;
};

// This 16-byte header is followed by NumberOfDescriptors entries, each SizeOfDescriptor bytes
// long, 32 for MinidumpHandleDescriptor.
struct MinidumpHandleDataStream {
  uint32_t SizeOfHeader;
  uint32_t SizeOfDescriptor;
  uint32_t NumberOfDescriptors;
  uint32_t Reserved;
};

struct MinidumpHandleDescriptor {
  uint64_t Handle;
  RVA TypeNameRva;
  RVA ObjectNameRva;
  uint32_t Attributes;
  uint32_t GrantedAccess;
  uint32_t HandleCount;
  uint32_t PointerCount;
};

// The x86-64 context's extended-state area: a CONTEXT_EX, then an XSAVE header, then the
// feature blocks.
struct MinidumpContextChunk {
  // Offset is signed, so a chunk may be placed before the point it is measured from. Three 8-byte
  // chunks make up the 24-byte MinidumpContextEx.
  int32_t Offset;
  uint32_t Length;
};

struct MinidumpContextEx {
  MinidumpContextChunk All;
  MinidumpContextChunk Legacy;
  MinidumpContextChunk XState;
};

// 8 + 8 + 6*8 = 64 bytes.
struct MinidumpXSaveHeader {
  uint64_t Mask;
  uint64_t CompactionMask;
  uint64_t Reserved[6];
};

// The module information stream and its parts.
struct MinidumpSkorrelInfo {
  // The layout is version at 0, then two 16-byte UUIDs ending at 36, with the descriptors at 36
  // and 44. reserved fills 52 to 56 so that address_mask sits 8-aligned at 56, for 64 bytes in
  // all.
  uint32_t version;
  UUID report_id;
  UUID client_id;
  MinidumpLocationDescriptor simple_annotations;
  MinidumpLocationDescriptor module_list;
  uint32_t reserved;
  uint64_t address_mask;
};

struct MinidumpSimpleStringDictionaryEntry {
  RVA key;
  RVA value;
};

// The 4-byte index is followed by an 8-byte descriptor, for 12 bytes in all.
struct MinidumpModuleSkorrelInfoLink {
  uint32_t minidump_module_list_index;
  MinidumpLocationDescriptor location;
};

// 4 + 3*8 = 28 bytes.
struct MinidumpModuleSkorrelInfo {
  uint32_t version;
  MinidumpLocationDescriptor list_annotations;
  MinidumpLocationDescriptor simple_annotations;
  MinidumpLocationDescriptor annotation_objects;
};

// name is at 0, type at 4, reserved at 6 and value at 8, for 12 bytes.
struct MinidumpAnnotation {
  RVA name;
  uint16_t type;
  uint16_t reserved;
  RVA value;
};

// The stack stream: this header, thread_count thread entries, then the frames of all threads.
// Readers skip to header_size and step by the entry sizes, so a later writer may grow each.
struct MinidumpStackStreamHeader {
  uint32_t version;
  uint32_t header_size;
  uint32_t thread_count;
  // Thread entries start at header_size and frames at header_size + thread_count *
  // thread_entry_size. For version 1 with two threads that is 32 + 2*16 = 64, and frame i is at 64
  // + i * frame_entry_size.
  uint32_t thread_entry_size;
  uint32_t frame_entry_size;
  // How many of the crashed thread's frames the signature covers; 0 when there is none.
  uint32_t signature_frame_count;
  // Six uint32_t fields end at 24, so this 8-byte field is naturally aligned even under pack 4.
  uint64_t crash_signature;
};

struct MinidumpStackThread {
  uint32_t thread_id;
  // This is a bit set of kMinidumpStackThreadCrashed and kMinidumpStackThreadTruncated.
  uint32_t flags;
  // A thread owns frames first_frame through first_frame + frame_count - 1. For first_frame 10 and
  // frame_count 3 these are frames 10 to 12, the first at byte 64 + 10*32 = 384 in the two-thread
  // example.
  uint32_t frame_count;
  uint32_t first_frame;  // index into the frame array
};

struct MinidumpStackFrame {
  uint32_t module_index;  // into the module list stream; kMinidumpStackNoModule for none
  uint32_t trust;         // 0 context, 1 unwind, 2 frame pointer, 3 scan
  uint64_t module_offset;
  uint64_t instruction_pointer;
  uint64_t stack_pointer;
};

// These are the values written to the matching version fields. A reader compares against them
// before trusting the layouts above.
constexpr uint32_t kMinidumpStackStreamVersion = 1;
constexpr uint32_t kMinidumpStackThreadCrashed = 0x1;
constexpr uint32_t kMinidumpStackThreadTruncated = 0x2;
constexpr uint32_t kMinidumpStackNoModule = 0xFFFFFFFF;
constexpr uint32_t kMinidumpStackMaxFrames = 256;

constexpr uint32_t kMinidumpSkorrelInfoVersion = 1;
constexpr uint32_t kMinidumpModuleSkorrelInfoVersion = 1;

#pragma pack(pop)

// #type stringizes the type name, so a failing assert names the struct and field that moved.
#define SKORREL_MINIDUMP_SIZE(type, size) static_assert(sizeof(type) == (size), #type " size")
#define SKORREL_MINIDUMP_OFFSET(type, field, offset) \
  static_assert(offsetof(type, field) == (offset), #type "::" #field " offset")

SKORREL_MINIDUMP_SIZE(MinidumpLocationDescriptor, 8);
SKORREL_MINIDUMP_SIZE(MinidumpLocationDescriptor64, 16);
SKORREL_MINIDUMP_SIZE(MinidumpMemoryDescriptor, 16);
SKORREL_MINIDUMP_SIZE(MinidumpHeader, 32);
SKORREL_MINIDUMP_OFFSET(MinidumpHeader, StreamDirectoryRva, 12);
SKORREL_MINIDUMP_OFFSET(MinidumpHeader, TimeDateStamp, 20);
SKORREL_MINIDUMP_OFFSET(MinidumpHeader, Flags, 24);
SKORREL_MINIDUMP_SIZE(MinidumpDirectory, 12);
SKORREL_MINIDUMP_SIZE(MinidumpCpuInformation, 24);
SKORREL_MINIDUMP_SIZE(MinidumpSystemInfo, 56);
SKORREL_MINIDUMP_OFFSET(MinidumpSystemInfo, NumberOfProcessors, 6);
SKORREL_MINIDUMP_OFFSET(MinidumpSystemInfo, ProductType, 7);
SKORREL_MINIDUMP_OFFSET(MinidumpSystemInfo, CSDVersionRva, 24);
SKORREL_MINIDUMP_OFFSET(MinidumpSystemInfo, Cpu, 32);
SKORREL_MINIDUMP_SIZE(MinidumpSystemTime, 16);
SKORREL_MINIDUMP_SIZE(MinidumpTimeZoneInformation, 172);
SKORREL_MINIDUMP_SIZE(MinidumpXStateConfigFeatureMscInfo, 528);
SKORREL_MINIDUMP_SIZE(MinidumpMiscInfo5, kMinidumpMiscInfo5Size);
SKORREL_MINIDUMP_OFFSET(MinidumpMiscInfo5, ProcessorMaxMhz, kMinidumpMiscInfoSize);
SKORREL_MINIDUMP_OFFSET(MinidumpMiscInfo5, ProcessIntegrityLevel, kMinidumpMiscInfo2Size);
SKORREL_MINIDUMP_OFFSET(MinidumpMiscInfo5, TimeZoneId, 56);
SKORREL_MINIDUMP_OFFSET(MinidumpMiscInfo5, TimeZone, 60);
SKORREL_MINIDUMP_OFFSET(MinidumpMiscInfo5, BuildString, kMinidumpMiscInfo3Size);
SKORREL_MINIDUMP_OFFSET(MinidumpMiscInfo5, DbgBldStr, 752);
SKORREL_MINIDUMP_OFFSET(MinidumpMiscInfo5, XStateData, kMinidumpMiscInfo4Size);
SKORREL_MINIDUMP_OFFSET(MinidumpMiscInfo5, ProcessCookie, 1360);
SKORREL_MINIDUMP_SIZE(MinidumpThread, 48);
SKORREL_MINIDUMP_OFFSET(MinidumpThread, Teb, 16);
SKORREL_MINIDUMP_OFFSET(MinidumpThread, Stack, 24);
SKORREL_MINIDUMP_OFFSET(MinidumpThread, ThreadContext, 40);
SKORREL_MINIDUMP_SIZE(MinidumpThreadName, 12);
SKORREL_MINIDUMP_OFFSET(MinidumpThreadName, RvaOfThreadName, 4);
SKORREL_MINIDUMP_SIZE(MinidumpException, 152);
SKORREL_MINIDUMP_SIZE(MinidumpExceptionStream, 168);
SKORREL_MINIDUMP_OFFSET(MinidumpExceptionStream, ExceptionRecord, 8);
SKORREL_MINIDUMP_OFFSET(MinidumpExceptionStream, ThreadContext, 160);
SKORREL_MINIDUMP_SIZE(internal::VSFixedFileInfo, 52);
SKORREL_MINIDUMP_SIZE(MinidumpModule, 108);
SKORREL_MINIDUMP_OFFSET(MinidumpModule, ModuleNameRva, 20);
SKORREL_MINIDUMP_OFFSET(MinidumpModule, VersionInfo, 24);
SKORREL_MINIDUMP_OFFSET(MinidumpModule, CvRecord, 76);
SKORREL_MINIDUMP_OFFSET(MinidumpModule, MiscRecord, 84);
SKORREL_MINIDUMP_SIZE(CodeViewRecordPDB70, 24);
SKORREL_MINIDUMP_SIZE(MinidumpUnloadedModuleList, 12);
SKORREL_MINIDUMP_SIZE(MinidumpUnloadedModule, 24);
SKORREL_MINIDUMP_SIZE(MinidumpMemoryInfoList, 16);
SKORREL_MINIDUMP_SIZE(internal::MemoryBasicInformation64, 48);
SKORREL_MINIDUMP_SIZE(MinidumpHandleDataStream, 16);
SKORREL_MINIDUMP_SIZE(MinidumpHandleDescriptor, 32);
SKORREL_MINIDUMP_SIZE(MinidumpContextEx, 24);
SKORREL_MINIDUMP_SIZE(MinidumpXSaveHeader, 64);
// These contexts are stored unchanged, so their sizes are pinned here too; changing
// process_types.h breaks the build.
SKORREL_MINIDUMP_SIZE(internal::Context64, 1232);
SKORREL_MINIDUMP_SIZE(internal::ContextX86, 716);
SKORREL_MINIDUMP_SIZE(MinidumpSkorrelInfo, 64);
SKORREL_MINIDUMP_OFFSET(MinidumpSkorrelInfo, report_id, 4);
SKORREL_MINIDUMP_OFFSET(MinidumpSkorrelInfo, client_id, 20);
SKORREL_MINIDUMP_OFFSET(MinidumpSkorrelInfo, simple_annotations, 36);
SKORREL_MINIDUMP_OFFSET(MinidumpSkorrelInfo, module_list, 44);
SKORREL_MINIDUMP_OFFSET(MinidumpSkorrelInfo, address_mask, 56);
SKORREL_MINIDUMP_SIZE(MinidumpSimpleStringDictionaryEntry, 8);
SKORREL_MINIDUMP_SIZE(MinidumpModuleSkorrelInfoLink, 12);
SKORREL_MINIDUMP_SIZE(MinidumpModuleSkorrelInfo, 28);
SKORREL_MINIDUMP_SIZE(MinidumpAnnotation, 12);
SKORREL_MINIDUMP_OFFSET(MinidumpAnnotation, value, 8);

SKORREL_MINIDUMP_SIZE(MinidumpStackStreamHeader, 32);
SKORREL_MINIDUMP_OFFSET(MinidumpStackStreamHeader, thread_entry_size, 12);
SKORREL_MINIDUMP_OFFSET(MinidumpStackStreamHeader, signature_frame_count, 20);
SKORREL_MINIDUMP_OFFSET(MinidumpStackStreamHeader, crash_signature, 24);
SKORREL_MINIDUMP_SIZE(MinidumpStackThread, 16);
SKORREL_MINIDUMP_OFFSET(MinidumpStackThread, first_frame, 12);
SKORREL_MINIDUMP_SIZE(MinidumpStackFrame, 32);
SKORREL_MINIDUMP_OFFSET(MinidumpStackFrame, module_offset, 8);
SKORREL_MINIDUMP_OFFSET(MinidumpStackFrame, instruction_pointer, 16);
SKORREL_MINIDUMP_OFFSET(MinidumpStackFrame, stack_pointer, 24);

#undef SKORREL_MINIDUMP_SIZE
#undef SKORREL_MINIDUMP_OFFSET

}  // namespace skorrel

#endif  // SKORREL_MINIDUMP_MINIDUMP_FORMAT_H_
