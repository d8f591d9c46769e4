/*
 * Builds Skorrel info streams, dictionaries and module lists from test snapshots, writes them into
 * a StringFile and reads the bytes back. The reading is done by a Decoder that checks bounds,
 * alignment and location sizes on every record. FileHead puts 44 bytes and a location entry in
 * front of the stream, so RVAs are tested as real file offsets. Decoded values are compared with
 * what the snapshot held, including which modules get links and which locations stay absent. Other
 * tests cover the usefulness rule, key order and duplicates in dictionaries, and the 32-bit limit
 * on module list indices.
 */
#include "skorrel/minidump/minidump_module_skorrel_info_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "skorrel/minidump/minidump_annotation_writer.h"
#include "skorrel/minidump/minidump_simple_string_dictionary_writer.h"
#include "skorrel/snapshot/test/test_snapshots.h"
#include "skorrel/util/string_file.h"
#include "testing/log_capture_for_testing.h"

namespace skorrel {
namespace {

using test::TestModuleSnapshot;
using test::TestProcessSnapshot;

// Distinct seeds give distinct UUIDs: seed 0x10 gives data_1 0x01020310 and data_4 bytes 0x10
// through 0x17, so ids set from different seeds can be told apart after decoding.
UUID MakeUUID(uint8_t seed) {
  UUID uuid;
  uuid.data_1 = 0x01020300u + seed;
  uuid.data_2 = 0x0405;
  uuid.data_3 = 0x0607;
  // seed + i is cast back to 8 bits, so a seed above 0xF8 wraps; the seeds used here stay below
  // that.
  for (uint8_t i = 0; i < 8; ++i) uuid.data_4[i] = static_cast<uint8_t>(seed + i);
  return uuid;
}

// Copies the characters byte for byte with no terminator, for comparing annotation values.
std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// --- A decoder of the written bytes that trusts nothing it reads: every record must lie inside
// the file, be 4-byte aligned, and every location's size must be the size of what it points at. ---

class Decoder {
 public:
  // Holds only a reference, so the string must stay alive as long as the decoder is used.
  explicit Decoder(const std::string& file) : file_(file) {}

  // A misaligned offset is reported but still read. A read past the end is reported and returns a
  // value-initialized T, so later checks fail instead of reading out of bounds.
  template <typename T>
  T Read(uint64_t offset) {
    T value{};
    if (offset % 4 != 0) ADD_FAILURE() << "record at " << offset << " is not 4-byte aligned";
    // Compared as the remaining span rather than offset + sizeof(T), so a huge offset cannot wrap
    // around and pass.
    if (offset > file_.size() || file_.size() - offset < sizeof(T)) {
      ADD_FAILURE() << sizeof(T) << " bytes at " << offset << " are beyond the file's " << file_.size();
      return value;
    }
    std::memcpy(&value, file_.data() + offset, sizeof(T));
    return value;
  }

  std::string UTF8String(RVA rva) {
    const uint32_t length = Read<uint32_t>(rva);
    // Summed in 64 bits so a length near 2^32 cannot wrap. A 5-byte string at RVA 100 needs the
    // file to reach 110 bytes: 4 for the length, 5 for the bytes and 1 for the NUL.
    if (uint64_t{rva} + 4 + length + 1 > file_.size()) {
      ADD_FAILURE() << "string at " << rva << " of " << length << " bytes is beyond the file";
      return {};
    }
    // The length excludes the NUL, so the terminator sits right after the counted bytes.
    EXPECT_EQ(file_[rva + 4 + length], '\0') << "string at " << rva << " lacks its terminator";
    return file_.substr(rva + 4, length);
  }

  std::vector<uint8_t> ByteArray(RVA rva) {
    const uint32_t length = Read<uint32_t>(rva);
    // Byte arrays carry no terminator, hence no +1 here.
    if (uint64_t{rva} + 4 + length > file_.size()) {
      ADD_FAILURE() << "byte array at " << rva << " of " << length << " bytes is beyond the file";
      return {};
    }
    return Bytes(file_.substr(rva + 4, length));
  }

