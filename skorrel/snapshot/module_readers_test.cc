// The module readers over byte images of both bitnesses: a well-formed module with every kind of
// published information, then a table of damaged ones. A damaged module must cost bounded work,
// keep what could be read and never bring the reader down.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/logging.h"
#include "skorrel/snapshot/module_snapshot_win.h"
#include "skorrel/snapshot/pe_image_annotations_reader.h"
#include "skorrel/snapshot/pe_image_reader.h"
#include "skorrel/snapshot/pe_image_resource_reader.h"
#include "skorrel/snapshot/process_memory.h"
#include "skorrel/snapshot/process_memory_range.h"
#include "skorrel/snapshot/skorrel_info_reader.h"
#include "skorrel/snapshot/skorrel_info_types.h"
#include "testing/log_capture_for_testing.h"

namespace skorrel {
namespace {

using testing_support::LogCaptureForTesting;

using internal::Traits32;
using internal::Traits64;

// Target memory made of separate byte blocks; everything between them is unmapped. It counts
// what the readers ask of it.
class FakeProcessMemory final : public ProcessMemory {
 public:
  // Creates a zero-filled block at base, replacing any block that already starts there; blocks are
  // never merged.
  void Map(WinVMAddress base, size_t size) { blocks_[base].assign(size, 0); }

  template <class T>
  void Put(WinVMAddress address, const T& value) {
    PutBytes(address, &value, sizeof(value));
  }
  // Writes only when the whole range fits in one block; otherwise the fixture itself is wrong and
  // the test fails.
  void PutBytes(WinVMAddress address, const void* data, size_t size) {
    for (auto& [base, bytes] : blocks_) {
      if (address >= base && address - base + size <= bytes.size()) {
        std::memcpy(bytes.data() + (address - base), data, size);
        return;
      }
    }
    ADD_FAILURE() << "fixture write outside the mapped blocks at 0x" << std::hex << address;
  }
  // Reads through the public Read, so these reads also count in reads and bytes_requested.
  template <class T>
  T Get(WinVMAddress address) const {
    T value;
    EXPECT_TRUE(Read(address, sizeof(value), &value));
    return value;
  }

  // Mutable because ReadUpToImpl is const; the damage test resets them before the read it
  // measures.
  mutable size_t reads = 0;
  mutable size_t bytes_requested = 0;

 private:
  // Counts every call and the full size asked for, even when fewer bytes exist; copies from the
  // block holding the address up to that block's end, so a block of 0x100 at 0x1000 yields 0x10
  // bytes for a 0x20-byte read at 0x10F0, and -1 when no block holds the address.
  ssize_t ReadUpToImpl(WinVMAddress address, size_t size, void* buffer) const override {
    ++reads;
    bytes_requested += size;
    for (const auto& [base, bytes] : blocks_) {
      if (address >= base && address - base < bytes.size()) {
        const size_t available = std::min<size_t>(size, bytes.size() - (address - base));
        std::memcpy(buffer, bytes.data() + (address - base), available);
        return static_cast<ssize_t>(available);
      }
    }
    return -1;
  }

  // Keyed by base address; a read never spans two blocks even when they touch.
  std::map<WinVMAddress, std::vector<uint8_t>> blocks_;
};

// A module image of the given bitness with every structure the readers look at, and the client
// structures that its record points to. The addresses are fixed so that a case can damage any
// field.
template <class Traits>
struct ImageFixture {
  using Pointer = typename Traits::Pointer;
  static constexpr bool k64 = sizeof(Pointer) == 8;
  static constexpr WinVMAddress kBase = k64 ? 0x140000000ull : 0x400000;
  static constexpr WinVMSize kImageSize = 0x3000;
  static constexpr WinVMAddress kNtHeaders = kBase + 0x80;
  // The NT headers are a 4-byte signature and a 20-byte file header, then the optional header,
  // after which the section table starts.
  static constexpr WinVMAddress kSectionTable = kNtHeaders + 24 + sizeof(internal::ImageOptionalHeader<Traits>);
  static constexpr uint32_t kRecordRva = 0x400;
  static constexpr uint32_t kDebugRva = 0x800;
  static constexpr uint32_t kCodeViewRva = 0x840;
  static constexpr uint32_t kResourcesRva = 0x1000;
  static constexpr uint32_t kResourcesSize = 0x200;
  static constexpr uint32_t kVersionRva = 0x1100;
  // Client memory outside the image; below 4 GiB so that both bitnesses can point at it.
  static constexpr WinVMAddress kData = 0x20000000;
  static constexpr WinVMAddress kDictionary = kData;
  static constexpr WinVMAddress kBag = kData + 0x8000;
  static constexpr WinVMAddress kList = kData + 0x9000;
  static constexpr WinVMAddress kNodes = kData + 0xA000;  // node i at kNodes + 0x40 * i
  static constexpr WinVMAddress kStrings = kData + 0xB000;
  static constexpr WinVMAddress kStreams = kData + 0xC000;  // entry i at kStreams + 0x40 * i
  static constexpr WinVMAddress kBigValue = kData + 0x10000;
  static constexpr uint8_t kUuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

  FakeProcessMemory memory;

  static WinVMAddress Node(int i) { return kNodes + 0x40 * i; }
  static WinVMAddress Stream(int i) { return kStreams + 0x40 * i; }
  static WinVMAddress Record() { return kBase + kRecordRva; }

