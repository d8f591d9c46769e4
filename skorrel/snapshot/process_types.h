/*
 * Declares Windows process, thread and system structures byte for byte, so that the snapshot code
 * can interpret bytes read from another process. Layouts that contain target pointers are
 * templates over Traits32 or Traits64, which choose the pointer width and whether each explicit
 * padding field has one element or none. Records that the system returns in the handler's own view
 * have a single 64-bit layout. Everything is packed to 4, so every gap comes from a named field,
 * and the static_asserts at the end pin sizes and offsets at compile time.
 */
#ifndef SKORREL_SNAPSHOT_PROCESS_TYPES_H_
#define SKORREL_SNAPSHOT_PROCESS_TYPES_H_

#include <cstddef>
#include <cstdint>

namespace skorrel {

// An address in the target process, whatever the target's bitness.
using WinVMAddress = uint64_t;
using WinVMSize = uint64_t;

// A point in time (since 1970-01-01 UTC) or a duration.
struct TimeValue {
  // Whole seconds plus a separate microseconds part, both zero by default.
  int64_t seconds = 0;
  int64_t microseconds = 0;
};

namespace internal {

// The target's pointer width. Every layout below is a template over one of these two, so that
// a 64-bit handler reads a 32-bit target's structures at their 32-bit offsets.
struct Traits32 {
  using Pointer = uint32_t;
  using UnsignedLong = uint32_t;
  // This is the element count of Peb::GdiHandleBuffer for this width: 34 uint32 entries take 136
  // bytes, starting at 0xc4.
  static constexpr size_t kGdiHandleBufferCount = 34;
  // Total size of Teb<Traits32>. Teb subtracts the NtTib size from it to size its opaque tail.
  static constexpr size_t kTebSize = 3992;
};

// UnsignedLong stays 32 bits here as it does in Traits32; only Pointer widens.
struct Traits64 {
  using Pointer = uint64_t;
  using UnsignedLong = uint32_t;
  static constexpr size_t kGdiHandleBufferCount = 60;
  // Teb<Traits64> is 56 bytes of NtTib plus 5968 opaque bytes, matching the 6024 asserted below.
  static constexpr size_t kTebSize = 6024;
};

// Several of these end on a 4-byte field while holding 8-byte pointers, and the reads must be
// exactly as long as the target's declaration, so members are packed to 4 and every gap that
// the target's compiler leaves is an explicit padding field (the static_asserts below pin the
// offsets).
#pragma pack(push, 4)

template <class Traits>
struct UnicodeString {
  uint16_t Length;
  uint16_t MaximumLength;
  // One uint32 of padding for 8-byte pointers, no elements for 4-byte ones. With Traits64, Buffer
  // lands at 8 after 2 + 2 + 4 bytes; with Traits32 it lands at 4, as the asserts check. The same
  // sizeof-selected array recurs throughout the file.
  uint32_t padding_for_x64[sizeof(typename Traits::Pointer) == 8 ? 1 : 0];
  typename Traits::Pointer Buffer;
};

template <class Traits>
struct ListEntry {
  // Both links are addresses in the target, not in this process, so they can only be followed by
  // reading target memory at them.
  typename Traits::Pointer Flink;
  typename Traits::Pointer Blink;
};

template <class Traits>
struct CurDir {
  // CurDir takes 12 bytes for Traits32 (8 + 4) and 24 for Traits64 (16 + 8), which places DllPath
  // at 0x30 and 0x50 respectively.
  UnicodeString<Traits> DosPath;
  typename Traits::Pointer Handle;
};

template <class Traits>
struct RtlDriveLetterCurDir {
  uint16_t Flags;
  uint16_t Length;
  // Flags, Length and TimeStamp fill 8 bytes, so DosPath needs no padding in either width. An
  // entry is 16 bytes for Traits32 and 24 for Traits64.
  uint32_t TimeStamp;
  UnicodeString<Traits> DosPath;
};

template <class Traits>
struct RtlUserProcessParameters {
  uint32_t MaximumLength;
  uint32_t Length;
  uint32_t Flags;
  uint32_t DebugFlags;
  typename Traits::Pointer ConsoleHandle;
  uint32_t ConsoleFlags;
  // With Traits64, ConsoleHandle is at 0x10 and ConsoleFlags at 0x18. This pad moves StandardInput
  // from 0x1c to 0x20. With Traits32 the array is empty and StandardInput follows at 0x18.
  uint32_t padding_for_x64_0[sizeof(typename Traits::Pointer) == 8 ? 1 : 0];
  typename Traits::Pointer StandardInput;
  typename Traits::Pointer StandardOutput;
  typename Traits::Pointer StandardError;
  CurDir<Traits> CurrentDirectory;
  UnicodeString<Traits> DllPath;
  UnicodeString<Traits> ImagePathName;
  UnicodeString<Traits> CommandLine;
  typename Traits::Pointer Environment;
  uint32_t StartingX;
  uint32_t StartingY;
  uint32_t CountX;
  uint32_t CountY;
  uint32_t CountCharsX;
  uint32_t CountCharsY;
  uint32_t FillAttribute;
  uint32_t WindowFlags;
  uint32_t ShowWindowFlags;
  // In the 64-bit layout the nine uint32 fields run from 0x88 to 0xac, and this pad brings
  // WindowTitle to 0xb0. In the 32-bit layout they run from 0x4c to 0x70 with no gap.
  uint32_t padding_for_x64_1[sizeof(typename Traits::Pointer) == 8 ? 1 : 0];
  UnicodeString<Traits> WindowTitle;
  UnicodeString<Traits> DesktopInfo;
  UnicodeString<Traits> ShellInfo;
  UnicodeString<Traits> RuntimeData;
  // For Traits64, 32 entries of 24 bytes (0x300) from 0xf0 put EnvironmentSize at 0x3f0. For
  // Traits32, 32 entries of 16 bytes (0x200) from 0x90 put it at 0x290.
  RtlDriveLetterCurDir<Traits> CurrentDirectores[32];
  // The 64-bit layout ends at 0x3f4 = 1012, which is not a multiple of 8. Packing to 4 keeps that
  // exact size, where natural alignment would round it up to 1016.
  uint32_t EnvironmentSize;
};

template <class Traits>
struct PebLdrData {
  uint32_t Length;
  uint8_t Initialized;
  // This padding is present in both widths: Length and Initialized take 5 bytes, and three more
  // reach SsHandle at offset 8.
  uint8_t padding_0[3];
  // SsHandle takes 8 bytes for Traits64, putting the lists at 0x10, or 4 bytes for Traits32,
  // putting them at 0x0c. Each list entry is 16 or 8 bytes, giving totals of 64 and 36.
  typename Traits::Pointer SsHandle;
  ListEntry<Traits> InLoadOrderModuleList;
  ListEntry<Traits> InMemoryOrderModuleList;
  ListEntry<Traits> InInitializationOrderModuleList;
};

template <class Traits>
struct LdrDataTableEntry {
  ListEntry<Traits> InLoadOrderLinks;
  ListEntry<Traits> InMemoryOrderLinks;
  ListEntry<Traits> InInitializationOrderLinks;
  // The three link pairs take 48 bytes for Traits64 and 24 for Traits32, so DllBase is at 0x30 and
  // 0x18 respectively.
  typename Traits::Pointer DllBase;
  typename Traits::Pointer EntryPoint;
  uint32_t SizeOfImage;
  // For Traits64, SizeOfImage at 0x40 ends at 0x44, and this pad moves FullDllName to 0x48. The
  // 32-bit layout continues at 0x24 without a pad.
  uint32_t padding_for_x64[sizeof(typename Traits::Pointer) == 8 ? 1 : 0];
  UnicodeString<Traits> FullDllName;
  UnicodeString<Traits> BaseDllName;
  uint32_t Flags;
  uint16_t LoadCount;
  uint16_t TlsIndex;
  ListEntry<Traits> HashLinks;
  // For Traits64 the entry ends at 0x84 = 132, another size that only packing to 4 keeps from
  // being rounded up to a multiple of 8.
  uint32_t TimeDateStamp;
};

template <class Traits>
struct Peb {
  uint8_t InheritedAddressSpace;
  uint8_t ReadImageFileExecOptions;
  uint8_t BeingDebugged;
  uint8_t BitField;
  // The four byte fields take 4 bytes. For Traits64 this pad puts Mutant at 8 and ImageBaseAddress
  // at 0x10; for Traits32, Mutant follows directly at 4.
  uint32_t padding_for_x64_0[sizeof(typename Traits::Pointer) == 8 ? 1 : 0];
  typename Traits::Pointer Mutant;
  typename Traits::Pointer ImageBaseAddress;
  typename Traits::Pointer Ldr;
  typename Traits::Pointer ProcessParameters;
  typename Traits::Pointer SubSystemData;
  typename Traits::Pointer ProcessHeap;
  typename Traits::Pointer FastPebLock;
  typename Traits::Pointer AtlThunkSListPtr;
  typename Traits::Pointer IFEOKey;
  uint32_t CrossProcessFlags;
  // For Traits64, CrossProcessFlags at 0x50 is padded so that KernelCallbackTable is 8-aligned at
  // 0x58.
  uint32_t padding_for_x64_1[sizeof(typename Traits::Pointer) == 8 ? 1 : 0];
  typename Traits::Pointer KernelCallbackTable;
  uint32_t SystemReserved;
  uint32_t AtlThunkSListPtr32;
  typename Traits::Pointer ApiSetMap;
  uint32_t TlsExpansionCounter;
  uint32_t padding_for_x64_2[sizeof(typename Traits::Pointer) == 8 ? 1 : 0];
  typename Traits::Pointer TlsBitmap;
  uint32_t TlsBitmapBits[2];
  typename Traits::Pointer ReadOnlySharedMemoryBase;
  typename Traits::Pointer SharedData;
  typename Traits::Pointer ReadOnlyStaticServerData;
  typename Traits::Pointer AnsiCodePageData;
  typename Traits::Pointer OemCodePageData;
  typename Traits::Pointer UnicodeCaseTableData;
  uint32_t NumberOfProcessors;
  uint32_t NtGlobalFlag;
  // This is the only pad present in the 32-bit layout alone. Packed to 4, the uint64_t would sit
  // at 0x6c right after NtGlobalFlag at 0x68; the pad moves it to 0x70. The 64-bit fields already
  // reach 0xc0 without a pad.
  uint32_t padding_for_x86_3[sizeof(typename Traits::Pointer) == 4 ? 1 : 0];
  uint64_t CriticalSectionTimeout;
  typename Traits::Pointer HeapSegmentReserve;
  typename Traits::Pointer HeapSegmentCommit;
  typename Traits::Pointer HeapDeCommitTotalFreeThreshold;
  typename Traits::Pointer HeapDeCommitFreeBlockThreshold;
  uint32_t NumberOfHeaps;
  uint32_t MaximumNumberOfHeaps;
  typename Traits::Pointer ProcessHeaps;
  typename Traits::Pointer GdiSharedHandleTable;
  typename Traits::Pointer ProcessStarterHelper;
  uint32_t GdiDCAttributeList;
  uint32_t padding_for_x64_4[sizeof(typename Traits::Pointer) == 8 ? 1 : 0];
  typename Traits::Pointer LoaderLock;
  uint32_t OSMajorVersion;
  uint32_t OSMinorVersion;
  uint16_t OSBuildNumber;
  uint16_t OSCSDVersion;
  uint32_t OSPlatformId;
  uint32_t ImageSubsystem;
  uint32_t ImageSubsystemMajorVersion;
  uint32_t ImageSubsystemMinorVersion;
  uint32_t padding_for_x64_5[sizeof(typename Traits::Pointer) == 8 ? 1 : 0];
  typename Traits::Pointer ActiveProcessAffinityMask;
  // The entry count comes from the traits: 34 entries from 0xc4 in the 32-bit layout, 60 from
  // 0x140 in the 64-bit one.
  uint32_t GdiHandleBuffer[Traits::kGdiHandleBufferCount];
  typename Traits::Pointer PostProcessInitRoutine;
  typename Traits::Pointer TlsExpansionBitmap;
  uint32_t TlsExpansionBitmapBits[32];
  uint32_t SessionId;
  // For Traits64, SessionId ends at 0x2c4 and this pad moves AppCompatFlags to 0x2c8. For
  // Traits32, AppCompatFlags falls at 0x1d8 with no pad.
  uint32_t padding_for_x64_6[sizeof(typename Traits::Pointer) == 8 ? 1 : 0];
  uint64_t AppCompatFlags;
  uint64_t AppCompatFlagsUser;
  typename Traits::Pointer pShimData;
  typename Traits::Pointer AppCompatInfo;
  UnicodeString<Traits> CSDVersion;
  typename Traits::Pointer ActivationContextData;
  typename Traits::Pointer ProcessAssemblyStorageMap;
  typename Traits::Pointer SystemDefaultActivationContextData;
  typename Traits::Pointer SystemAssemblyStorageMap;
  typename Traits::Pointer MinimumStackCommit;
  typename Traits::Pointer FlsCallback;
  ListEntry<Traits> FlsListHead;
  typename Traits::Pointer FlsBitmap;
  uint32_t FlsBitmapBits[4];
  // FlsHighIndex ends the 64-bit layout at 0x354 = 852 and the 32-bit one at 0x230 = 560, with no
  // tail padding.
  uint32_t FlsHighIndex;
};

template <class Traits>
struct NtTib {
  // The structure is seven pointers, 28 or 56 bytes, so StackBase and StackLimit sit one and two
  // pointer widths past ExceptionList.
  typename Traits::Pointer ExceptionList;
  typename Traits::Pointer StackBase;
  typename Traits::Pointer StackLimit;
  typename Traits::Pointer SubSystemTib;
  typename Traits::Pointer FiberData;
  typename Traits::Pointer ArbitraryUserPointer;
  typename Traits::Pointer Self;
};

// Only the thread information block at the start is read field by field; the rest is kept whole
// so that a snapshot can capture the TEB as one range.
template <class Traits>
struct Teb {
  NtTib<Traits> NtTib_;
  // The opaque remainder is sized so that the whole Teb is exactly kTebSize. For Traits32 that is
  // 3992 - 28 = 3964 bytes.
  uint8_t rest[Traits::kTebSize - sizeof(NtTib<Traits>)];
};

// Answers of the system about the handler's own (64-bit) view; these exist in one layout only.

struct ClientId {
  // Both identifiers are 64-bit fields because these records only appear in the 64-bit layout.
  uint64_t UniqueProcess;
  uint64_t UniqueThread;
};

struct ProcessBasicInformation {
  int32_t ExitStatus;
  // An explicit gap after the 4-byte ExitStatus puts PebBaseAddress at 8. padding_1 likewise moves
  // UniqueProcessId to 0x20.
  uint32_t padding_0;
  uint64_t PebBaseAddress;
  uint64_t AffinityMask;
  int32_t BasePriority;
  uint32_t padding_1;
  uint64_t UniqueProcessId;
  uint64_t InheritedFromUniqueProcessId;
};

// Totals 48 bytes: ExitStatus and pad (8), TebBaseAddress (8), ClientId_ at 0x10 (16),
// AffinityMask (8) and the two priorities (8).
struct ThreadBasicInformation {
  int32_t ExitStatus;
  uint32_t padding_0;
  uint64_t TebBaseAddress;
  ClientId ClientId_;
  uint64_t AffinityMask;
  int32_t Priority;
  int32_t BasePriority;
};

struct SystemThreadInformation {
  int64_t KernelTime;
  int64_t UserTime;
  int64_t CreateTime;
  uint32_t WaitTime;
  uint32_t padding_0;
  uint64_t StartAddress;
  ClientId ClientId_;
  int32_t Priority;
  int32_t BasePriority;
  uint32_t ContextSwitches;
  uint32_t ThreadState;
  uint32_t WaitReason;
  // This pad rounds the record to 80 bytes, which is the stride of the thread array that follows a
  // SystemProcessInformation.
  uint32_t padding_1;
};

struct SystemProcessInformation {
  // This is a byte offset to the next process record. Because each record is followed by its
  // thread array, the next record is not at sizeof(SystemProcessInformation).
  uint32_t NextEntryOffset;
  uint32_t NumberOfThreads;
  int64_t WorkingSetPrivateSize;
  uint32_t HardFaultCount;
  uint32_t NumberOfThreadsHighWatermark;
  uint64_t CycleTime;
  int64_t CreateTime;
  int64_t UserTime;
  int64_t KernelTime;
  // Always the 16-byte 64-bit string layout at 0x38, since this record is in the handler's own
  // view.
  UnicodeString<Traits64> ImageName;
  int32_t BasePriority;
  // Pads the 4-byte BasePriority at 0x48 so that UniqueProcessId lands at 0x50.
  uint32_t padding_0;
  uint64_t UniqueProcessId;
  uint64_t InheritedFromUniqueProcessId;
  uint32_t HandleCount;
  uint32_t SessionId;
  uint64_t UniqueProcessKey;
  uint64_t PeakVirtualSize;
  uint64_t VirtualSize;
  uint32_t PageFaultCount;
  // Follows PageFaultCount at 0x80 so the uint64 counters stay 8-aligned. The last counter,
  // OtherTransferCount at 0xf8, ends the 256-byte record.
  uint32_t padding_1;
  uint64_t PeakWorkingSetSize;
  uint64_t WorkingSetSize;
  uint64_t QuotaPeakPagedPoolUsage;
  uint64_t QuotaPagedPoolUsage;
  uint64_t QuotaPeakNonPagedPoolUsage;
  uint64_t QuotaNonPagedPoolUsage;
  uint64_t PagefileUsage;
  uint64_t PeakPagefileUsage;
  uint64_t PrivatePageCount;
  int64_t ReadOperationCount;
  int64_t WriteOperationCount;
  int64_t OtherOperationCount;
  int64_t ReadTransferCount;
  int64_t WriteTransferCount;
  int64_t OtherTransferCount;
  // The process's SystemThreadInformation array follows.
};

// Totals 40 bytes: three uint64 fields (24), GrantedAccess and two 16-bit indices (8), then
// HandleAttributes at 0x20 and Reserved (8).
struct SystemHandleTableEntryInfoEx {
  uint64_t Object;
  uint64_t UniqueProcessId;
  uint64_t HandleValue;
  uint32_t GrantedAccess;
  uint16_t CreatorBackTraceIndex;
  uint16_t ObjectTypeIndex;
  uint32_t HandleAttributes;
  uint32_t Reserved;
};

struct SystemHandleInformationEx {
  // The header is 16 bytes, so entry i of the array starts 16 + 40 * i bytes in; the third entry
  // (i = 2) starts at 96.
  uint64_t NumberOfHandles;
  uint64_t Reserved;
  // NumberOfHandles SystemHandleTableEntryInfoEx records follow.
};

struct PublicObjectBasicInformation {
  // Totals 56 bytes: four uint32 counters followed by 40 reserved bytes.
  uint32_t Attributes;
  uint32_t GrantedAccess;
  uint32_t HandleCount;
  uint32_t PointerCount;
  uint32_t Reserved[10];
};

struct PublicObjectTypeInformation {
  // A 16-byte 64-bit string followed by 88 reserved bytes, 104 bytes in all.
  UnicodeString<Traits64> TypeName;
  uint32_t Reserved[22];
};

// MEMORY_BASIC_INFORMATION64, declared here so that decoders need no system header.
struct MemoryBasicInformation64 {
  uint64_t BaseAddress;
  uint64_t AllocationBase;
  uint32_t AllocationProtect;
  // alignment_0 after AllocationProtect puts RegionSize at 0x18. alignment_1 after Type at 0x28
  // rounds the struct to 48 bytes.
  uint32_t alignment_0;
  uint64_t RegionSize;
  uint32_t State;
  uint32_t Protect;
  uint32_t Type;
  uint32_t alignment_1;
};

template <class Traits>
struct RtlCriticalSection {
  // For Traits64 this is 40 bytes (a pointer, two int32, three pointers); for Traits32 it is 24.
  typename Traits::Pointer DebugInfo;
  int32_t LockCount;
  int32_t RecursionCount;
  typename Traits::Pointer OwningThread;
  typename Traits::Pointer LockSemaphore;
  typename Traits::Pointer SpinCount;
};

template <class Traits>
struct RtlCriticalSectionDebug {
  uint16_t Type;
  uint16_t CreatorBackTraceIndex;
  // For Traits64, pads the two uint16 fields to 8 bytes so that CriticalSection is at 8 and
  // ProcessLocksList at 16.
  uint32_t padding_for_x64[sizeof(typename Traits::Pointer) == 8 ? 1 : 0];
  typename Traits::Pointer CriticalSection;
  ListEntry<Traits> ProcessLocksList;
  uint32_t EntryCount;
  uint32_t ContentionCount;
  uint32_t Flags;
  uint16_t CreatorBackTraceIndexHigh;
  uint16_t SpareWORD;
};

template <class Traits>
struct ExceptionPointers {
  typename Traits::Pointer ExceptionRecord;
  typename Traits::Pointer ContextRecord;
};

// This fixed length of ExceptionInformation is the same in both layouts.
constexpr size_t kExceptionMaximumParameters = 15;

template <class Traits>
struct ExceptionRecord {
  uint32_t ExceptionCode;
  uint32_t ExceptionFlags;
  typename Traits::Pointer ExceptionRecord;
  typename Traits::Pointer ExceptionAddress;
  uint32_t NumberParameters;
  // For Traits64, NumberParameters at 24 ends at 28, and this pad puts ExceptionInformation at 32.
  // The 15 pointers then end the struct at 32 + 120 = 152. For Traits32 the array runs from 20 to
  // 80.
  uint32_t padding_for_x64[sizeof(typename Traits::Pointer) == 8 ? 1 : 0];
  typename Traits::Pointer ExceptionInformation[kExceptionMaximumParameters];
};

// One entry of ntdll's table of recently unloaded modules (64-bit layout; the system's element
// size may be larger, never smaller than the fields read here).
struct RtlUnloadEventTrace64 {
  uint64_t BaseAddress;
  uint64_t SizeOfImage;
  uint32_t Sequence;
  uint32_t TimeDateStamp;
  uint32_t CheckSum;
  // 32 UTF-16 units take 64 bytes from offset 28. Adding Version gives 28 + 64 + 8 = 100, a size
  // that packing to 4 keeps from rounding up to 104.
  char16_t ImageName[32];
  uint32_t Version[2];
};

// The x87 state as FSAVE stores it (the floating-point part of a 32-bit context).
struct FloatingSaveArea {
  uint32_t ControlWord;
  uint32_t StatusWord;
  uint32_t TagWord;
  uint32_t ErrorOffset;
  uint32_t ErrorSelector;
  uint32_t DataOffset;
  uint32_t DataSelector;
  // 80 bytes of raw register contents. With seven uint32 words before it and Cr0NpxState after,
  // the area totals 112 bytes.
  uint8_t RegisterArea[80];
  uint32_t Cr0NpxState;
};

// A 32-bit thread context (the WOW64 one).
struct ContextX86 {
  uint32_t ContextFlags;
  uint32_t Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
  FloatingSaveArea FloatSave;
  uint32_t SegGs, SegFs, SegEs, SegDs;
  uint32_t Edi, Esi, Ebx, Edx, Ecx, Eax;
  uint32_t Ebp, Eip, SegCs, EFlags, Esp, SegSs;
  // Kept as raw bytes. The named registers end at 204, and these 512 bytes bring the context to
  // 716.
  uint8_t ExtendedRegisters[512];
};

// A 64-bit thread context, without any extended state that follows it.
struct Context64 {
  uint64_t P1Home, P2Home, P3Home, P4Home, P5Home, P6Home;
  uint32_t ContextFlags;
  uint32_t MxCsr;
  // Six 16-bit selectors from 56 end at 68, where EFlags sits. With MxCsr at 52, the layout needs
  // no pad before Dr0 at 72.
  uint16_t SegCs, SegDs, SegEs, SegFs, SegGs, SegSs;
  uint32_t EFlags;
  uint64_t Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
  uint64_t Rax, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi;
  uint64_t R8, R9, R10, R11, R12, R13, R14, R15;
  uint64_t Rip;
  // A raw 512-byte save area at 256 is followed by 26 16-byte vector registers (416 bytes). That
  // puts VectorControl at 1184, and the last four branch fields end the struct at 1232.
  uint8_t FltSave[512];
  uint8_t VectorRegister[26][16];
  uint64_t VectorControl;
  uint64_t DebugControl;
  uint64_t LastBranchToRip, LastBranchFromRip, LastExceptionToRip, LastExceptionFromRip;
};

// The CET user state of a context's extended area.
struct CetUserState {
  // Kept apart from Context64, which stops before any extended state. It is two 64-bit values, 16
  // bytes.
  uint64_t Ia32CetUMsr;
  uint64_t Ia32Pl3SspMsr;
};

#pragma pack(pop)

// Sizes are the ones the target's system uses; a wrong padding field shows up here, not as a
// misread dump.
#define SKORREL_ASSERT_LAYOUT(type, size) static_assert(sizeof(type) == (size), #type " size")
// Both macros are undefined at the end of the file, so they do not reach files that include it.
#define SKORREL_ASSERT_OFFSET(type, field, offset) \
  static_assert(offsetof(type, field) == (offset), #type "::" #field " offset")

// Each layout that has two widths is checked in both. A mismatch fails the build with the type and
// field named in the message.
SKORREL_ASSERT_LAYOUT(UnicodeString<Traits64>, 16);
SKORREL_ASSERT_LAYOUT(UnicodeString<Traits32>, 8);
SKORREL_ASSERT_OFFSET(UnicodeString<Traits64>, Buffer, 8);
SKORREL_ASSERT_OFFSET(UnicodeString<Traits32>, Buffer, 4);
SKORREL_ASSERT_LAYOUT(ListEntry<Traits64>, 16);
SKORREL_ASSERT_LAYOUT(ListEntry<Traits32>, 8);

// These sizes include no tail padding, so a read of sizeof(Peb<...>) bytes covers exactly the
// fields declared above.
SKORREL_ASSERT_LAYOUT(Peb<Traits64>, 852);
SKORREL_ASSERT_LAYOUT(Peb<Traits32>, 560);
SKORREL_ASSERT_OFFSET(Peb<Traits64>, ImageBaseAddress, 0x10);
SKORREL_ASSERT_OFFSET(Peb<Traits32>, ImageBaseAddress, 0x08);
SKORREL_ASSERT_OFFSET(Peb<Traits64>, Ldr, 0x18);
SKORREL_ASSERT_OFFSET(Peb<Traits32>, Ldr, 0x0c);
SKORREL_ASSERT_OFFSET(Peb<Traits64>, ProcessParameters, 0x20);
SKORREL_ASSERT_OFFSET(Peb<Traits32>, ProcessParameters, 0x10);
// This is the offset that padding_for_x86_3 exists for. Without that pad, the 32-bit check would
// see 0x6c.
SKORREL_ASSERT_OFFSET(Peb<Traits64>, CriticalSectionTimeout, 0xc0);
SKORREL_ASSERT_OFFSET(Peb<Traits32>, CriticalSectionTimeout, 0x70);
SKORREL_ASSERT_OFFSET(Peb<Traits64>, LoaderLock, 0x110);
SKORREL_ASSERT_OFFSET(Peb<Traits32>, LoaderLock, 0xa0);
SKORREL_ASSERT_OFFSET(Peb<Traits64>, GdiHandleBuffer, 0x140);
SKORREL_ASSERT_OFFSET(Peb<Traits32>, GdiHandleBuffer, 0xc4);
SKORREL_ASSERT_OFFSET(Peb<Traits64>, AppCompatFlags, 0x2c8);
SKORREL_ASSERT_OFFSET(Peb<Traits32>, AppCompatFlags, 0x1d8);
SKORREL_ASSERT_OFFSET(Peb<Traits64>, CSDVersion, 0x2e8);
SKORREL_ASSERT_OFFSET(Peb<Traits32>, CSDVersion, 0x1f0);
SKORREL_ASSERT_OFFSET(Peb<Traits64>, FlsListHead, 0x328);
SKORREL_ASSERT_OFFSET(Peb<Traits32>, FlsListHead, 0x210);
SKORREL_ASSERT_OFFSET(Peb<Traits64>, FlsHighIndex, 0x350);
SKORREL_ASSERT_OFFSET(Peb<Traits32>, FlsHighIndex, 0x22c);

// Like the Peb, these sizes end exactly at the last field: 0x3f0 + 4 and 0x290 + 4.
SKORREL_ASSERT_LAYOUT(RtlUserProcessParameters<Traits64>, 1012);
SKORREL_ASSERT_LAYOUT(RtlUserProcessParameters<Traits32>, 660);
SKORREL_ASSERT_OFFSET(RtlUserProcessParameters<Traits64>, ConsoleHandle, 0x10);
SKORREL_ASSERT_OFFSET(RtlUserProcessParameters<Traits32>, ConsoleHandle, 0x10);
SKORREL_ASSERT_OFFSET(RtlUserProcessParameters<Traits64>, StandardInput, 0x20);
SKORREL_ASSERT_OFFSET(RtlUserProcessParameters<Traits32>, StandardInput, 0x18);
SKORREL_ASSERT_OFFSET(RtlUserProcessParameters<Traits64>, CurrentDirectory, 0x38);
SKORREL_ASSERT_OFFSET(RtlUserProcessParameters<Traits32>, CurrentDirectory, 0x24);
SKORREL_ASSERT_OFFSET(RtlUserProcessParameters<Traits64>, DllPath, 0x50);
SKORREL_ASSERT_OFFSET(RtlUserProcessParameters<Traits32>, DllPath, 0x30);
SKORREL_ASSERT_OFFSET(RtlUserProcessParameters<Traits64>, ImagePathName, 0x60);
SKORREL_ASSERT_OFFSET(RtlUserProcessParameters<Traits32>, ImagePathName, 0x38);
SKORREL_ASSERT_OFFSET(RtlUserProcessParameters<Traits64>, CommandLine, 0x70);
SKORREL_ASSERT_OFFSET(RtlUserProcessParameters<Traits32>, CommandLine, 0x40);
SKORREL_ASSERT_OFFSET(RtlUserProcessParameters<Traits64>, Environment, 0x80);
SKORREL_ASSERT_OFFSET(RtlUserProcessParameters<Traits32>, Environment, 0x48);
SKORREL_ASSERT_OFFSET(RtlUserProcessParameters<Traits64>, WindowTitle, 0xb0);
SKORREL_ASSERT_OFFSET(RtlUserProcessParameters<Traits32>, WindowTitle, 0x70);
SKORREL_ASSERT_OFFSET(RtlUserProcessParameters<Traits64>, RuntimeData, 0xe0);
SKORREL_ASSERT_OFFSET(RtlUserProcessParameters<Traits32>, RuntimeData, 0x88);
SKORREL_ASSERT_OFFSET(RtlUserProcessParameters<Traits64>, CurrentDirectores, 0xf0);
SKORREL_ASSERT_OFFSET(RtlUserProcessParameters<Traits32>, CurrentDirectores, 0x90);
SKORREL_ASSERT_OFFSET(RtlUserProcessParameters<Traits64>, EnvironmentSize, 0x3f0);
SKORREL_ASSERT_OFFSET(RtlUserProcessParameters<Traits32>, EnvironmentSize, 0x290);

SKORREL_ASSERT_LAYOUT(PebLdrData<Traits64>, 64);
SKORREL_ASSERT_LAYOUT(PebLdrData<Traits32>, 36);
SKORREL_ASSERT_OFFSET(PebLdrData<Traits64>, InLoadOrderModuleList, 0x10);
SKORREL_ASSERT_OFFSET(PebLdrData<Traits32>, InLoadOrderModuleList, 0x0c);
SKORREL_ASSERT_OFFSET(PebLdrData<Traits64>, InInitializationOrderModuleList, 0x30);
SKORREL_ASSERT_OFFSET(PebLdrData<Traits32>, InInitializationOrderModuleList, 0x1c);

// 132 is 0x80 + 4. The 32-bit 72 is 0x44 + 4, again with no tail padding.
SKORREL_ASSERT_LAYOUT(LdrDataTableEntry<Traits64>, 132);
SKORREL_ASSERT_LAYOUT(LdrDataTableEntry<Traits32>, 72);
SKORREL_ASSERT_OFFSET(LdrDataTableEntry<Traits64>, InMemoryOrderLinks, 0x10);
SKORREL_ASSERT_OFFSET(LdrDataTableEntry<Traits32>, InMemoryOrderLinks, 0x08);
SKORREL_ASSERT_OFFSET(LdrDataTableEntry<Traits64>, InInitializationOrderLinks, 0x20);
SKORREL_ASSERT_OFFSET(LdrDataTableEntry<Traits32>, InInitializationOrderLinks, 0x10);
SKORREL_ASSERT_OFFSET(LdrDataTableEntry<Traits64>, DllBase, 0x30);
SKORREL_ASSERT_OFFSET(LdrDataTableEntry<Traits32>, DllBase, 0x18);
SKORREL_ASSERT_OFFSET(LdrDataTableEntry<Traits64>, SizeOfImage, 0x40);
SKORREL_ASSERT_OFFSET(LdrDataTableEntry<Traits32>, SizeOfImage, 0x20);
SKORREL_ASSERT_OFFSET(LdrDataTableEntry<Traits64>, FullDllName, 0x48);
SKORREL_ASSERT_OFFSET(LdrDataTableEntry<Traits32>, FullDllName, 0x24);
SKORREL_ASSERT_OFFSET(LdrDataTableEntry<Traits64>, BaseDllName, 0x58);
SKORREL_ASSERT_OFFSET(LdrDataTableEntry<Traits32>, BaseDllName, 0x2c);
SKORREL_ASSERT_OFFSET(LdrDataTableEntry<Traits64>, TimeDateStamp, 0x80);
SKORREL_ASSERT_OFFSET(LdrDataTableEntry<Traits32>, TimeDateStamp, 0x44);

SKORREL_ASSERT_LAYOUT(NtTib<Traits64>, 56);
SKORREL_ASSERT_LAYOUT(NtTib<Traits32>, 28);
SKORREL_ASSERT_OFFSET(NtTib<Traits64>, StackBase, 8);
SKORREL_ASSERT_OFFSET(NtTib<Traits32>, StackBase, 4);
SKORREL_ASSERT_OFFSET(NtTib<Traits64>, StackLimit, 16);
SKORREL_ASSERT_OFFSET(NtTib<Traits32>, StackLimit, 8);
// These equal the kTebSize constants, which confirms that the opaque tail subtracted the right
// NtTib size.
SKORREL_ASSERT_LAYOUT(Teb<Traits64>, 6024);
SKORREL_ASSERT_LAYOUT(Teb<Traits32>, 3992);

SKORREL_ASSERT_LAYOUT(ProcessBasicInformation, 48);
SKORREL_ASSERT_OFFSET(ProcessBasicInformation, PebBaseAddress, 8);
SKORREL_ASSERT_OFFSET(ProcessBasicInformation, UniqueProcessId, 0x20);
SKORREL_ASSERT_OFFSET(ProcessBasicInformation, InheritedFromUniqueProcessId, 0x28);
SKORREL_ASSERT_LAYOUT(ThreadBasicInformation, 48);
SKORREL_ASSERT_OFFSET(ThreadBasicInformation, TebBaseAddress, 8);
SKORREL_ASSERT_OFFSET(ThreadBasicInformation, ClientId_, 0x10);
// 80 is the stride used when stepping through the threads that follow each process record.
SKORREL_ASSERT_LAYOUT(SystemThreadInformation, 80);
SKORREL_ASSERT_OFFSET(SystemThreadInformation, StartAddress, 0x20);
SKORREL_ASSERT_OFFSET(SystemThreadInformation, ClientId_, 0x28);
SKORREL_ASSERT_OFFSET(SystemThreadInformation, Priority, 0x38);
SKORREL_ASSERT_OFFSET(SystemThreadInformation, WaitReason, 0x48);
// A mismatch here would shift the thread array, which begins right after these 256 bytes.
SKORREL_ASSERT_LAYOUT(SystemProcessInformation, 256);
SKORREL_ASSERT_OFFSET(SystemProcessInformation, ImageName, 0x38);
SKORREL_ASSERT_OFFSET(SystemProcessInformation, UniqueProcessId, 0x50);
SKORREL_ASSERT_OFFSET(SystemProcessInformation, HandleCount, 0x60);
SKORREL_ASSERT_OFFSET(SystemProcessInformation, PageFaultCount, 0x80);
SKORREL_ASSERT_OFFSET(SystemProcessInformation, OtherTransferCount, 0xf8);
SKORREL_ASSERT_LAYOUT(SystemHandleTableEntryInfoEx, 40);
SKORREL_ASSERT_OFFSET(SystemHandleTableEntryInfoEx, HandleValue, 0x10);
SKORREL_ASSERT_OFFSET(SystemHandleTableEntryInfoEx, GrantedAccess, 0x18);
SKORREL_ASSERT_OFFSET(SystemHandleTableEntryInfoEx, HandleAttributes, 0x20);
SKORREL_ASSERT_LAYOUT(SystemHandleInformationEx, 16);
SKORREL_ASSERT_LAYOUT(PublicObjectBasicInformation, 56);
SKORREL_ASSERT_OFFSET(PublicObjectBasicInformation, HandleCount, 8);
SKORREL_ASSERT_OFFSET(PublicObjectBasicInformation, PointerCount, 12);
SKORREL_ASSERT_LAYOUT(PublicObjectTypeInformation, 104);
SKORREL_ASSERT_LAYOUT(MemoryBasicInformation64, 48);
SKORREL_ASSERT_OFFSET(MemoryBasicInformation64, RegionSize, 0x18);
SKORREL_ASSERT_OFFSET(MemoryBasicInformation64, State, 0x20);
SKORREL_ASSERT_OFFSET(MemoryBasicInformation64, Protect, 0x24);
SKORREL_ASSERT_OFFSET(MemoryBasicInformation64, Type, 0x28);

SKORREL_ASSERT_LAYOUT(RtlCriticalSection<Traits64>, 40);
SKORREL_ASSERT_LAYOUT(RtlCriticalSection<Traits32>, 24);
SKORREL_ASSERT_LAYOUT(RtlCriticalSectionDebug<Traits64>, 48);
SKORREL_ASSERT_LAYOUT(RtlCriticalSectionDebug<Traits32>, 32);
SKORREL_ASSERT_OFFSET(RtlCriticalSectionDebug<Traits64>, ProcessLocksList, 16);
SKORREL_ASSERT_LAYOUT(ExceptionPointers<Traits64>, 16);
SKORREL_ASSERT_LAYOUT(ExceptionPointers<Traits32>, 8);
SKORREL_ASSERT_LAYOUT(ExceptionRecord<Traits64>, 152);
SKORREL_ASSERT_LAYOUT(ExceptionRecord<Traits32>, 80);
SKORREL_ASSERT_OFFSET(ExceptionRecord<Traits64>, NumberParameters, 24);
SKORREL_ASSERT_OFFSET(ExceptionRecord<Traits64>, ExceptionInformation, 32);
SKORREL_ASSERT_OFFSET(ExceptionRecord<Traits32>, ExceptionInformation, 20);
// 100 bytes, as the sum at ImageName shows. A larger system element size does not change these
// offsets.
SKORREL_ASSERT_LAYOUT(RtlUnloadEventTrace64, 100);
SKORREL_ASSERT_OFFSET(RtlUnloadEventTrace64, CheckSum, 24);
SKORREL_ASSERT_OFFSET(RtlUnloadEventTrace64, ImageName, 28);
SKORREL_ASSERT_LAYOUT(FloatingSaveArea, 112);
// 716 is 204 + 512, the named registers plus the raw extended area.
SKORREL_ASSERT_LAYOUT(ContextX86, 716);
SKORREL_ASSERT_OFFSET(ContextX86, FloatSave, 28);
SKORREL_ASSERT_OFFSET(ContextX86, SegGs, 140);
SKORREL_ASSERT_OFFSET(ContextX86, Edi, 156);
SKORREL_ASSERT_OFFSET(ContextX86, Ebp, 180);
SKORREL_ASSERT_OFFSET(ContextX86, SegSs, 200);
SKORREL_ASSERT_OFFSET(ContextX86, ExtendedRegisters, 204);
// 1232 is the end of LastExceptionFromRip, four uint64 fields past DebugControl at 1192.
SKORREL_ASSERT_LAYOUT(Context64, 1232);
SKORREL_ASSERT_OFFSET(Context64, ContextFlags, 48);
SKORREL_ASSERT_OFFSET(Context64, SegCs, 56);
SKORREL_ASSERT_OFFSET(Context64, EFlags, 68);
SKORREL_ASSERT_OFFSET(Context64, Dr0, 72);
SKORREL_ASSERT_OFFSET(Context64, Rax, 120);
SKORREL_ASSERT_OFFSET(Context64, Rsp, 152);
SKORREL_ASSERT_OFFSET(Context64, R8, 184);
SKORREL_ASSERT_OFFSET(Context64, Rip, 248);
SKORREL_ASSERT_OFFSET(Context64, FltSave, 256);
SKORREL_ASSERT_OFFSET(Context64, VectorControl, 1184);
// The CET state is only two 64-bit values, so 16 bytes with no padding.
SKORREL_ASSERT_LAYOUT(CetUserState, 16);

#undef SKORREL_ASSERT_LAYOUT
#undef SKORREL_ASSERT_OFFSET

}  // namespace internal
}  // namespace skorrel

#endif  // SKORREL_SNAPSHOT_PROCESS_TYPES_H_