  // A count followed by `count` records of `record_size` bytes, exactly what the location spans.
  uint32_t CountedRecords(const MinidumpLocationDescriptor& location, size_t record_size) {
    // A dictionary of 3 entries must span 4 + 3 * 8 = 28 bytes. The product is taken in 64 bits so
    // a corrupt count cannot wrap into a matching size.
    const uint32_t count = Read<uint32_t>(location.Rva);
    EXPECT_EQ(location.DataSize, 4 + uint64_t{count} * record_size) << "at " << location.Rva;
    return count;
  }

  std::vector<std::pair<std::string, std::string>> Dictionary(const MinidumpLocationDescriptor& location) {
    std::vector<std::pair<std::string, std::string>> entries;
    const uint32_t count = CountedRecords(location, sizeof(MinidumpSimpleStringDictionaryEntry));
    for (uint32_t i = 0; i < count; ++i) {
      // Each entry is two RVAs, key then value, so entries lie 8 bytes apart after the 4-byte
      // count.
      const auto entry = Read<MinidumpSimpleStringDictionaryEntry>(location.Rva + 4 + i * 8);
      entries.emplace_back(UTF8String(entry.key), UTF8String(entry.value));
    }
    return entries;
  }

  std::vector<std::string> StringList(const MinidumpLocationDescriptor& location) {
    std::vector<std::string> strings;
    const uint32_t count = CountedRecords(location, sizeof(RVA));
    // Each element is a single RVA to a string stored elsewhere in the file.
    for (uint32_t i = 0; i < count; ++i) strings.push_back(UTF8String(Read<RVA>(location.Rva + 4 + i * 4)));
    return strings;
  }

  std::vector<AnnotationSnapshot> Annotations(const MinidumpLocationDescriptor& location) {
    std::vector<AnnotationSnapshot> annotations;
    const uint32_t count = CountedRecords(location, sizeof(MinidumpAnnotation));
    for (uint32_t i = 0; i < count; ++i) {
      // Records lie 12 bytes apart after the count, and the reserved field must read back as zero.
      const auto record = Read<MinidumpAnnotation>(location.Rva + 4 + i * 12);
      EXPECT_EQ(record.reserved, 0u);
      // Rebuilt as AnnotationSnapshot values so decoded objects compare directly with a snapshot's
      // annotation_objects_.
      annotations.push_back({UTF8String(record.name), record.type, ByteArray(record.value)});
    }
    return annotations;
  }

  std::vector<MinidumpModuleSkorrelInfoLink> Links(const MinidumpLocationDescriptor& location) {
    std::vector<MinidumpModuleSkorrelInfoLink> links;
    const uint32_t count = CountedRecords(location, sizeof(MinidumpModuleSkorrelInfoLink));
    for (uint32_t i = 0; i < count; ++i) {
      // A link holds a module list index and the location of that module's record.
      links.push_back(Read<MinidumpModuleSkorrelInfoLink>(location.Rva + 4 + i * 12));
    }
    return links;
  }

  MinidumpModuleSkorrelInfo Module(const MinidumpLocationDescriptor& location) {
    // The module record has a fixed size, so its location must span exactly one record, and only
    // version 1 is accepted.
    EXPECT_EQ(location.DataSize, sizeof(MinidumpModuleSkorrelInfo));
    const auto module = Read<MinidumpModuleSkorrelInfo>(location.Rva);
    EXPECT_EQ(module.version, 1u);
    return module;
  }

 private:
  const std::string& file_;
};

// The file's header and directory in miniature: 44 bytes in front of the stream and a directory
// entry that receives the stream's location, so that RVAs are checked as file offsets.
class FileHead final : public MinidumpWritable {
 public:
  // 44 is a multiple of 4, so a stream laid out right after the head starts aligned and its RVA
  // equals 44.
  static constexpr size_t kSize = 44;
  explicit FileHead(MinidumpSkorrelInfoWriter* stream) : stream_(stream) {
    // Registered at construction so the writer fills entry at layout, as it would a directory
    // entry.
    stream_->RegisterLocationDescriptor(&entry);
  }
  MinidumpLocationDescriptor entry = {};