  // Two blocks: the 0x3000-byte image and a 0x18000-byte block of client data, with everything
  // else unmapped.
  ImageFixture() {
    memory.Map(kBase, kImageSize);
    memory.Map(kData, 0x10000 + 0x8000);

    internal::ImageDosHeader dos = {};
    dos.e_magic = internal::kImageDosSignature;
    // e_lfanew is the offset of the NT headers from the base, here 0x80.
    dos.e_lfanew = static_cast<int32_t>(kNtHeaders - kBase);
    memory.Put(kBase, dos);

    internal::ImageNtHeaders<Traits> nt = {};
    nt.Signature = internal::kImageNtSignature;
    nt.FileHeader.NumberOfSections = 2;
    nt.FileHeader.SizeOfOptionalHeader = sizeof(internal::ImageOptionalHeader<Traits>);
    // 0x20b marks a 64-bit optional header and 0x10b a 32-bit one.
    nt.OptionalHeader.Magic = k64 ? 0x20b : 0x10b;
    nt.OptionalHeader.SizeOfImage = kImageSize;
    nt.OptionalHeader.NumberOfRvaAndSizes = 16;
    nt.OptionalHeader.DataDirectory[internal::kImageDirectoryEntryResource] = {kResourcesRva, kResourcesSize};
    // 28 bytes is one debug directory entry.
    nt.OptionalHeader.DataDirectory[internal::kImageDirectoryEntryDebug] = {kDebugRva, 28};
    memory.Put(kNtHeaders, nt);

    internal::ImageSectionHeader text = {};
    std::memcpy(text.Name, ".text", 5);
    text.VirtualAddress = 0x2000;
    text.VirtualSize = 0x100;
    memory.Put(kSectionTable, text);
    internal::ImageSectionHeader info_section = {};
    // The record is expected in the section with this name, whose range is exactly the record;
    // renaming it in a damage case leaves the module without a record.
    std::memcpy(info_section.Name, "SKRLinfo", 8);
    info_section.VirtualAddress = kRecordRva;
    info_section.VirtualSize = sizeof(internal::SkorrelInfo<Traits>);
    // Section headers are 40 bytes each, so the second one begins 40 bytes into the table.
    memory.Put(kSectionTable + 40, info_section);

    internal::SkorrelInfo<Traits> record = {};
    record.signature = internal::kSkorrelInfoSignature;
    record.size = sizeof(record);
    record.version = 1;
    // These four values are what the well-formed test expects back as cap and options 1, 2 and 1.
    record.indirectly_referenced_memory_cap = 4096;
    record.handler_behavior = 1;
    record.system_crash_reporter_forwarding = 2;
    record.gather_indirectly_referenced_memory = 1;
    record.extra_memory_ranges = static_cast<Pointer>(kBag);
    record.simple_annotations = static_cast<Pointer>(kDictionary);
    record.user_data_minidump_stream_head = static_cast<Pointer>(Stream(0));
    record.annotations_list = static_cast<Pointer>(kList);
    memory.Put(Record(), record);

    internal::ImageDebugDirectory debug = {};
    debug.Type = internal::kImageDebugTypeCodeView;
    // The CodeView data is a 24-byte fixed part followed by the name with its NUL, 24 + 12 = 36
    // bytes.
    debug.SizeOfData = 24 + sizeof("fixture.pdb");
    debug.AddressOfRawData = kCodeViewRva;
    memory.Put(kBase + kDebugRva, debug);
    internal::CodeViewRecordPdb70Header codeview = {};
    codeview.signature = internal::kCodeViewRsdsSignature;
    std::memcpy(codeview.uuid, kUuid, 16);
    codeview.age = 7;
    memory.Put(kBase + kCodeViewRva, codeview);
    memory.PutBytes(kBase + kCodeViewRva + 24, "fixture.pdb", sizeof("fixture.pdb"));

    // Resources: type 16 at 0x18, name 1 at 0x30, language 1033 as data entry 0x48.
    const WinVMAddress resources = kBase + kResourcesRva;
    PutDirectory(resources + 0x00, 16, 0x18 | internal::kImageResourceDataIsDirectory);
    PutDirectory(resources + 0x18, 1, 0x30 | internal::kImageResourceDataIsDirectory);
    PutDirectory(resources + 0x30, 1033, 0x48);
    memory.Put(resources + 0x48, internal::ImageResourceDataEntry{kVersionRva, 0x100, 1200, 0});
    internal::VSVersionInfoHead version = {};
    version.wLength = 0x100;
    version.wValueLength = 52;
    // 32 bytes is the 15 UTF-16 characters of the key plus its NUL.
    std::memcpy(version.szKey, u"VS_VERSION_INFO", 32);
    version.Value.dwSignature = internal::kVsFixedFileInfoSignature;
    version.Value.dwStrucVersion = internal::kVsFixedFileInfoStrucVersion;
    version.Value.dwFileVersionMS = 0x00070006;
    version.Value.dwFileVersionLS = 0x00050004;
    version.Value.dwProductVersionMS = 0x00030002;
    version.Value.dwProductVersionLS = 0x00010009;
    // Flags 0x22 under mask 0x3 leave 0x2, checked at the end of the well-formed test.
    version.Value.dwFileFlagsMask = 0x3;
    version.Value.dwFileFlags = 0x22;
    // File type 2 maps to a shared library, as the module type test also shows.
    version.Value.dwFileType = 2;
    memory.Put(kBase + kVersionRva, version);

    // Dictionary: two entries, the second key again later with another value.
    PutDictionaryEntry(0, "key-one", "value one");
    PutDictionaryEntry(3, "key-two", "value two");
    PutDictionaryEntry(5, "key-one", "shadowed");

    // Bag: two ranges, one twice, out of order.
    memory.Put(kBag + 16 * 2, internal::SimpleAddressRangeBagEntry{0x5000, 0x20});
    memory.Put(kBag + 16 * 7, internal::SimpleAddressRangeBagEntry{0x3000, 0x10});
    memory.Put(kBag + 16 * 9, internal::SimpleAddressRangeBagEntry{0x5000, 0x20});

    // Annotation list: head -> node 0 -> node 1 -> node 2 (size 0) -> node 3 -> tail.
    internal::AnnotationList<Traits> list = {};
    // The tail pointer is the address of the list's own tail member, so a node linking there ends
    // the walk.
    list.tail_pointer = static_cast<Pointer>(kList + offsetof(internal::AnnotationList<Traits>, tail));
    list.head.link_node = static_cast<Pointer>(Node(0));
    memory.Put(kList, list);
    PutNode(0, Node(1), "first", "one", 1);
    // A binary value with type 0x8001 is kept as it is.
    PutNode(1, Node(2), "second", "\x01\x02\x03", 0x8001);
    // A node with size 0 counts as unset and is skipped, but its link is still followed.
    PutNode(2, Node(3), "unset", "", 1);
    PutNode(3, list.tail_pointer, "fourth", "four", 1);

    // User streams: 0 -> 1 (size 0) -> 2.
    memory.Put(Stream(0), internal::UserDataMinidumpStreamListEntry{Stream(1), 0x7000, 0x30, 0x4B6B1001, 0});
    memory.Put(Stream(1), internal::UserDataMinidumpStreamListEntry{Stream(2), 0x7100, 0, 0x4B6B1002, 0});
    memory.Put(Stream(2), internal::UserDataMinidumpStreamListEntry{0, 0x7200, 0x8, 0x4B6B1003, 0});
  }

  // Writes a 16-byte directory header with one ID entry followed by that entry; an offset with the
  // directory bit set leads to a subdirectory at that offset from the resource root, one without
  // it to a data entry.
  void PutDirectory(WinVMAddress address, uint32_t id, uint32_t offset_to_data) {
    internal::ImageResourceDirectory directory = {};
    directory.NumberOfIdEntries = 1;
    memory.Put(address, directory);
    memory.Put(address + 16, internal::ImageResourceDirectoryEntry{id, offset_to_data});
  }

