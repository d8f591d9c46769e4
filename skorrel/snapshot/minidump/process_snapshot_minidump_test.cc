/*
 * Writes a filled-in test process snapshot to a minidump in memory, reads it back through
 * ProcessSnapshotMinidump and checks what comes out, including the parameters
 * UploadParametersFromMinidump builds from it. The fixture's SetUp fills one snapshot, and Write
 * serializes it into a string, optionally with a user extension stream. DirectoryEntry and
 * Location find a stream's directory entry in those bytes, so a test can patch fields in place
 * with Put before reading back through Read or CountingFile. The damage tests require Initialize
 * to fail and the bytes read to stay within four times the file plus 1 MiB.
 */
#include "skorrel/snapshot/minidump/process_snapshot_minidump.h"

#include <cstring>
#include <functional>

#include "gtest/gtest.h"
#include "skorrel/minidump/minidump_file_writer.h"
#include "skorrel/minidump/stack_user_stream_data_source.h"
#include "skorrel/snapshot/minidump/minidump_to_upload_parameters.h"
#include "skorrel/snapshot/test/test_snapshots.h"
#include "skorrel/util/string_file.h"
#include "testing/log_capture_for_testing.h"

namespace skorrel {
namespace {

using test::TestModuleSnapshot;

// Counts what the reader reads, to show that a hostile file cannot make it read much more than
// the file holds.
class CountingFile final : public FileReaderInterface {
 public:
  explicit CountingFile(std::string bytes) : file_(std::move(bytes)) {}
  // Only positive counts are added, so a failed read (negative) or a read at the end (zero) leaves
  // the tally unchanged.
  int64_t Read(void* buffer, size_t size) override {
    const int64_t count = file_.Read(buffer, size);
    if (count > 0) bytes_read_ += static_cast<uint64_t>(count);
    return count;
  }
  // Seeks are passed through and not counted, so only bytes actually handed back to the reader
  // count toward bytes_read_.
  int64_t Seek(int64_t offset, FileSeekWhence whence) override { return file_.Seek(offset, whence); }
  uint64_t bytes_read() const { return bytes_read_; }