 protected:
  size_t SizeOfObject() override { return kSize; }
  // Making the stream the only child places it after the head's bytes in the written file.
  std::vector<MinidumpWritable*> Children() override { return {stream_}; }
  bool WriteObject(FileWriterInterface* file_writer) override {
    // Filler bytes; their value is never read back.
    const std::string head(kSize, 'H');
    return file_writer->Write(head.data(), head.size());
  }

 private:
  MinidumpSkorrelInfoWriter* stream_;
};

// An absent location has both fields zero, which is what the tests expect for parts with nothing
// to record.
bool IsAbsent(const MinidumpLocationDescriptor& location) { return location.DataSize == 0 && location.Rva == 0; }

using Dictionary = std::vector<std::pair<std::string, std::string>>;

// Checks that every part of the stream round-trips and that modules recording nothing get no link.
TEST(MinidumpSkorrelInfoWriter, WholeStreamFromSnapshotDecodes) {
  TestProcessSnapshot snapshot;
  snapshot.report_id_ = MakeUUID(0x10);
  snapshot.client_id_ = MakeUUID(0x80);
  // The written dictionary is sorted by key, so these come back as empty, prod, ver; an empty
  // value still gets an entry.
  snapshot.annotations_ = {{"prod", "Harrowind"}, {"ver", "24.0.1803.377"}, {"empty", ""}};
  snapshot.system_.address_mask_ = 0xFF00000000000000;
  // Modules 0 to 6 have nothing to record; 7 only a dictionary; 8 everything, with a client type.
  for (int i = 0; i < 7; ++i) snapshot.AddModule();
  snapshot.AddModule()->annotations_simple_map_ = {{"k", "v"}};
  TestModuleSnapshot* full = snapshot.AddModule();
  // An empty string is a list element of its own and must be written, not dropped.
  full->annotations_vector_ = {"first", ""};
  full->annotations_simple_map_ = {{"a", "1"}, {"b", "2"}};
  // Includes a type above 0x7FFF and an empty name with type 0xFFFF to show both pass through
  // unchanged.
  full->annotation_objects_ = {{"text", 1, Bytes("hello")},
                              {"client", 0x8001, {0x00, 0xFF, 0x7F}},
                              {"", 0xFFFF, Bytes("x")}};
  // A module after the last useful one must not add a link either.
  snapshot.AddModule();  // trailing module without anything

  MinidumpSkorrelInfoWriter writer;
  writer.InitializeFromSnapshot(&snapshot);
  EXPECT_TRUE(writer.IsUseful());
  EXPECT_EQ(writer.StreamType(), 0x534B0001u);
  // WriteEverything runs on the head, which lays the stream out after its 44 bytes.
  FileHead head(&writer);
  StringFile file;
  ASSERT_TRUE(head.WriteEverything(&file));
  // The stream's location covers only the fixed header; dictionaries and module records lie beyond
  // it and are reached through their own locations.
  EXPECT_EQ(head.entry.Rva, FileHead::kSize);
  EXPECT_EQ(head.entry.DataSize, sizeof(MinidumpSkorrelInfo));

  Decoder decoder(file.string());
  const auto info = decoder.Read<MinidumpSkorrelInfo>(FileHead::kSize);
  EXPECT_EQ(info.version, 1u);
  EXPECT_EQ(info.report_id, snapshot.report_id_);
  EXPECT_EQ(info.client_id, snapshot.client_id_);
  EXPECT_EQ(info.reserved, 0u);
  EXPECT_EQ(info.address_mask, 0xFF00000000000000u);
  EXPECT_EQ(decoder.Dictionary(info.simple_annotations),
            (Dictionary{{"empty", ""}, {"prod", "Harrowind"}, {"ver", "24.0.1803.377"}}));

  // Only modules with something to record get links. Each link carries the module's position in
  // the snapshot's module list, here 7 and 8 out of 0 to 9.
  const auto links = decoder.Links(info.module_list);
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].minidump_module_list_index, 7u);
  EXPECT_EQ(links[1].minidump_module_list_index, 8u);