  // Key and value are written with their NULs into a 512-byte slot chosen by index.
  void PutDictionaryEntry(int index, const char* key, const char* value) {
    memory.PutBytes(kDictionary + 512 * index, key, strlen(key) + 1);
    memory.PutBytes(kDictionary + 512 * index + 256, value, strlen(value) + 1);
  }

  int strings_used = 0;
  // Strings take 0x40-byte slots in order, so one longer than 63 characters would run into the
  // next.
  WinVMAddress PutString(const std::string& text) {
    const WinVMAddress address = kStrings + 0x40 * strings_used++;
    memory.PutBytes(address, text.data(), text.size() + 1);
    return address;
  }

  // The size stored is the value's length without its NUL, so an empty value gives a node of size
  // 0.
  void PutNode(int index, WinVMAddress link, const std::string& name, const std::string& value, uint16_t type) {
    internal::Annotation<Traits> node = {};
    node.link_node = static_cast<Pointer>(link);
    node.name = static_cast<Pointer>(PutString(name));
    node.value = static_cast<Pointer>(PutString(value));
    node.size = static_cast<uint32_t>(value.size());
    node.type = type;
    memory.Put(Node(index), node);
  }

  template <class T>
  void Patch(WinVMAddress address, T value) {
    memory.Put(address, value);
  }
  template <class Field>
  void PatchRecord(size_t offset, Field value) {
    memory.Put(Record() + offset, value);
  }
};

// Everything a module yields, read through the same objects the live snapshot uses.
struct ModuleResult {
  bool initialized = false;
  UUID uuid;
  uint32_t age = 0;
  std::string pdb_name;
  uint16_t file_version[4] = {};
  uint16_t source_version[4] = {};
  ModuleSnapshot::ModuleType type = ModuleSnapshot::kModuleTypeUnknown;
  uint8_t options[3] = {};
  uint32_t cap = 0;
  std::map<std::string, std::string> simple;
  std::vector<AnnotationSnapshot> annotations;
  std::vector<AddressRange> ranges;
  std::vector<UserMinidumpStream> streams;
};

// Reads a module through ModuleSnapshotWin as a live snapshot would, at the fixture's base and
// size; if initializing fails, every other field keeps its default.
template <class Traits>
ModuleResult ReadModule(const ImageFixture<Traits>& fixture, const ResourceLocales& locales = {}) {
  ModuleResult result;
  internal::LoaderModule module;
  // This name is also what DebugFileName returns when no debug record is read, as
  // ExpectNoDebugRecord checks.
  module.name = L"C:\\fixture\\module.dll";
  module.dll_base = ImageFixture<Traits>::kBase;
  module.size = static_cast<uint32_t>(ImageFixture<Traits>::kImageSize);
  module.timestamp = 0x5A5A5A5A;
  ModuleSnapshotWin snapshot;
  // Bitness comes from the fixture's traits, so the same fixture code drives both the 32-bit and
  // the 64-bit reader.
  result.initialized = snapshot.InitializeWithMemory(&fixture.memory, ImageFixture<Traits>::k64, module, locales);
  if (!result.initialized) return result;
  snapshot.UUIDAndAge(&result.uuid, &result.age);
  result.pdb_name = snapshot.DebugFileName();
  snapshot.FileVersion(&result.file_version[0], &result.file_version[1], &result.file_version[2],
                       &result.file_version[3]);
  snapshot.SourceVersion(&result.source_version[0], &result.source_version[1], &result.source_version[2],
                         &result.source_version[3]);
  result.type = snapshot.GetModuleType();
  snapshot.GetSkorrelOptions(&result.options[0], &result.options[1], &result.options[2], &result.cap);
  result.simple = snapshot.AnnotationsSimpleMap();
  result.annotations = snapshot.AnnotationObjects();
  result.ranges = snapshot.ExtraMemoryRanges();
  result.streams = snapshot.CustomMinidumpStreams();
  return result;
}

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

template <class Traits>
class ModuleReadersTest : public testing::Test {
 protected:
  // Lowers the level so the readers' verbose messages reach the log capture the damage cases
  // search, and restores it after each test.
  void SetUp() override {
    saved_level_ = logging::GetMinLogLevel();
    logging::SetMinLogLevel(-1);  // the readers' messages are verbose ones
  }
  void TearDown() override { logging::SetMinLogLevel(saved_level_); }