 private:
  StringFile file_;
  uint64_t bytes_read_ = 0;
};

// Copies sizeof(T) bytes with memcpy, so the offset need not be aligned for T; nothing checks that
// offset + sizeof(T) lies within the string.
template <typename T>
T Get(const std::string& bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(value));
  return value;
}

// Overwrites sizeof(T) bytes in place without growing the string, so offset + sizeof(T) must
// already lie within it.
template <typename T>
void Put(std::string* bytes, size_t offset, T value) {
  std::memcpy(bytes->data() + offset, &value, sizeof(value));
}

class ProcessSnapshotMinidumpTest : public testing::Test {
 protected:
  // Builds one process with one thread that is also the exception's thread, two modules and one
  // handle and memory region; some keys appear in more than one annotation source so that the
  // upload test can show which source wins.
  void SetUp() override {
    snapshot_.process_id_ = 4242;
    snapshot_.start_time_ = {1700000000, 0};
    snapshot_.client_id_.InitializeFromString("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
    snapshot_.report_id_.InitializeFromString("11111111-2222-3333-4444-555555555555");
    // "shared" is also set in the exe's simple map, and the upload test expects this process-level
    // value to win.
    snapshot_.annotations_ = {{"prod", "Harrowind"}, {"ver", "1.2.3"}, {"shared", "from process"}};
    snapshot_.system_.version_full_ = "Windows 10.0.19045";
    // The handle stream written from this entry is the one whose directory type the custom-stream
    // test overwrites.
    snapshot_.handles_ = {{"Event", 4, 0, 0x1F0003, 1, 2}};
    internal::MemoryBasicInformation64 region = {};
    region.BaseAddress = 0x10000;
    region.RegionSize = 0x1000;
    snapshot_.memory_map_ = {{region}};

    auto thread = std::make_unique<test::TestThreadSnapshot>();
    thread->id_ = 77;
    thread->name_ = "CrashingThread";
    // The 64-byte stack at 0x70000 ends at 0x70040, so the 0x70010 used as rsp in the stack test
    // lies inside it.
    thread->stack_ = std::make_unique<test::TestMemorySnapshot>(0x70000, std::string(64, 's'));
    snapshot_.threads_.push_back(std::move(thread));
    auto exception = std::make_unique<test::TestExceptionSnapshot>();
    exception->thread_id_ = 77;
    exception->code_ = 0xC0000005;
    exception->address_ = 0x401234;
    exception->codes_ = {1, 0x20};
    snapshot_.exception_ = std::move(exception);

    // Modules keep the order they are added, so the exe is index 0, which the stack frame's
    // module_index refers to.
    TestModuleSnapshot* exe = snapshot_.AddModule();
    exe->name_ = "C:\\app\\harrowind.exe";
    exe->address_ = 0x140000000;
    exe->size_ = 0x5000;
    exe->uuid_.InitializeFromString("01234567-89ab-cdef-0123-456789abcdef");
    exe->age_ = 3;
    exe->debug_file_name_ = "harrowind.pdb";
    // "channel" is also in this module's annotation objects and in the dll's map; the upload test
    // expects this map value, "beta", to win.
    exe->annotations_simple_map_ = {{"shared", "from exe"}, {"channel", "beta"}};
    exe->annotations_vector_ = {"first list"};
    // Only objects of type 1 come out in the upload parameters, so "object" gives "ok" while
    // "binary" (type 2) is left out.
    exe->annotation_objects_ = {{"object", 1, {'o', 'k'}}, {"binary", 2, {0, 1, 2}}, {"channel", 1, {'x'}}};
    TestModuleSnapshot* dll = snapshot_.AddModule();
    dll->name_ = "C:\\app\\ostrel.dll";
    dll->address_ = 0x180000000;
    dll->size_ = 0x2000;
    dll->annotations_simple_map_ = {{"channel", "stable"}, {"only_dll", "1"}};
    dll->annotations_vector_ = {"second list"};
  }

  // The extension stream is added after InitializeFromSnapshot; a failed write is reported without
  // stopping the test, and whatever the file holds is returned.
  std::string Write(UserStreamDataSource* source = nullptr) {
    MinidumpFileWriter writer;
    writer.InitializeFromSnapshot(&snapshot_);
    if (source) writer.AddUserExtensionStream(source, &snapshot_);
    StringFile file;
    EXPECT_TRUE(writer.WriteEverything(&file));
    return file.string();
  }

  // The offset of the directory entry of the stream of `type`.
  static size_t DirectoryEntry(const std::string& bytes, uint32_t type) {
    const auto header = Get<MinidumpHeader>(bytes, 0);
    // Entries lie back to back from StreamDirectoryRva, and the first one of the type wins, so if
    // types repeat only the earlier entry is found.
    for (uint32_t i = 0; i < header.NumberOfStreams; ++i) {
      const size_t offset = header.StreamDirectoryRva + i * sizeof(MinidumpDirectory);
      if (Get<MinidumpDirectory>(bytes, offset).StreamType == type) return offset;
    }
    // The failure is recorded and offset 0 is returned, which is the header itself, so a caller
    // that then patches would damage the header.
    ADD_FAILURE() << "no stream " << type;
    return 0;
  }

  static MinidumpLocationDescriptor Location(const std::string& bytes, uint32_t type) {
    return Get<MinidumpDirectory>(bytes, DirectoryEntry(bytes, type)).Location;
  }

  // Reads through a fresh in-memory file over the bytes and returns whether Initialize accepted
  // the dump.
  static bool Read(const std::string& bytes, ProcessSnapshotMinidump* snapshot) {
    StringFile file(bytes);
    return snapshot->Initialize(&file);
  }

  test::TestProcessSnapshot snapshot_;
};

// The handler's stack stream comes back with the dump, and its signature joins the upload; a
// damaged one is left out without costing the rest of the dump.
TEST_F(ProcessSnapshotMinidumpTest, StackStreamReadsBackAndADamagedOneIsLeftOut) {
  // rip lies 0x1550 past the exe's base 0x140000000 and within its 0x5000 bytes, so the one frame
  // resolves to module 0 at offset 0x1550.
  snapshot_.exception_->x86_64_.rip = 0x140001550;
  snapshot_.exception_->x86_64_.rsp = 0x70010;
  StackUserStreamDataSource source;
  const std::string bytes = Write(&source);
  ProcessSnapshotMinidump read;
  ASSERT_TRUE(Read(bytes, &read));
  ASSERT_NE(read.Stack(), nullptr);
  ASSERT_EQ(read.Stack()->threads.size(), 1u);
  const StackStreamThread& thread = read.Stack()->threads[0];
  EXPECT_EQ(thread.thread_id, 77u);
  EXPECT_EQ(thread.flags, kMinidumpStackThreadCrashed);
  ASSERT_EQ(thread.frames.size(), 1u);
  EXPECT_EQ(thread.frames[0].module_index, 0u);
  EXPECT_EQ(thread.frames[0].module_offset, 0x1550u);
  EXPECT_EQ(thread.frames[0].stack_pointer, 0x70010u);
  EXPECT_EQ(read.Stack()->signature_frame_count, 1u);
  // The expected signature is a 64-bit FNV-1a hash of the frame's text, the module's base name
  // plus its offset in hex and a newline.
  uint64_t fnv = 14695981039346656037ull;
  for (unsigned char c : std::string("harrowind.exe+0x1550\n")) fnv = (fnv ^ c) * 1099511628211ull;
  EXPECT_EQ(read.Stack()->crash_signature, fnv);
  EXPECT_EQ(UploadParametersFromMinidump(&read).at("crash_signature"), CrashSignatureText(fnv));

  std::string damaged = bytes;
  const MinidumpLocationDescriptor location = Location(damaged, kMinidumpStreamTypeStack);
  Put<uint32_t>(&damaged, location.Rva + 32 + 16, 2);  // the first frame's module_index: 2 modules
  ProcessSnapshotMinidump damaged_read;
  testing_support::LogCaptureForTesting log;
  // With module_index 2 and only two modules (valid 0 and 1), the dump still reads, the stack
  // stream alone is dropped with one log line and no crash_signature parameter is built.
  ASSERT_TRUE(Read(damaged, &damaged_read));
  EXPECT_EQ(damaged_read.Stack(), nullptr);
  EXPECT_EQ(log.Count("module_index 2"), 1u);
  EXPECT_EQ(UploadParametersFromMinidump(&damaged_read).count("crash_signature"), 0u);

  // A dump written without the stack source has no stack stream, so Stack() is null and
  // crash_signature is absent here too.
  ProcessSnapshotMinidump without;
  ASSERT_TRUE(Read(Write(), &without));
  EXPECT_EQ(without.Stack(), nullptr);
  EXPECT_EQ(UploadParametersFromMinidump(&without).count("crash_signature"), 0u);
}

TEST_F(ProcessSnapshotMinidumpTest, AWrittenDumpReadsBack) {
  ProcessSnapshotMinidump read;
  ASSERT_TRUE(Read(Write(), &read));

  EXPECT_EQ(read.ClientID(), snapshot_.client_id_);
  EXPECT_EQ(read.ReportID(), snapshot_.report_id_);
  EXPECT_EQ(read.AnnotationsSimpleMap(), snapshot_.annotations_);
  EXPECT_EQ(read.ProcessID(), 4242u);
  EXPECT_EQ(read.ProcessStartTime().seconds, 1700000000);
  ASSERT_TRUE(read.System());
  EXPECT_EQ(read.System()->GetCpuArchitecture(), kCpuArchitectureX86_64);

  const auto modules = read.Modules();
  ASSERT_EQ(modules.size(), 2u);
  EXPECT_EQ(modules[0]->Name(), "C:\\app\\harrowind.exe");
  EXPECT_EQ(modules[0]->Address(), 0x140000000u);
  UUID uuid;
  uint32_t age;
  modules[0]->UUIDAndAge(&uuid, &age);
  EXPECT_EQ(uuid.ToString(), "01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(age, 3u);
  EXPECT_EQ(modules[0]->DebugFileName(), "harrowind.pdb");
  // The map comes back sorted by key, so "channel" comes before "shared" whatever the written
  // order.
  EXPECT_EQ(modules[0]->AnnotationsSimpleMap(), (std::map<std::string, std::string>{{"channel", "beta"},
                                                                                      {"shared", "from exe"}}));
  EXPECT_EQ(modules[0]->AnnotationsVector(), std::vector<std::string>{"first list"});
  // Annotation objects of every type, the binary one included, come back byte for byte.
  EXPECT_EQ(modules[0]->AnnotationObjects(), snapshot_.modules_[0]->annotation_objects_);
  EXPECT_EQ(modules[1]->Name(), "C:\\app\\ostrel.dll");

  const auto threads = read.Threads();
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads[0]->ThreadID(), 77u);
  EXPECT_EQ(threads[0]->ThreadName(), "CrashingThread");
  ASSERT_TRUE(read.Exception());
  EXPECT_EQ(read.Exception()->Exception(), 0xC0000005u);
  EXPECT_EQ(read.Exception()->ExceptionAddress(), 0x401234u);
  EXPECT_EQ(read.Exception()->Codes(), (std::vector<uint64_t>{1, 0x20}));
}

TEST_F(ProcessSnapshotMinidumpTest, UploadParametersMergeTheSourcesInTheirOrder) {
  // Annotation values under "guid" and "list_annotations" are written into the dump, but the
  // expected parameters hold the client ID and the two modules' lists joined by a newline, so the
  // computed values replace them.
  snapshot_.annotations_["guid"] = "forged";
  snapshot_.modules_[1]->annotations_simple_map_["list_annotations"] = "forged too";
  ProcessSnapshotMinidump read;
  ASSERT_TRUE(Read(Write(), &read));

  const std::map<std::string, std::string> expected = {
      {"prod", "Harrowind"},
      {"ver", "1.2.3"},
      {"shared", "from process"},  // the process wins over every module
      {"channel", "beta"},         // the first module wins, over its own object and the next module
      {"object", "ok"},            // string objects only
      {"only_dll", "1"},
      {"list_annotations", "first list\nsecond list"},
      {"guid", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"},
  };
  EXPECT_EQ(UploadParametersFromMinidump(&read), expected);
}

TEST_F(ProcessSnapshotMinidumpTest, StreamsOfOtherTypesAreKeptOrLeftAlone) {
  // The handle stream is rewritten as a stream of another type each time.
  struct Case {
    uint32_t type;
    bool kept;
  } cases[] = {{0x10000, true}, {0x4B6B0004, true}, {0x534C0000, true}, {0x534B0002, false}, {0xFFF0, false}};
  // Each case writes a fresh dump and overwrites only the handle stream's directory type, so
  // exactly one stream can be kept or dropped.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    std::string bytes = Write();
    const size_t entry = DirectoryEntry(bytes, kMinidumpStreamTypeHandleData);
    Put<uint32_t>(&bytes, entry, c.type);
    ProcessSnapshotMinidump read;
    ASSERT_TRUE(Read(bytes, &read));
    ASSERT_EQ(read.CustomMinidumpStreams().size(), c.kept ? 1u : 0u);
    if (c.kept) {
      // A kept stream must carry exactly the bytes found at its directory location in the file.
      const auto location = Get<MinidumpDirectory>(bytes, entry).Location;
      EXPECT_EQ(read.CustomMinidumpStreams()[0].stream_type, c.type);
      EXPECT_EQ(read.CustomMinidumpStreams()[0].data,
                std::vector<uint8_t>(bytes.begin() + location.Rva, bytes.begin() + location.Rva + location.DataSize));
    }
  }
}

// Each case damages a sound dump in one way; none may crash or read far beyond the file.
TEST_F(ProcessSnapshotMinidumpTest, DamagedAndLyingFilesAreRefused) {
  const std::string sound = Write();
  // Offsets are taken from the sound dump before any damage, so each case can aim at a field by a
  // fixed position.
  const MinidumpHeader header = Get<MinidumpHeader>(sound, 0);
  const MinidumpLocationDescriptor info = Location(sound, kMinidumpStreamTypeSkorrelInfo);
  const auto skorrel_info = Get<MinidumpSkorrelInfo>(sound, info.Rva);
  const MinidumpLocationDescriptor modules = Location(sound, kMinidumpStreamTypeModuleList);
  // The module list starts with a 4-byte count, so the first module record begins 4 bytes after
  // the stream's start.
  const auto first_module = Get<MinidumpModule>(sound, modules.Rva + 4);

  struct Case {
    const char* what;
    std::function<void(std::string*)> damage;
  } cases[] = {
      {"signature", [](std::string* b) { (*b)[0] = 'X'; }},
      {"version", [](std::string* b) { Put<uint32_t>(b, 4, 0xA792); }},
      {"stream count past the end", [](std::string* b) { Put<uint32_t>(b, 8, 0xFFFFFFFF); }},
      {"directory past the end", [](std::string* b) { Put<uint32_t>(b, 12, 0xFFFFFFF0); }},
      {"two streams of one type",
       [&](std::string* b) { Put<uint32_t>(b, DirectoryEntry(*b, kMinidumpStreamTypeHandleData), 4); }},
      {"module information too short",
       [&](std::string* b) { Put<uint32_t>(b, DirectoryEntry(*b, kMinidumpStreamTypeSkorrelInfo) + 4, 51); }},
      {"module information version", [&](std::string* b) { Put<uint32_t>(b, info.Rva, 2); }},
      {"module list without module information",
       [&](std::string* b) { Put<uint32_t>(b, DirectoryEntry(*b, kMinidumpStreamTypeSkorrelInfo), 0xFFF1); }},
      {"misc info of 100 bytes",
       [&](std::string* b) { Put<uint32_t>(b, DirectoryEntry(*b, kMinidumpStreamTypeMiscInfo) + 4, 100); }},
      {"dictionary count lies",
       [&](std::string* b) { Put<uint32_t>(b, skorrel_info.simple_annotations.Rva, 0x7FFFFFFF); }},
      {"dictionary size lies",
       [&](std::string* b) { Put<uint32_t>(b, info.Rva + 36, skorrel_info.simple_annotations.DataSize + 8); }},
      {"module count lies", [&](std::string* b) { Put<uint32_t>(b, modules.Rva, 0x02000000); }},
      {"module name of 4 GiB", [&](std::string* b) { Put<uint32_t>(b, first_module.ModuleNameRva, 0xFFFFFFFE); }},
      {"module name outside", [&](std::string* b) { Put<uint32_t>(b, modules.Rva + 4 + 20, 0xFFFFFFF0); }},
      {"CodeView record outside", [&](std::string* b) { Put<uint32_t>(b, modules.Rva + 4 + 80, 0xFFFFFF00); }},
      {"CodeView record too short", [&](std::string* b) { Put<uint32_t>(b, modules.Rva + 4 + 76, 3); }},
      {"CodeView signature",
       [&](std::string* b) { Put<uint32_t>(b, first_module.CvRecord.Rva, 0x12345678); }},
      {"CodeView name unterminated",
       [&](std::string* b) { (*b)[first_module.CvRecord.Rva + first_module.CvRecord.DataSize - 1] = 'x'; }},
      {"thread list size",
       [&](std::string* b) { Put<uint32_t>(b, DirectoryEntry(*b, kMinidumpStreamTypeThreadList) + 4, 4 + 47); }},
      {"exception stream too short",
       [&](std::string* b) { Put<uint32_t>(b, DirectoryEntry(*b, kMinidumpStreamTypeException) + 4, 167); }},
      {"exception context too small for x86-64",
       [&](std::string* b) {
         const auto location = Location(*b, kMinidumpStreamTypeException);
         Put<uint32_t>(b, location.Rva + offsetof(MinidumpExceptionStream, ThreadContext), 716);
       }},
      {"memory info list size",
       [&](std::string* b) { Put<uint64_t>(b, Location(*b, kMinidumpStreamTypeMemoryInfoList).Rva + 8, 1ull << 60); }},
      {"memory list count", [&](std::string* b) { Put<uint32_t>(b, Location(*b, kMinidumpStreamTypeMemoryList).Rva, 0xFFFFFFF); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = sound;
    c.damage(&bytes);
    // Each case reads through a counting file so that it can check the work as well as the
    // refusal.
    CountingFile file(bytes);
    ProcessSnapshotMinidump read;
    EXPECT_FALSE(read.Initialize(&file));
    // The bound is four times the file plus 1 MiB, so a lying count such as 0x7FFFFFFF entries
    // cannot make the reader read that many.
    EXPECT_LE(file.bytes_read(), bytes.size() * 4 + (1 << 20));
  }
  // Confirms the sound dump has streams at all, so the directory lookups above searched real
  // entries.
  EXPECT_GT(header.NumberOfStreams, 0u);
}

// The reader does not read memory contents, so a file cut inside them still reads; any other cut
// is refused.
TEST_F(ProcessSnapshotMinidumpTest, ATruncatedFileIsRefusedOrReadsTheSame) {
  const std::string sound = Write();
  ProcessSnapshotMinidump whole;
  ASSERT_TRUE(Read(sound, &whole));
  const auto expected = UploadParametersFromMinidump(&whole);
  int refused = 0;
  // The step grows with the length: every prefix up to 16 bytes is tried, then every second one,
  // and from 160 bytes every eleventh, keeping the loop short on large dumps.
  for (size_t length = 0; length < sound.size(); length += 1 + length / 16) {
    ProcessSnapshotMinidump read;
    // Any accepted prefix must give the same upload parameters and both modules as the whole file;
    // only a refusal may differ.
    if (Read(sound.substr(0, length), &read)) {
      EXPECT_EQ(UploadParametersFromMinidump(&read), expected) << length;
      EXPECT_EQ(read.Modules().size(), 2u) << length;
    } else {
      ++refused;
    }
  }
  EXPECT_GT(refused, 0);
}

// Many records may name one large string: each read of it counts, so such a file costs a
// bounded multiple of its size instead of its count times the string.
TEST_F(ProcessSnapshotMinidumpTest, RecordsSharingOneLargeStringCannotMultiplyTheWork) {
  std::string bytes = Write();
  const MinidumpLocationDescriptor info = Location(bytes, kMinidumpStreamTypeSkorrelInfo);

  // One string of 1 MiB is appended: a 4-byte length, then value_length + 1 bytes.
  const uint32_t value_rva = static_cast<uint32_t>(bytes.size());
  const uint32_t value_length = 1 << 20;
  bytes.append(reinterpret_cast<const char*>(&value_length), 4);
  bytes.append(value_length + 1, 'v');
  constexpr uint32_t kEntries = 200;
  std::vector<uint32_t> key_rvas;
  // Each key is appended as a 4-byte length, its text and a NUL, and its position is kept for the
  // dictionary.
  for (uint32_t i = 0; i < kEntries; ++i) {
    key_rvas.push_back(static_cast<uint32_t>(bytes.size()));
    const std::string key = "key" + std::to_string(i);
    const uint32_t length = static_cast<uint32_t>(key.size());
    bytes.append(reinterpret_cast<const char*>(&length), 4);
    bytes += key;
    bytes += '\0';
  }
  // The dictionary is a count and then 200 entries, each pairing a distinct key with the one large
  // value.
  const uint32_t dictionary_rva = static_cast<uint32_t>(bytes.size());
  bytes.append(reinterpret_cast<const char*>(&kEntries), 4);
  for (uint32_t i = 0; i < kEntries; ++i) {
    const MinidumpSimpleStringDictionaryEntry entry = {key_rvas[i], value_rva};
    bytes.append(reinterpret_cast<const char*>(&entry), sizeof(entry));
  }
  // The record's dictionary location is repointed at the new table, 4 + 8 × 200 = 1604 bytes long.
  Put<MinidumpLocationDescriptor>(&bytes, info.Rva + offsetof(MinidumpSkorrelInfo, simple_annotations),
                                  {4 + 8 * kEntries, dictionary_rva});

  CountingFile file(bytes);
  ProcessSnapshotMinidump read;
  // Reading the value in full for each of 200 entries would cost about 200 MiB, far above the
  // bound of four times the roughly 1 MiB file plus 1 MiB, so the reader must refuse first.
  EXPECT_FALSE(read.Initialize(&file));
  EXPECT_LE(file.bytes_read(), bytes.size() * 4 + (1 << 20));

  // The same file with a few such entries is sound.
  Put<uint32_t>(&bytes, dictionary_rva, 3);
  Put<MinidumpLocationDescriptor>(&bytes, info.Rva + offsetof(MinidumpSkorrelInfo, simple_annotations),
                                  {4 + 8 * 3, dictionary_rva});
  ProcessSnapshotMinidump sound;
  ASSERT_TRUE(Read(bytes, &sound));
  // The value's length matches its 4-byte prefix, not the extra byte appended after it.
  EXPECT_EQ(sound.AnnotationsSimpleMap().at("key2").size(), value_length);
}

TEST(MinidumpArchitectureTest, ProcessorArchitecturesMapToTheirCpus) {
  const std::pair<uint16_t, CpuArchitecture> cases[] = {
      {0, kCpuArchitectureX86},      {10, kCpuArchitectureX86},         {9, kCpuArchitectureX86_64},
      {5, kCpuArchitectureARM},      {13, kCpuArchitectureARM},         {12, kCpuArchitectureARM64},
      {0x8003, kCpuArchitectureARM64}, {1, kCpuArchitectureMIPSEL},     {0x8006, kCpuArchitectureRISCV64},
      {6, kCpuArchitectureUnknown},  {0xFFFF, kCpuArchitectureUnknown},
  };
  // Each processor architecture value must map to the listed CPU, and values not in the table to
  // unknown.
  for (const auto& [value, cpu] : cases) EXPECT_EQ(MinidumpProcessorArchitectureToCpu(value), cpu) << value;
}

}  // namespace
}  // namespace skorrel