  const auto dictionary_only = decoder.Module(links[0].location);
  // Parts a module lacks stay absent rather than pointing at empty lists.
  EXPECT_TRUE(IsAbsent(dictionary_only.list_annotations));
  EXPECT_EQ(decoder.Dictionary(dictionary_only.simple_annotations), (Dictionary{{"k", "v"}}));
  EXPECT_TRUE(IsAbsent(dictionary_only.annotation_objects));

  const auto everything = decoder.Module(links[1].location);
  EXPECT_EQ(decoder.StringList(everything.list_annotations), (std::vector<std::string>{"first", ""}));
  EXPECT_EQ(decoder.Dictionary(everything.simple_annotations), (Dictionary{{"a", "1"}, {"b", "2"}}));
  // Compared with the snapshot's own objects, so names, types and bytes must all match exactly.
  EXPECT_EQ(decoder.Annotations(everything.annotation_objects), full->annotation_objects_);
}

// With only a client id, the stream is the bare header: both locations are zero and the unset
// report id decodes as a default UUID.
TEST(MinidumpSkorrelInfoWriter, IdentityWithoutAnnotationsLeavesBothLocationsAbsent) {
  TestProcessSnapshot snapshot;
  snapshot.client_id_ = MakeUUID(1);
  snapshot.AddModule();
  MinidumpSkorrelInfoWriter writer;
  writer.InitializeFromSnapshot(&snapshot);
  StringFile file;
  // Written without a head, so the stream starts at offset 0 and the file's size must equal the
  // header's.
  ASSERT_TRUE(writer.WriteEverything(&file));
  ASSERT_EQ(file.string().size(), sizeof(MinidumpSkorrelInfo));
  const auto info = Decoder(file.string()).Read<MinidumpSkorrelInfo>(0);
  EXPECT_EQ(info.report_id, UUID());
  EXPECT_EQ(info.client_id, snapshot.client_id_);
  EXPECT_TRUE(IsAbsent(info.simple_annotations));
  EXPECT_TRUE(IsAbsent(info.module_list));
}

// The stream goes into the file only when it says something.
TEST(MinidumpSkorrelInfoWriter, IsUsefulOnlyWhenSomethingIsSet) {
  // Each case names what it sets, how it sets it on a fresh snapshot, and whether the writer
  // should then be useful.
  struct Case {
    const char* what;
    void (*set)(TestProcessSnapshot*);
    bool useful;
  };
  const Case cases[] = {
      {"nothing, modules without annotations", [](TestProcessSnapshot* s) { s->AddModule(); s->AddModule(); }, false},
      {"report id", [](TestProcessSnapshot* s) { s->report_id_ = MakeUUID(2); }, true},
      {"client id", [](TestProcessSnapshot* s) { s->client_id_ = MakeUUID(3); }, true},
      {"process annotation", [](TestProcessSnapshot* s) { s->annotations_["k"] = "v"; }, true},
      {"module plain annotation", [](TestProcessSnapshot* s) { s->AddModule()->annotations_vector_ = {"x"}; }, true},
      {"module dictionary", [](TestProcessSnapshot* s) { s->AddModule()->annotations_simple_map_["k"] = "v"; }, true},
      {"module annotation object",
       [](TestProcessSnapshot* s) { s->AddModule()->annotation_objects_ = {{"n", 1, Bytes("v")}}; }, true},
  };
  // A new snapshot and writer per case, so nothing set in one case leaks into the next;
  // SCOPED_TRACE names the failing case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestProcessSnapshot snapshot;
    c.set(&snapshot);
    MinidumpSkorrelInfoWriter writer;
    writer.InitializeFromSnapshot(&snapshot);
    EXPECT_EQ(writer.IsUseful(), c.useful);
  }
}