 private:
  logging::LogSeverity saved_level_ = 0;
};

using Bitnesses = testing::Types<Traits32, Traits64>;
TYPED_TEST_SUITE(ModuleReadersTest, Bitnesses);

TYPED_TEST(ModuleReadersTest, WellFormedModuleYieldsEverythingItPublishes) {
  using Fixture = ImageFixture<TypeParam>;
  Fixture fixture;
  const ModuleResult result = ReadModule(fixture);
  ASSERT_TRUE(result.initialized);

  // The UUID is compared as its raw 16 bytes against the CodeView record's.
  EXPECT_EQ(std::memcmp(&result.uuid, Fixture::kUuid, 16), 0);
  EXPECT_EQ(result.age, 7u);
  EXPECT_EQ(result.pdb_name, "fixture.pdb");
  EXPECT_EQ(std::vector<uint16_t>(result.file_version, result.file_version + 4), (std::vector<uint16_t>{7, 6, 5, 4}));
  EXPECT_EQ(std::vector<uint16_t>(result.source_version, result.source_version + 4),
            (std::vector<uint16_t>{3, 2, 1, 9}));
  EXPECT_EQ(result.type, ModuleSnapshot::kModuleTypeSharedLibrary);
  EXPECT_EQ(result.options[0], 1);
  EXPECT_EQ(result.options[1], 2);
  EXPECT_EQ(result.options[2], 1);
  EXPECT_EQ(result.cap, 4096u);

  const std::map<std::string, std::string> simple = {{"key-one", "value one"}, {"key-two", "value two"}};
  EXPECT_EQ(result.simple, simple);

  // The unset node is skipped and the walk goes on past it.
  const std::vector<AnnotationSnapshot> annotations = {
      {"first", 1, Bytes("one")}, {"second", 0x8001, Bytes("\x01\x02\x03")}, {"fourth", 1, Bytes("four")}};
  EXPECT_EQ(result.annotations, annotations);

  const std::vector<AddressRange> ranges = {{0x3000, 0x10}, {0x5000, 0x20}};
  EXPECT_EQ(result.ranges, ranges);

  // The entry of size 0 adds nothing, but the one after it is still reached.
  ASSERT_EQ(result.streams.size(), 2u);
  EXPECT_EQ(result.streams[0].stream_type, 0x4B6B1001u);
  EXPECT_EQ(result.streams[0].range, (AddressRange{0x7000, 0x30}));
  EXPECT_EQ(result.streams[1].stream_type, 0x4B6B1003u);
  EXPECT_EQ(result.streams[1].range, (AddressRange{0x7200, 0x8}));

  // The version block's flags keep only what their mask allows.
  PEImageReader reader;
  ProcessMemoryRange range;
  range.Initialize(&fixture.memory, Fixture::k64);
  // The image is read directly over its whole size, to see the version block's raw flags.
  ASSERT_TRUE(reader.Initialize(range, Fixture::kBase, Fixture::kImageSize, "module"));
  internal::VSFixedFileInfo info;
  ASSERT_TRUE(reader.VSFixedFileInfo(&info));
  EXPECT_EQ(info.dwFileFlags, 0x2u);
}

// One damaged module: what it changes, and what must still come out.
template <class Traits>
struct DamageCase {
  const char* name;
  std::function<void(ImageFixture<Traits>*)> damage;
  std::function<void(const ModuleResult&)> check;
  const char* message;  // expected in the log, or null
};

// What a module without a readable record yields: still initialized, with zero options and cap and
// every collection empty.
template <class Traits>
void ExpectNoRecord(const ModuleResult& result) {
  EXPECT_TRUE(result.initialized);
  EXPECT_EQ(result.options[0] | result.options[1] | result.options[2], 0);
  EXPECT_EQ(result.cap, 0u);
  EXPECT_TRUE(result.simple.empty());
  EXPECT_TRUE(result.annotations.empty());
  EXPECT_TRUE(result.ranges.empty());
  EXPECT_TRUE(result.streams.empty());
}

// Without a debug record the UUID and age stay default and the PDB name falls back to the loader's
// module name.
void ExpectNoDebugRecord(const ModuleResult& result) {
  EXPECT_EQ(result.uuid, UUID());
  EXPECT_EQ(result.age, 0u);
  EXPECT_EQ(result.pdb_name, "C:\\fixture\\module.dll");
}

// Without a version block the file version stays zero and the module type unknown.
void ExpectNoVersion(const ModuleResult& result) {
  for (uint16_t part : result.file_version) EXPECT_EQ(part, 0);
  EXPECT_EQ(result.type, ModuleSnapshot::kModuleTypeUnknown);
}

template <class Traits>
std::vector<DamageCase<Traits>> DamageCases() {
  using F = ImageFixture<Traits>;
  using Record = internal::SkorrelInfo<Traits>;
  using Node = internal::Annotation<Traits>;
  using List = internal::AnnotationList<Traits>;
  using Nt = internal::ImageNtHeaders<Traits>;
  // Offset of the data directory array within the NT headers; entry i begins 8 × i bytes further
  // and its size 4 bytes later, so 8 × 6 + 4 is the debug directory's size and 8 × 2 + 4 the
  // resource directory's.
  constexpr size_t kDirectories = offsetof(Nt, OptionalHeader) + offsetof(internal::ImageOptionalHeader<Traits>, DataDirectory);
  const WinVMAddress resources = F::kBase + F::kResourcesRva;
  // Losing the headers loses the record, the debug record and the version together.
  auto headers_gone = [](const ModuleResult& r) {
    ExpectNoRecord<Traits>(r);
    ExpectNoDebugRecord(r);
    ExpectNoVersion(r);
  };
  return {
      {"bad e_magic", [](F* f) { f->Patch(F::kBase, uint16_t{0x4D5A}); }, headers_gone,
       "invalid e_magic in dos header of"},
      {"e_lfanew far outside", [](F* f) { f->Patch(F::kBase + 60, int32_t{0x7FFFFFF0}); }, headers_gone,
       "could not read nt headers from"},
      {"negative e_lfanew", [](F* f) { f->Patch(F::kBase + 60, int32_t{-64}); }, headers_gone,
       "could not read nt headers from"},
      {"bad nt signature", [](F* f) { f->Patch(F::kNtHeaders, uint32_t{0x4551}); }, headers_gone,
       "invalid signature in nt headers of"},
      {"section table runs off the image",
       [](F* f) {
         // The record's section renamed, so that the walk goes on through every later header.
         f->Patch(F::kNtHeaders + 6, uint16_t{0xFFFF});
         // NumberOfSections, 6 bytes into the NT headers, is set to 0xFFFF, and the record's
         // section loses its name, so no header matches and the walk over the table is cut short;
         // the debug record is still found.
         f->Patch(F::kSectionTable + 40, uint8_t{'X'});
       },
       [](const ModuleResult& r) {
         ExpectNoRecord<Traits>(r);
         EXPECT_EQ(r.age, 7u);
       },
       "section table of 65535 headers cut to"},
      {"optional header size sends the table outside",
       [](F* f) { f->Patch(F::kNtHeaders + 20, uint16_t{0xFFFF}); },
       [](const ModuleResult& r) {
         // An optional header size of 0xFFFF puts the section table past the image, so no headers
         // are taken, while the data directories stay readable.
         ExpectNoRecord<Traits>(r);
         EXPECT_EQ(r.age, 7u);  // the directories are still inside the optional header
       },
       "headers cut to 0"},
      {"section shorter than 8 bytes",
       [](F* f) { f->Patch(F::kSectionTable + 40 + 8, uint32_t{4}); },
       [](const ModuleResult& r) {
         // The record's section shrinks to 4 bytes, too small for the 8 bytes the reader needs, so
         // no record is read.
         ExpectNoRecord<Traits>(r);
         EXPECT_EQ(r.age, 7u);
       },
       "small skorrel info section size 4"},
      {"record version 2", [](F* f) { f->PatchRecord(offsetof(Record, version), uint32_t{2}); },
       [](const ModuleResult& r) { ExpectNoRecord<Traits>(r); }, "unexpected version 2"},
      {"record signature", [](F* f) { f->PatchRecord(0, uint32_t{0x12345678}); },
       [](const ModuleResult& r) { ExpectNoRecord<Traits>(r); }, "invalid signature 0x12345678"},
      {"record size 24: the pointers read as null",
       [](F* f) { f->PatchRecord(offsetof(Record, size), uint32_t{24}); },
       [](const ModuleResult& r) {
         // Only 24 bytes of the record are taken: the option bytes lie within them and are kept,
         // the pointers lie beyond, read as null, and nothing is walked.
         EXPECT_EQ(r.options[0], 1);
         EXPECT_TRUE(r.simple.empty());
         EXPECT_TRUE(r.annotations.empty());
         EXPECT_TRUE(r.ranges.empty());
         EXPECT_TRUE(r.streams.empty());
       },
       nullptr},
      {"record size 100 in a section of 100",
       [](F* f) {
         // A record larger than its structure is accepted when its section holds it; the known
         // fields read as usual.
         f->PatchRecord(offsetof(Record, size), uint32_t{100});
         f->Patch(F::kSectionTable + 40 + 8, uint32_t{100});
       },
       [](const ModuleResult& r) {
         EXPECT_EQ(r.cap, 4096u);
         EXPECT_EQ(r.simple.size(), 2u);
         EXPECT_EQ(r.annotations.size(), 3u);
       },
       "large skorrel info size 100"},
      {"record size larger than its section",
       [](F* f) { f->PatchRecord(offsetof(Record, size), uint32_t{200}); },
       [](const ModuleResult& r) {
         EXPECT_EQ(r.cap, 4096u);  // the options reader takes the first known bytes
         // A size beyond its section leaves the pointer-based parts unread.
         EXPECT_TRUE(r.simple.empty());
         EXPECT_TRUE(r.annotations.empty());
       },
       "large for section size"},
      {"TriState 3 becomes unset",
       [](F* f) { f->PatchRecord(offsetof(Record, handler_behavior), uint8_t{3}); },
       [](const ModuleResult& r) {
         // A TriState byte of 3 is outside 0 to 2 and is unset; the other options keep their
         // values.
         EXPECT_EQ(r.options[0], 0);
         EXPECT_EQ(r.options[1], 2);
       },
       "Unsetting invalid TriState 3"},
      {"dictionary in unmapped memory",
       [](F* f) { f->PatchRecord(offsetof(Record, simple_annotations), typename Traits::Pointer{0x30000000}); },
       [](const ModuleResult& r) {
         // An unreadable dictionary leaves the simple map empty, while the annotation list is
         // still walked.
         EXPECT_TRUE(r.simple.empty());
         EXPECT_EQ(r.annotations.size(), 3u);
       },
       "could not read simple annotations from"},
      {"dictionary strings without NUL",
       [](F* f) {
         // Slot 10 is filled with 512 bytes of 'k' and no NUL, so its key and its value are each
         // cut at 256 bytes.
         const std::string full(512, 'k');
         f->memory.PutBytes(F::kDictionary + 512 * 10, full.data(), full.size());
       },
       [](const ModuleResult& r) {
         ASSERT_EQ(r.simple.count(std::string(256, 'k')), 1u);
         EXPECT_EQ(r.simple.at(std::string(256, 'k')), std::string(256, 'k'));
       },
       nullptr},
      {"cyclic annotation list",
       [](F* f) {
         // Node 3 links back to node 0, a cycle of four nodes of which one is unset; the walk
         // stops at 400 nodes, 100 laps of three set nodes.
         typename Traits::Pointer back = static_cast<typename Traits::Pointer>(F::Node(0));
         f->Patch(F::Node(3) + offsetof(Node, link_node), back);
       },
       [](const ModuleResult& r) {
         // 400 nodes visited, three of every four set.
         EXPECT_EQ(r.annotations.size(), 300u);
       },
       nullptr},
      {"list of one node linked to itself",
       [](F* f) {
         // A node linked to itself is visited up to the 400-node limit, and each visit is kept,
         // repeats included.
         f->Patch(F::Node(0) + offsetof(Node, link_node), static_cast<typename Traits::Pointer>(F::Node(0)));
       },
       [](const ModuleResult& r) { EXPECT_EQ(r.annotations.size(), 400u); }, nullptr},
      {"annotation value of 30000 bytes",
       [](F* f) {
         // The value points at a 30000-byte area, but only 20480 bytes are kept; byte 20479 is
         // marked to show the kept part ends exactly there.
         f->Patch(F::Node(0) + offsetof(Node, value), static_cast<typename Traits::Pointer>(F::kBigValue));
         f->Patch(F::Node(0) + offsetof(Node, size), uint32_t{30000});
         f->Patch(F::kBigValue + 20479, uint8_t{'z'});
       },
       [](const ModuleResult& r) {
         ASSERT_EQ(r.annotations.size(), 3u);
         ASSERT_EQ(r.annotations[0].value.size(), 20480u);
         EXPECT_EQ(r.annotations[0].value.back(), 'z');
       },
       nullptr},
      {"annotation size 0xFFFFFFFF with value in unmapped memory",
       [](F* f) {
         // The value cannot be read, so node 1 is dropped with a log line and the walk goes on to
         // node 3.
         f->Patch(F::Node(1) + offsetof(Node, value), typename Traits::Pointer{0x30000000});
         f->Patch(F::Node(1) + offsetof(Node, size), uint32_t{0xFFFFFFFF});
       },
       [](const ModuleResult& r) {
         ASSERT_EQ(r.annotations.size(), 2u);
         EXPECT_EQ(r.annotations[1].name, "fourth");
       },
       "could not read annotation value at index 1"},
      {"annotation name in unmapped memory",
       [](F* f) { f->Patch(F::Node(0) + offsetof(Node, name), typename Traits::Pointer{0x30000000}); },
       [](const ModuleResult& r) {
         // An unreadable name drops only that node; the list still yields the other two set nodes.
         ASSERT_EQ(r.annotations.size(), 2u);
         EXPECT_EQ(r.annotations[0].name, "second");
       },
       "could not read annotation name at index 0"},
      {"annotation name running into unmapped memory before its NUL",
       [](F* f) {
         // The last bytes of the client's data block, with nothing readable after them.
         const WinVMAddress end = F::kData + 0x18000;
         // The name occupies the block's last 3 bytes with no readable NUL after them, so the read
         // of it fails.
         f->memory.PutBytes(end - 3, "cut", 3);
         f->Patch(F::Node(0) + offsetof(Node, name), static_cast<typename Traits::Pointer>(end - 3));
       },
       [](const ModuleResult& r) {
         ASSERT_EQ(r.annotations.size(), 2u);
         EXPECT_EQ(r.annotations[0].name, "second");
       },
       "could not read annotation name at index 0"},
      {"annotation name without NUL is cut at 256 bytes",
       [](F* f) {
         // 300 bytes with no NUL within the first 256 give a name cut at 256 bytes.
         const std::string name(300, 'n');
         f->memory.PutBytes(F::kBigValue, name.data(), name.size());
         f->Patch(F::Node(0) + offsetof(Node, name), static_cast<typename Traits::Pointer>(F::kBigValue));
       },
       [](const ModuleResult& r) {
         ASSERT_EQ(r.annotations.size(), 3u);
         EXPECT_EQ(r.annotations[0].name, std::string(256, 'n'));
       },
       nullptr},
      {"link into unmapped memory keeps what was read",
       [](F* f) { f->Patch(F::Node(1) + offsetof(Node, link_node), typename Traits::Pointer{0x30000000}); },
       [](const ModuleResult& r) { EXPECT_EQ(r.annotations.size(), 2u); }, "could not read annotation at index 2"},
      {"null link ends the walk",
       [](F* f) { f->Patch(F::Node(0) + offsetof(Node, link_node), typename Traits::Pointer{0}); },
       [](const ModuleResult& r) { EXPECT_EQ(r.annotations.size(), 1u); }, "could not read annotation at index 1"},
      {"list object in unmapped memory",
       [](F* f) { f->PatchRecord(offsetof(Record, annotations_list), typename Traits::Pointer{0x30000000}); },
       [](const ModuleResult& r) {
         // Without the list object no annotations are read, but the dictionary is unaffected.
         EXPECT_TRUE(r.annotations.empty());
         EXPECT_EQ(r.simple.size(), 2u);
       },
       "could not read annotations list object in"},
      {"list whose tail pointer is never met",
       [](F* f) { f->Patch(F::kList + offsetof(List, tail_pointer), typename Traits::Pointer{0x1}); },
       // The tail node itself is then walked as one more (unset) node, whose null link ends it.
       [](const ModuleResult& r) { EXPECT_EQ(r.annotations.size(), 3u); },
       "could not read annotation at index 5"},
      {"cyclic user stream list",
       [](F* f) {
         // Stream 2 links back to stream 0: a three-entry cycle with one size-0 entry, stopped at
         // 1024 entries; that is 341 full laps of two sized entries plus one more entry 0, 682 + 1
         // = 683.
         f->Patch(F::Stream(2), internal::UserDataMinidumpStreamListEntry{F::Stream(0), 0x7200, 0x8, 0x4B6B1003, 0});
       },
       [](const ModuleResult& r) {
         // 1024 entries visited, two of every three with a size.
         EXPECT_EQ(r.streams.size(), 683u);
       },
       "user data stream list longer than 1024"},
      {"user stream entry in unmapped memory",
       [](F* f) { f->Patch(F::Stream(1), uint64_t{0x30000000}); },
       [](const ModuleResult& r) { EXPECT_EQ(r.streams.size(), 1u); },
       "could not read user data stream entry from"},
      {"range bag in unmapped memory",
       [](F* f) { f->PatchRecord(offsetof(Record, extra_memory_ranges), typename Traits::Pointer{0x30000000}); },
       [](const ModuleResult& r) {
         // An unreadable bag leaves no extra ranges, while the user streams are still read.
         EXPECT_TRUE(r.ranges.empty());
         EXPECT_EQ(r.streams.size(), 2u);
       },
       "could not read simple address_ranges from"},
      {"debug directory size not a multiple of 28",
       [=](F* f) { f->Patch(F::kNtHeaders + kDirectories + 8 * 6 + 4, uint32_t{30}); },
       [](const ModuleResult& r) {
         // 30 bytes is not a whole number of 28-byte entries, so no debug record is read; the
         // version resource is unaffected.
         ExpectNoDebugRecord(r);
         EXPECT_EQ(r.file_version[0], 7);
       },
       nullptr},
      {"debug directory of 2^32 - 4 bytes reaching outside the image",
       [=](F* f) { f->Patch(F::kNtHeaders + kDirectories + 8 * 6 + 4, uint32_t{28 * 153391689u}); },
       [](const ModuleResult& r) { EXPECT_EQ(r.age, 7u); }, nullptr},
      {"debug entries all of another type running off the image",
       [=](F* f) {
         // 153391689 entries of 28 bytes is 2^32 - 4 bytes; with the first entry's type, 12 bytes
         // in, changed, no entry is CodeView, so the walk would run off the image and is cut.
         f->Patch(F::kNtHeaders + kDirectories + 8 * 6 + 4, uint32_t{28 * 153391689u});
         f->Patch(F::kBase + F::kDebugRva + 12, uint32_t{1});
       },
       [](const ModuleResult& r) { ExpectNoDebugRecord(r); }, "debug directory of 153391689 entries cut to"},
      {"CodeView record claiming 4 GiB",
       [](F* f) { f->Patch(F::kBase + F::kDebugRva + 16, uint32_t{0xFFFFFFF0}); },
       [](const ModuleResult& r) { ExpectNoDebugRecord(r); }, "could not read debug directory from"},
      {"CodeView record shorter than its fixed part",
       [](F* f) { f->Patch(F::kBase + F::kDebugRva + 16, uint32_t{20}); },
       [](const ModuleResult& r) { ExpectNoDebugRecord(r); }, "CodeView debug entry of unexpected size in"},
      {"CodeView record of another format",
       [](F* f) { f->Patch(F::kBase + F::kCodeViewRva, uint32_t{0x3031424E}); },
       [](const ModuleResult& r) { ExpectNoDebugRecord(r); }, "encountered non-7.0 CodeView debug record in"},
      {"CodeView name without NUL ends at the record's end",
       [](F* f) {
         // SizeOfData 24 + 7 holds "fixture" with no NUL, so the name is taken up to the record's
         // end.
         f->Patch(F::kBase + F::kDebugRva + 16, uint32_t{24 + 7});
         f->memory.PutBytes(F::kBase + F::kCodeViewRva + 24, "fixture", 7);
       },
       [](const ModuleResult& r) { EXPECT_EQ(r.pdb_name, "fixture"); }, nullptr},
      {"resource directory reaching outside the image",
       [=](F* f) { f->Patch(F::kNtHeaders + kDirectories + 8 * 2 + 4, uint32_t{0x7FFFFFFF}); },
       [](const ModuleResult& r) {
         // A resource directory of 0x7FFFFFFF bytes leaves the image, so no version is read; the
         // debug record is unaffected.
         ExpectNoVersion(r);
         EXPECT_EQ(r.age, 7u);
       },
       "outside of  range"},
      {"resource type entry pointing back at the root",
       [=](F* f) {
         // The root's one entry points back at the root as a directory; the walk must end without
         // a version rather than loop.
         f->Patch(resources + 16, internal::ImageResourceDirectoryEntry{16, internal::kImageResourceDataIsDirectory});
       },
       [](const ModuleResult& r) { ExpectNoVersion(r); }, nullptr},
      {"resource name entry looping to its own directory",
       [=](F* f) {
         // The name directory's entry points at its own directory where a data entry is expected.
         f->Patch(resources + 0x18 + 16,
                  internal::ImageResourceDirectoryEntry{1, 0x18 | internal::kImageResourceDataIsDirectory});
       },
       [](const ModuleResult& r) { ExpectNoVersion(r); }, "expected non-directory for entry"},
      {"resource ID entries running off the section",
       [=](F* f) { f->Patch(resources + 14, uint16_t{0xFFFF}); },
       [](const ModuleResult& r) { ExpectNoVersion(r); }, "could not read resource directory ID entries from"},
      {"resource type entry that is data",
       [=](F* f) { f->Patch(resources + 16, internal::ImageResourceDirectoryEntry{16, 0x48}); },
       [](const ModuleResult& r) { ExpectNoVersion(r); }, "expected directory for entry id 16"},
      {"resource data outside the image",
       [=](F* f) { f->Patch(resources + 0x48, internal::ImageResourceDataEntry{0x7FFFFF00, 0x100, 0, 0}); },
       [](const ModuleResult& r) { ExpectNoVersion(r); }, "could not read version info from"},
      {"version data too small",
       [=](F* f) { f->Patch(resources + 0x48 + 4, uint32_t{91}); },
       [](const ModuleResult& r) { ExpectNoVersion(r); }, "version info size 91 too small for structure of size 92"},
      {"version key misspelt",
       [](F* f) { f->Patch(F::kBase + F::kVersionRva + 6, u'W'); },
       [](const ModuleResult& r) { ExpectNoVersion(r); }, "unexpected VS_VERSIONINFO in"},
      {"fixed file info signature",
       [](F* f) { f->Patch(F::kBase + F::kVersionRva + 40, uint32_t{0}); },
       [](const ModuleResult& r) { ExpectNoVersion(r); }, "unexpected VS_FIXEDFILEINFO in"},
      {"language not among the candidates falls back to the first entry",
       [=](F* f) { f->Patch(resources + 0x30 + 16, internal::ImageResourceDirectoryEntry{0x0807, 0x48}); },
       [](const ModuleResult& r) { EXPECT_EQ(r.file_version[0], 7); }, nullptr},
  };
}

TYPED_TEST(ModuleReadersTest, DamagedModulesCostBoundedWorkAndKeepWhatWasRead) {
  for (const DamageCase<TypeParam>& c : DamageCases<TypeParam>()) {
    SCOPED_TRACE(c.name);
    ImageFixture<TypeParam> fixture;
    c.damage(&fixture);
    // Counting starts at zero for the read under test alone.
    fixture.memory.reads = 0;
    fixture.memory.bytes_requested = 0;
    LogCaptureForTesting log;
    const ModuleResult result = ReadModule(fixture);
    ASSERT_TRUE(result.initialized);
    c.check(result);
    if (c.message) {
      // Each case's message must appear in the captured log; the log text is printed when it does
      // not.
      EXPECT_TRUE(log.Contains(c.message)) << log.Text();
    }
    // The longest walks (65535 section headers, 400 annotation nodes of three reads each, 1024
    // stream entries) stay under these; unbounded work or a 4 GiB read would not.
    EXPECT_LT(fixture.memory.reads, 70000u);
    EXPECT_LT(fixture.memory.bytes_requested, 16u << 20);
  }
}

// An image whose header claims 0xFFFF sections, all of them inside it and none the record's, as
// a client can build one and point its loader lists at it many times over.
TEST(ModuleReaders, AFakeSectionCountCostsOneTableReadAndTheCaptureBudgetBoundsManyModules) {
  using F = ImageFixture<Traits64>;
  F fixture;
  // Room for 0xFFFF headers of 40 bytes each plus the headers before them, so the whole claimed
  // table lies inside the image.
  constexpr WinVMSize kFakeImageSize = 0xFFFF * 40 + 0x1000;
  constexpr WinVMAddress kFakeBase = 0x180000000ull;
  fixture.memory.Map(kFakeBase, kFakeImageSize);
  internal::ImageDosHeader dos = {};
  dos.e_magic = internal::kImageDosSignature;
  dos.e_lfanew = 0x80;
  fixture.memory.Put(kFakeBase, dos);
  internal::ImageNtHeaders<Traits64> nt = {};
  nt.Signature = internal::kImageNtSignature;
  // No section in this table carries the record's name, so a walk over it finds nothing.
  nt.FileHeader.NumberOfSections = 0xFFFF;
  nt.FileHeader.SizeOfOptionalHeader = sizeof(internal::ImageOptionalHeader<Traits64>);
  nt.OptionalHeader.SizeOfImage = static_cast<uint32_t>(kFakeImageSize);
  fixture.memory.Put(kFakeBase + 0x80, nt);

  internal::LoaderModule fake;
  fake.name = L"C:\\fake.dll";
  fake.dll_base = kFakeBase;
  fake.size = static_cast<uint32_t>(kFakeImageSize);

  // One module: everything a dump asks of it, with the section table read once, in one piece of
  // at most kMaxSectionHeaders headers.
  {
    fixture.memory.reads = 0;
    fixture.memory.bytes_requested = 0;
    ModuleSnapshotWin module;
    ASSERT_TRUE(module.InitializeWithMemory(&fixture.memory, true, fake, {}));
    EXPECT_TRUE(module.AnnotationsSimpleMap().empty());
    EXPECT_TRUE(module.AnnotationObjects().empty());
    EXPECT_TRUE(module.CustomMinidumpStreams().empty());
    EXPECT_LT(fixture.memory.reads, 20u);
    // The table is read once, at most kMaxSectionHeaders headers of 40 bytes, plus a small
    // allowance for the other headers.
    EXPECT_LE(fixture.memory.bytes_requested, kMaxSectionHeaders * 40 + 4096);
  }

  // Many such modules and then a real one, all on one budget: once it is spent every later read
  // is refused, the modules are still listed, and the work stops at the budget.
  ReadBudget budget(500, 64 << 20);
  std::vector<std::unique_ptr<ModuleSnapshotWin>> modules;
  fixture.memory.reads = 0;
  LogCaptureForTesting log;
  // 4096 modules all at the fake base, each initialized and asked for its annotation objects, draw
  // on the same budget.
  for (int i = 0; i < 4096; ++i) {
    auto module = std::make_unique<ModuleSnapshotWin>();
    ASSERT_TRUE(module->InitializeWithMemory(&fixture.memory, true, fake, {}, &budget));
    module->AnnotationObjects();
    modules.push_back(std::move(module));
  }
  internal::LoaderModule real;
  real.name = L"C:\\fixture\\module.dll";
  real.dll_base = F::kBase;
  real.size = static_cast<uint32_t>(F::kImageSize);
  ModuleSnapshotWin late;
  ASSERT_TRUE(late.InitializeWithMemory(&fixture.memory, true, real, {}, &budget));
  // By the real module the budget is spent, so its record and debug data go unread while it still
  // initializes, and the spent budget is logged once.
  EXPECT_TRUE(budget.spent());
  EXPECT_LE(fixture.memory.reads, 500u);
  EXPECT_EQ(late.DebugFileName(), "C:\\fixture\\module.dll");  // its record could no longer be read
  EXPECT_EQ(log.Count("read budget spent"), 1u);
}

TEST(ResourceLanguageCandidates, FollowsTheRequestOrTheLocalesThenNeutralAndEnglish) {
  const ResourceLocales locales{0x0407, 0x0C0A, 0x0411};
  using V = std::vector<uint16_t>;
  // A request gives itself, then its low ten bits (0x0807 gives 0x0007), then 0 and 1033; a
  // request that equals its low ten bits, like 0x0009, gives no second entry.
  EXPECT_EQ(internal::ResourceLanguageCandidates(0x0807, locales), (V{0x0807, 0x0007, 0, 1033}));
  EXPECT_EQ(internal::ResourceLanguageCandidates(0x0009, locales), (V{0x0009, 0, 1033}));
  // A request of 0 takes each locale in order, each followed by its low ten bits.
  EXPECT_EQ(internal::ResourceLanguageCandidates(0, locales),
            (V{0x0407, 0x0007, 0x0C0A, 0x000A, 0x0411, 0x0011, 0, 1033}));
  // 0x0800 takes only the third locale and 0x0400 only the first two, each with its low ten bits,
  // before 0 and 1033.
  EXPECT_EQ(internal::ResourceLanguageCandidates(0x0800, locales), (V{0x0411, 0x0011, 0, 1033}));
  EXPECT_EQ(internal::ResourceLanguageCandidates(0x0400, locales), (V{0x0407, 0x0007, 0x0C0A, 0x000A, 0, 1033}));
}

TYPED_TEST(ModuleReadersTest, VersionLanguageFollowsTheLocales) {
  using F = ImageFixture<TypeParam>;
  F fixture;
  // Two languages: German first, then Japanese with another version. The user's locale decides.
  const WinVMAddress language_directory = F::kBase + F::kResourcesRva + 0x30;
  internal::ImageResourceDirectory directory = {};
  directory.NumberOfIdEntries = 2;
  fixture.Patch(language_directory, directory);
  // The language directory now holds two data entries, German at 0x60 and Japanese at 0x70, each
  // pointing at its own version block.
  fixture.Patch(language_directory + 16, internal::ImageResourceDirectoryEntry{0x0407, 0x60});
  fixture.Patch(language_directory + 24, internal::ImageResourceDirectoryEntry{0x0411, 0x70});
  fixture.Patch(F::kBase + F::kResourcesRva + 0x60, internal::ImageResourceDataEntry{F::kVersionRva, 0x100, 0, 0});
  fixture.Patch(F::kBase + F::kResourcesRva + 0x70,
                internal::ImageResourceDataEntry{F::kVersionRva + 0x100, 0x100, 0, 0});
  // The Japanese block is a copy of the fixture's version block with file version 9.0 in its high
  // word.
  internal::VSVersionInfoHead japanese = fixture.memory.template Get<internal::VSVersionInfoHead>(F::kBase + F::kVersionRva);
  japanese.Value.dwFileVersionMS = 0x00090000;
  fixture.Patch(F::kBase + F::kVersionRva + 0x100, japanese);

  EXPECT_EQ(ReadModule(fixture, ResourceLocales{0x0411, 0x0411, 0x0411}).file_version[0], 9);
  EXPECT_EQ(ReadModule(fixture, ResourceLocales{0x0407, 0x0407, 0x0407}).file_version[0], 7);
  // With no locales, the first entry, German at file version 7, is read.
  EXPECT_EQ(ReadModule(fixture, ResourceLocales{}).file_version[0], 7);
}

TEST(ProcessSubrangeReader, RefusesRangesThatOverflowOrLeaveTheParent) {
  FakeProcessMemory memory;
  memory.Map(0x1000, 0x100);
  ProcessMemoryRange range;
  range.Initialize(&memory, true);
  LogCaptureForTesting log;
  const logging::LogSeverity saved_level = logging::GetMinLogLevel();
  logging::SetMinLogLevel(-1);

  ProcessSubrangeReader overflowing;
  // 0xFFFFFFFFFFFFFF00 + 0x200 wraps past 2^64, so the range is refused.
  EXPECT_FALSE(overflowing.Initialize(range, 0xFFFFFFFFFFFFFF00ull, 0x200, "module"));
  ProcessSubrangeReader parent;
  ASSERT_TRUE(parent.Initialize(range, 0x1000, 0x100, "module"));
  ProcessSubrangeReader child;
  // 0x10F0 + 0x20 = 0x1110 ends past the parent's end at 0x1100.
  EXPECT_FALSE(child.InitializeSubrange(parent, 0x10F0, 0x20, "part"));
  ASSERT_TRUE(child.InitializeSubrange(parent, 0x1010, 0x20, "part"));
  EXPECT_EQ(child.name(), "module part");
  char buffer[0x40];
  EXPECT_TRUE(child.ReadMemory(0x1010, 0x20, buffer));
  // One byte past the child's 0x20 bytes is refused, though the parent holds it.
  EXPECT_FALSE(child.ReadMemory(0x1010, 0x21, buffer));
  EXPECT_FALSE(child.ReadMemory(0xFFFFFFFFFFFFFFF0ull, 0x20, buffer));

  // A 32-bit target has no memory above 4 GiB to read a module from.
  ProcessMemoryRange range32;
  range32.Initialize(&memory, false);
  ProcessSubrangeReader high;
  // 0xFFFFF000 + 0x2000 ends at 0x100001000, above 4 GiB, which a 32-bit target cannot address.
  EXPECT_FALSE(high.Initialize(range32, 0xFFFFF000, 0x2000, "module"));
  logging::SetMinLogLevel(saved_level);

  const std::string text = log.Text();
  EXPECT_NE(text.find("invalid range [0xffffffffffffff00 + 0x200) for module"), std::string::npos) << text;
  EXPECT_NE(text.find("range [0x10f0 + 0x20) outside of  range [0x1000 + 0x100) for module part"),
            std::string::npos) << text;
  EXPECT_NE(text.find("attempt to read outside of module part range [0x1010 + 0x20) at range [0x1010 + 0x21)"),
            std::string::npos) << text;
  EXPECT_NE(text.find("invalid read range [0xfffffffffffffff0 + 0x20)"), std::string::npos) << text;
}

TEST(ModuleTypeFromFileType, MapsEveryFileType) {
  // File types 1 to 3 map directly, 5 also maps to a loadable module, and 4 and 7 give unknown.
  EXPECT_EQ(internal::ModuleTypeFromFileType(1), ModuleSnapshot::kModuleTypeExecutable);
  EXPECT_EQ(internal::ModuleTypeFromFileType(2), ModuleSnapshot::kModuleTypeSharedLibrary);
  EXPECT_EQ(internal::ModuleTypeFromFileType(3), ModuleSnapshot::kModuleTypeLoadableModule);
  EXPECT_EQ(internal::ModuleTypeFromFileType(4), ModuleSnapshot::kModuleTypeUnknown);
  EXPECT_EQ(internal::ModuleTypeFromFileType(5), ModuleSnapshot::kModuleTypeLoadableModule);
  EXPECT_EQ(internal::ModuleTypeFromFileType(7), ModuleSnapshot::kModuleTypeUnknown);
}

}  // namespace
}  // namespace skorrel