// Six adds leave five entries, because the second alpha replaces the first and keeps value 5.
TEST(MinidumpSimpleStringDictionaryWriter, EntriesSortedByKeyBytesWithLaterDuplicateWinning) {
  MinidumpSimpleStringDictionaryWriter dictionary;
  // Upper case sorts before lower case, and a lead byte above 0x7F after everything ASCII.
  for (const auto& [key, value] : Dictionary{{"zeta", "1"},
                                             {"\xC3\xA9t\xC3\xA9", "2"},
                                             {"alpha", "3"},
                                             {"Alpha", "4"},
                                             {"alpha", "5"},
                                             {"alph", "6"}}) {
    dictionary.AddEntry(std::make_unique<MinidumpSimpleStringDictionaryEntryWriter>(key, value));
  }
  StringFile file;
  ASSERT_TRUE(dictionary.WriteEverything(&file));
  Decoder decoder(file.string());
  // The dictionary is written alone at offset 0. Its location is therefore built by hand as RVA 0
  // spanning 44 bytes: the count and five 8-byte entries.
  const MinidumpLocationDescriptor whole{static_cast<uint32_t>(4 + 5 * 8), 0};
  // alph comes before alpha because a key that is a prefix of another sorts first.
  EXPECT_EQ(decoder.Dictionary(whole), (Dictionary{{"Alpha", "4"},
                                                    {"alph", "6"},
                                                    {"alpha", "5"},
                                                    {"zeta", "1"},
                                                    {"\xC3\xA9t\xC3\xA9", "2"}}));
}

// The largest index that fits in 32 bits is kept. Anything above is refused with a log line, and
// the list then writes as a bare count.
TEST(MinidumpModuleSkorrelInfoListWriter, ModuleListIndexMustFit32Bits) {
  struct Case {
    uint64_t index;
    bool kept;
  };
  const Case cases[] = {{0, true}, {7, true}, {0xFFFFFFFF, true}, {0x100000000, false}, {0xFFFFFFFFFFFFFFFF, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    // Captures log output so the out-of-range message can be checked per case.
    testing_support::LogCaptureForTesting log;
    MinidumpModuleSkorrelInfoListWriter list;
    auto dictionary = std::make_unique<MinidumpSimpleStringDictionaryWriter>();
    dictionary->AddEntry(std::make_unique<MinidumpSimpleStringDictionaryEntryWriter>("k", "v"));
    auto module = std::make_unique<MinidumpModuleSkorrelInfoWriter>();
    module->SetSimpleAnnotations(std::move(dictionary));
    // AddModule reports whether the module was kept; a refused one leaves the list not useful.
    EXPECT_EQ(list.AddModule(std::move(module), c.index), c.kept);
    EXPECT_EQ(list.IsUseful(), c.kept);
    EXPECT_EQ(log.Contains("minidump_module_list_index " + std::to_string(c.index) + " out of range"), !c.kept);

    StringFile file;
    // Writing succeeds either way; a refused module only leaves the count at zero.
    ASSERT_TRUE(list.WriteEverything(&file));
    Decoder decoder(file.string());
    // The list is written at offset 0: 4 bytes of count plus one 12-byte link when kept, so its
    // location is built from that size.
    const uint32_t size = static_cast<uint32_t>(4 + (c.kept ? 12 : 0));
    const auto links = decoder.Links({size, 0});
    ASSERT_EQ(links.size(), c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_EQ(links[0].minidump_module_list_index, c.index);
      EXPECT_EQ(decoder.Dictionary(decoder.Module(links[0].location).simple_annotations), (Dictionary{{"k", "v"}}));
    }
  }
}

}  // namespace
}  // namespace skorrel
