/*
 * Exercises the decoders that turn raw target-process data into snapshot records, with no live
 * process. FixtureMemory stands in for the target's memory as a map of byte regions. ProcessImage
 * lays a PEB, process parameters and a circular loader list into that memory for ReadProcessData
 * to walk, and ScriptedQuery answers memory queries for ReadMemoryMap. The handle, thread,
 * type-name and unload-table decoders get byte buffers built by helpers here. Most cases damage
 * one field at a time, then check both what still comes back and what LogCapture recorded.
 */
#include "skorrel/snapshot/target_decoders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "base/logging.h"
#include "testing/log_capture_for_testing.h"

namespace skorrel::internal {
namespace {

using LogCapture = testing_support::LogCaptureForTesting;

// Target memory made of separate byte regions; anything else cannot be read. A read that starts
// inside a region and runs past its end copies what the region holds and fails, as a partial
// copy does.
class FixtureMemory final : public TargetReader {
 public:
  // Each region is keyed by its start address. A second Put at the same address replaces that
  // region's bytes, while regions at other addresses are kept apart even if they overlap.
  void Put(WinVMAddress address, const void* bytes, size_t size) {
    std::vector<uint8_t>& region = regions_[address];
    region.assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + size);
  }
  template <class T>
  void PutStruct(WinVMAddress address, const T& value) {
    Put(address, &value, sizeof(value));
  }
  void PutWide(WinVMAddress address, const std::wstring& text) {
    Put(address, text.data(), text.size() * sizeof(wchar_t));
  }

  // Finds the region with the greatest start not above `address`: upper_bound gives the first
  // start beyond it, and stepping back one gives the candidate. Example: with one region of 0x2000
  // bytes at 0x10000, a read of 0x300 at 0x11f00 has offset 0x1f00 and 0x100 bytes available, so
  // it copies 0x100 and returns kPartialCopy. An address before every region, or past the end of
  // its region, fails with nothing copied.
  RawRead ReadRaw(WinVMAddress address, size_t size, void* buffer, size_t* bytes_read) const override {
    // Counts every call, failed ones included.
    ++reads;
    *bytes_read = 0;
    auto it = regions_.upper_bound(address);
    if (it == regions_.begin()) return RawRead::kFailed;
    --it;
    const uint64_t offset = address - it->first;
    if (offset >= it->second.size()) return RawRead::kFailed;
    const size_t available = std::min<uint64_t>(size, it->second.size() - offset);
    std::memcpy(buffer, it->second.data() + offset, available);
    *bytes_read = available;
    return available == size ? RawRead::kComplete : RawRead::kPartialCopy;
  }

  // Mutable because ReadRaw is const; tests read it directly.
  mutable int reads = 0;

 private:
  std::map<WinVMAddress, std::vector<uint8_t>> regions_;
};

// A process image in fixture memory: PEB, parameters with a command line, loader data and a
// chain of loader entries, laid out for one bitness below 4 GiB.
template <class Traits>
class ProcessImage {
 public:
  // Every address lies below 4 GiB, so it fits the 32-bit Pointer type as well as the 64-bit one.
  static constexpr WinVMAddress kPeb = 0x7ffd0000;
  static constexpr WinVMAddress kParameters = 0x00300000;
  static constexpr WinVMAddress kCommandLine = 0x00301000;
  static constexpr WinVMAddress kLdr = 0x77f00000;
  static constexpr WinVMAddress kEntries = 0x00400000;
  static constexpr WinVMAddress kNames = 0x00500000;
  static constexpr WinVMAddress kEntryStride = 0x200;
  // The list head sits inside the loader data. The first entry's Blink and the last entry's Flink
  // point here, which closes the list into a circle.
  static constexpr WinVMAddress kHead = kLdr + offsetof(PebLdrData<Traits>, InLoadOrderModuleList);

  // Entries are 0x200 apart, so entry 3 lies at 0x00400600.
  static WinVMAddress EntryAddress(size_t index) { return kEntries + index * kEntryStride; }
  // Cases compare decoded names against this, so it must match what the constructor writes.
  static std::wstring NameOf(size_t index) { return L"C:\\fixture\\module" + std::to_wstring(index) + L".dll"; }

  // Writes the PEB, parameters, command line and names at once. The loader data and entries stay
  // in members until Commit, so a test can damage them first. Lengths are byte counts cast to
  // uint16_t, as UNICODE_STRING stores them.
  explicit ProcessImage(size_t module_count, const std::wstring& command_line = L"fixture.exe --flag")
      : entries_(module_count) {
    Peb<Traits> peb = {};
    peb.Ldr = static_cast<typename Traits::Pointer>(kLdr);
    peb.ProcessParameters = static_cast<typename Traits::Pointer>(kParameters);
    memory.PutStruct(kPeb, peb);

    RtlUserProcessParameters<Traits> parameters = {};
    parameters.CommandLine.Length = static_cast<uint16_t>(command_line.size() * sizeof(wchar_t));
    parameters.CommandLine.MaximumLength = parameters.CommandLine.Length;
    parameters.CommandLine.Buffer = static_cast<typename Traits::Pointer>(kCommandLine);
    memory.PutStruct(kParameters, parameters);
    memory.PutWide(kCommandLine, command_line);

    for (size_t i = 0; i < module_count; ++i) {
      LdrDataTableEntry<Traits>& entry = entries_[i];
      entry = {};
      // Forward links run 0, 1, ..., last, head, and back links run the other way. With three
      // modules, entry 2's Flink and entry 0's Blink are both kHead.
      entry.InLoadOrderLinks.Flink = Pointer(i + 1 < module_count ? EntryAddress(i + 1) : kHead);
      entry.InLoadOrderLinks.Blink = Pointer(i > 0 ? EntryAddress(i - 1) : kHead);
      // Base, size and timestamp all derive from the index. For index 2 that is base 0x10200000,
      // size 0x3000 and timestamp 0x60000002, the values the load-order case checks.
      entry.DllBase = Pointer(0x10000000 + i * 0x100000);
      entry.SizeOfImage = static_cast<uint32_t>(0x1000 * (i + 1));
      entry.TimeDateStamp = static_cast<uint32_t>(0x60000000 + i);
      const std::wstring name = NameOf(i);
      entry.FullDllName.Length = static_cast<uint16_t>(name.size() * sizeof(wchar_t));
      entry.FullDllName.MaximumLength = entry.FullDllName.Length;
      // Each name gets its own 0x100-byte slot.
      entry.FullDllName.Buffer = Pointer(kNames + i * 0x100);
      memory.PutWide(kNames + i * 0x100, name);
    }
    ldr_ = {};
    ldr_.Length = sizeof(ldr_);
    // With no modules, both head links point at the head itself, which is an empty circular list.
    ldr_.InLoadOrderModuleList.Flink = Pointer(module_count ? EntryAddress(0) : kHead);
    ldr_.InLoadOrderModuleList.Blink = Pointer(module_count ? EntryAddress(module_count - 1) : kHead);
  }

  static typename Traits::Pointer Pointer(WinVMAddress address) {
    return static_cast<typename Traits::Pointer>(address);
  }

  // Writes the loader data and every entry not left out; call after changing them.
  void Commit(const std::vector<size_t>& left_out = {}) {
    // Rewrites each region in place, so a later Commit replaces what an earlier one wrote. An
    // entry left out is never written, and any read of it fails.
    memory.PutStruct(kLdr, ldr_);
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (std::find(left_out.begin(), left_out.end(), i) == left_out.end()) {
        memory.PutStruct(EntryAddress(i), entries_[i]);
      }
    }
  }

  // Returns references to the unwritten copies; changes reach memory only at the next Commit.
  LdrDataTableEntry<Traits>& entry(size_t index) { return entries_[index]; }
  PebLdrData<Traits>& ldr() { return ldr_; }

  FixtureMemory memory;

 private:
  std::vector<LdrDataTableEntry<Traits>> entries_;
  PebLdrData<Traits> ldr_;
};

// When one read succeeds, ReadUpTo must return the whole size. Otherwise it must return only what
// lies up to the end of the first 0x1000-byte page. For example, 0x10000+0x3000 gives 0x1000, not
// the 0x2000 a partial copy would hold, and 0x10f00+0x2000 gives 0x100, not 0x1100. A start with
// nothing readable gives -1 and a logged failure.
TEST(ReadUpToTest, PartialCopyFallsBackToTheFirstPage) {
  FixtureMemory memory;
  std::vector<uint8_t> bytes(0x2000);
  // Each byte holds the low 8 bits of its offset, so a copy taken from the wrong offset fails the
  // memcmp.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  memory.Put(0x10000, bytes.data(), bytes.size());  // readable up to 0x12000
  // Larger than any requested size, so no case writes past it.
  uint8_t out[0x3000];
  struct Case {
    WinVMAddress address;
    size_t size;
    int64_t result;
  };
  const Case cases[] = {
      {0x10000, 0x2000, 0x2000},  // all readable: one read
      {0x11f00, 0x300, 0x100},    // runs off the end: up to the end of its first page
      {0x10f00, 0x2000, 0x100},   // the first page ends before the readable end
      {0x10000, 0x3000, 0x1000},
      {0x12000, 0x10, -1},        // nothing readable
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.address << "+" << c.size);
    LogCapture log;
    EXPECT_EQ(ReadUpTo(memory, c.address, c.size, out), c.result);
    // Only successful reads are checked byte for byte; a failure is checked through its log line.
    if (c.result > 0) {
      EXPECT_EQ(std::memcmp(out, bytes.data() + (c.address - 0x10000), c.result), 0);
    } else {
      EXPECT_TRUE(log.Contains(absl::StrFormat("ReadMemory at 0x%llx of %zu bytes failed", c.address, c.size)))
          << log.Text();
    }
  }
}

template <class Traits>
class ProcessDataTest : public testing::Test {};
using BothLayouts = testing::Types<Traits32, Traits64>;
// Each typed test runs once with the 32-bit structure layouts and once with the 64-bit ones.
TYPED_TEST_SUITE(ProcessDataTest, BothLayouts);

// Three well-formed entries must come back in list order, with every field intact.
TYPED_TEST(ProcessDataTest, ReadsCommandLineAndModulesInLoadOrder) {
  ProcessImage<TypeParam> image(3);
  image.Commit();
  ProcessData data;
  ASSERT_TRUE(ReadProcessData<TypeParam>(image.memory, image.kPeb, &data));
  EXPECT_EQ(data.command_line, L"fixture.exe --flag");
  ASSERT_EQ(data.modules.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(data.modules[i].name, image.NameOf(i));
    EXPECT_EQ(data.modules[i].dll_base, 0x10000000 + i * 0x100000);
    EXPECT_EQ(data.modules[i].size, 0x1000 * (i + 1));
    EXPECT_EQ(data.modules[i].timestamp, 0x60000000 + i);
  }
}

TYPED_TEST(ProcessDataTest, DamagedLoaderListsKeepWhatWasRead) {
  using Image = ProcessImage<TypeParam>;
  struct Case {
    const char* what;
    void (*damage)(Image* image, std::vector<size_t>* left_out);
    std::vector<std::wstring> names;
    const char* message;
  };
  const std::wstring n0 = Image::NameOf(0), n1 = Image::NameOf(1), n2 = Image::NameOf(2), n3 = Image::NameOf(3);
  const Case cases[] = {
      {"cycle that never reaches the last entry",
       [](Image* image, std::vector<size_t>*) {
         // Entry 3 links back to entry 1, and the head's Blink names no entry. The walk therefore
         // sees 0, 1, 2, 3 and then 1 again, and that repeat must end it with all four names kept.
         image->entry(3).InLoadOrderLinks.Flink = Image::Pointer(Image::EntryAddress(1));
         image->ldr().InLoadOrderModuleList.Blink = Image::Pointer(0x00600000);
       },
       {n0, n1, n2, n3}, "module list returns to the entry at 0x"},
      {"entry pointing at itself",
       [](Image* image, std::vector<size_t>*) {
         // The head's Blink still names entry 3, but entry 0's Flink is entry 0 itself. The second
         // visit to entry 0 ends the walk after one module.
         image->entry(0).InLoadOrderLinks.Flink = Image::Pointer(Image::EntryAddress(0));
       },
       {n0}, "module list returns to the entry"},
      {"entry that cannot be read",
       [](Image*, std::vector<size_t>* left_out) { left_out->push_back(2); },
       {n0, n1}, "ReadProcessMemory LDR_DATA_TABLE_ENTRY"},
      {"name that cannot be read",
       [](Image* image, std::vector<size_t>*) {
         // No region lies at 0x00700000, so only this name fails and the walk goes on to entries 2
         // and 3.
         image->entry(1).FullDllName.Buffer = Image::Pointer(0x00700000);
       },
       {n0, L"???", n2, n3}, "ReadProcessMemory UNICODE_STRING"},
      {"name longer than its buffer",
       [](Image* image, std::vector<size_t>*) { image->entry(2).FullDllName.Length = 0xFFFE; },
       {n0, n1, L"???", n3}, "ReadProcessMemory UNICODE_STRING"},
      {"last entry (the head's Blink) with a dangling link",
       [](Image* image, std::vector<size_t>*) {
         // 0x00900000 is unmapped, but entry 3 is the head's Blink. The walk must stop at entry 3
         // without following its Flink, and must log no error.
         image->entry(3).InLoadOrderLinks.Flink = Image::Pointer(0x00900000);
       },
       {n0, n1, n2, n3}, ""},
      {"list whose last entry is not at the head's Blink ends at the head",
       [](Image* image, std::vector<size_t>*) {
         // With the Blink matching no entry, the walk ends only when entry 3's Flink leads back to
         // kHead.
         image->ldr().InLoadOrderModuleList.Blink = Image::Pointer(0x00600000);
       },
       {n0, n1, n2, n3}, ""},
      {"empty list",
       [](Image* image, std::vector<size_t>*) {
         // A Flink pointing at the head means an empty list, even though the Blink still names
         // entry 3.
         image->ldr().InLoadOrderModuleList.Flink = Image::Pointer(Image::kHead);
       },
       {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh image for each case, because the damage is written into it.
    Image image(4);
    std::vector<size_t> left_out;
    c.damage(&image, &left_out);
    image.Commit(left_out);
    LogCapture log;
    ProcessData data;
    ASSERT_TRUE(ReadProcessData<TypeParam>(image.memory, image.kPeb, &data));
    std::vector<std::wstring> names;
    for (const LoaderModule& module : data.modules) names.push_back(module.name);
    EXPECT_EQ(names, c.names);
    EXPECT_TRUE(log.Contains(c.message)) << log.Text();
    // Cases with an empty message describe lists that end normally, so they must also log nothing
    // containing ERROR.
    if (*c.message == '\0') {
      EXPECT_FALSE(log.Contains("ERROR")) << log.Text();
    }
  }
}

TYPED_TEST(ProcessDataTest, EndlessChainStopsAtTheBound) {
  using Image = ProcessImage<TypeParam>;
  // No cycle: every link is new, so only the count can end it.
  Image image(kMaxLoaderModules + 8);
  image.Commit();
  // Moving the head's Blink off the last entry leaves nothing for the walk to stop on before
  // kMaxLoaderModules entries; the second Commit writes that change. The walk must stop at exactly
  // the bound and log why.
  image.ldr().InLoadOrderModuleList.Blink = Image::Pointer(0x00600000);
  image.Commit();
  LogCapture log;
  ProcessData data;
  ASSERT_TRUE(ReadProcessData<TypeParam>(image.memory, image.kPeb, &data));
  EXPECT_EQ(data.modules.size(), kMaxLoaderModules);
  EXPECT_TRUE(log.Contains("module list longer than")) << log.Text();
}

// Each case makes one structure on the path PEB, parameters, loader data unreadable; the first
// case does it by passing a PEB address, 0x7ffe0000, where nothing lies. Any one of them must fail
// the whole read and leave no modules, even though the loader entries were committed.
TYPED_TEST(ProcessDataTest, UnreadableProcessStructuresFail) {
  using Image = ProcessImage<TypeParam>;
  struct Case {
    const char* what;
    WinVMAddress peb;
    void (*damage)(Image* image);
    const char* message;
  };
  const Case cases[] = {
      {"PEB", 0x7ffe0000, [](Image*) {}, "ReadProcessMemory PEB"},
      {"parameters", Image::kPeb,
       [](Image* image) {
         // Rewrites the PEB with the parameters pointer at 0x00800000, where no region lies; the
         // loader pointer stays good.
         Peb<TypeParam> peb = {};
         peb.Ldr = Image::Pointer(Image::kLdr);
         peb.ProcessParameters = Image::Pointer(0x00800000);
         image->memory.PutStruct(Image::kPeb, peb);
       },
       "ReadProcessMemory RTL_USER_PROCESS_PARAMETERS"},
      {"loader data", Image::kPeb,
       [](Image* image) {
         Peb<TypeParam> peb = {};
         // Same again, but this time the loader data pointer is the one left unmapped.
         peb.Ldr = Image::Pointer(0x00800000);
         peb.ProcessParameters = Image::Pointer(Image::kParameters);
         image->memory.PutStruct(Image::kPeb, peb);
       },
       "ReadProcessMemory PEB_LDR_DATA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Image image(2);
    image.Commit();
    c.damage(&image);
    LogCapture log;
    ProcessData data;
    EXPECT_FALSE(ReadProcessData<TypeParam>(image.memory, c.peb, &data));
    EXPECT_TRUE(data.modules.empty());
    EXPECT_TRUE(log.Contains(c.message)) << log.Text();
  }
}

// Answers VirtualQueryEx from a list of regions; an address outside them gets `end_error`.
class ScriptedQuery final : public MemoryQuery {
 public:
  ScriptedQuery(std::vector<MemoryBasicInformation64> regions, uint32_t end_error)
      : regions_(std::move(regions)), end_error_(end_error) {}
  // Scans the regions in order and answers from the first one containing `address`. A RegionSize
  // of 0 matches every address at or above its base, which lets a case hand back a zero-size
  // region. A hit returns 0; a miss returns `end_error`.
  uint32_t Query(WinVMAddress address, MemoryBasicInformation64* info) const override {
    ++queries;
    for (const MemoryBasicInformation64& region : regions_) {
      if (address >= region.BaseAddress && (region.RegionSize == 0 || address - region.BaseAddress < region.RegionSize)) {
        *info = region;
        return 0;
      }
    }
    return end_error_;
  }
  // Counts calls, so a case can check where the walk stopped.
  mutable int queries = 0;

 private:
  std::vector<MemoryBasicInformation64> regions_;
  uint32_t end_error_;
};

// AllocationBase equals BaseAddress, so each region is its own allocation. State and protection
// default to kMemCommit and 0x04.
MemoryBasicInformation64 Region(uint64_t base, uint64_t size, uint32_t state = kMemCommit, uint32_t protect = 0x04) {
  MemoryBasicInformation64 info = {};
  info.BaseAddress = base;
  info.AllocationBase = base;
  info.RegionSize = size;
  info.State = state;
  info.Protect = protect;
  return info;
}

// The regions tile the space from 0 to 0x7FFFFFFF0000 with no gaps (0x100000000 + 0x7FFEFFFF0000),
// and the query there gets `end_error`. A 64-bit walk succeeds only when that error is
// kErrorInvalidParameter, and keeps four records either way. A 32-bit walk stops after the third
// region, which ends at 0x100000000.
TEST(MemoryMapTest, WalkEndsAtTheEndOfTheAddressSpace) {
  const std::vector<MemoryBasicInformation64> regions = {
      Region(0, 0x10000, 0x10000 /* free */, 0x01), Region(0x10000, 0x7FFF0000), Region(0x80000000, 0x80000000),
      Region(0x100000000, 0x7FFEFFFF0000)};
  struct Case {
    const char* what;
    bool is_64_bit;
    uint32_t end_error;
    bool ok;
    size_t records;
  };
  const Case cases[] = {
      {"64-bit target, end of space", true, kErrorInvalidParameter, true, 4},
      {"64-bit target, other error", true, ERROR_ACCESS_DENIED, false, 4},
      // Never asks past 4 GiB, so the error there does not matter.
      {"32-bit target stops at 4 GiB", false, ERROR_ACCESS_DENIED, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    ScriptedQuery query(regions, c.end_error);
    std::vector<MemoryBasicInformation64> map;
    EXPECT_EQ(ReadMemoryMap(query, c.is_64_bit, &map), c.ok);
    EXPECT_EQ(map.size(), c.records);
    if (!c.ok) {
      EXPECT_TRUE(log.Contains("VirtualQueryEx")) << log.Text();
    }
  }
}

// The second answer has size 0, so the next address would be the same one again. The walk must
// fail after exactly two queries instead of asking forever.
TEST(MemoryMapTest, ZeroRegionSizeFails) {
  LogCapture log;
  ScriptedQuery query({Region(0, 0x10000), Region(0x10000, 0)}, kErrorInvalidParameter);
  std::vector<MemoryBasicInformation64> map;
  EXPECT_FALSE(ReadMemoryMap(query, true, &map));
  EXPECT_EQ(query.queries, 2);
  EXPECT_TRUE(log.Contains("RegionSize == 0")) << log.Text();
}

// Runs join abutting accessible regions and are clipped to the request. For example,
// 0x12800+0x1000 keeps only 0x12800 to 0x13000, which is 0x800 bytes, and 0x16fff+0x10 keeps the
// single byte before the map ends at 0x17000. The no-access, guard and reserved regions, and
// addresses outside the map, give nothing. In these cases LoggingRangeIsFullyReadable is true
// exactly when the runs are the request itself; otherwise it logs which way the range fell short.
TEST(ReadableRangesTest, KeepsCommittedAccessibleRunsMerged) {
  const std::vector<MemoryBasicInformation64> map = {
      Region(0x10000, 0x1000),                       // read-write
      Region(0x11000, 0x2000, kMemCommit, 0x02),     // read-only, abuts: merges
      Region(0x13000, 0x1000, kMemCommit, 0x01),     // no access
      Region(0x14000, 0x1000, kMemCommit, 0x104),    // read-write guard
      Region(0x15000, 0x1000, 0x2000 /* reserve */, 0),
      Region(0x16000, 0x1000, kMemCommit, 0x20),     // execute-read
  };
  struct Case {
    AddressRange request;
    std::vector<AddressRange> runs;
    bool fully;
  };
  const Case cases[] = {
      {{0x10000, 0x3000}, {{0x10000, 0x3000}}, true},
      {{0x10800, 0x1000}, {{0x10800, 0x1000}}, true},
      {{0x10000, 0x7000}, {{0x10000, 0x3000}, {0x16000, 0x1000}}, false},
      {{0x12800, 0x1000}, {{0x12800, 0x800}}, false},
      {{0x13000, 0x1000}, {}, false},
      {{0x14000, 0x10}, {}, false},
      {{0x15000, 0x1000}, {}, false},
      {{0x0, 0x10000}, {}, false},
      {{0x16fff, 0x10}, {{0x16fff, 1}}, false},
      {{0xFFFFFFFFFFFFF000, 0x2000}, {}, false},  // wraps: clipped, not overflowed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.request.base << "+" << c.request.size);
    EXPECT_EQ(ReadableRangesOf(map, c.request), c.runs);
    LogCapture log;
    EXPECT_EQ(LoggingRangeIsFullyReadable(map, c.request), c.fully);
    if (!c.fully) {
      EXPECT_TRUE(log.Contains(c.runs.empty() ? "fully unreadable" : "partially unreadable")) << log.Text();
    }
  }
}

// Lays out a handle-information answer: a header, then the entries. The header's count is written
// as given, whatever the number of entries, so a case can claim more than the buffer holds.
std::vector<uint8_t> HandleBuffer(uint64_t claimed_count, const std::vector<SystemHandleTableEntryInfoEx>& entries) {
  SystemHandleInformationEx header = {claimed_count, 0};
  std::vector<uint8_t> buffer(sizeof(header) + entries.size() * sizeof(SystemHandleTableEntryInfoEx));
  std::memcpy(buffer.data(), &header, sizeof(header));
  if (!entries.empty()) std::memcpy(buffer.data() + sizeof(header), entries.data(), entries.size() * sizeof(entries[0]));
  return buffer;
}

// HandleAttributes is fixed at 2, and the test checks that value comes back.
SystemHandleTableEntryInfoEx HandleEntry(uint64_t pid, uint64_t value, uint32_t access = 0x1F0003) {
  SystemHandleTableEntryInfoEx entry = {};
  entry.UniqueProcessId = pid;
  entry.HandleValue = value;
  entry.GrantedAccess = access;
  entry.HandleAttributes = 2;
  return entry;
}

// Only pid 7's entries whose values fit in 32 bits come back, in buffer order: 0x4 and 0xc.
TEST(HandleInformationTest, TakesTheTargetsEntriesWithinTheBuffer) {
  const std::vector<SystemHandleTableEntryInfoEx> entries = {HandleEntry(7, 0x4), HandleEntry(8, 0x8),
                                                             HandleEntry(7, 0x100000000), HandleEntry(7, 0xc)};
  {
    const std::vector<HandleTableEntry> handles = HandlesOfProcess(HandleBuffer(4, entries), 7);
    ASSERT_EQ(handles.size(), 2u);  // the value above 32 bits is left out
    EXPECT_EQ(handles[0].handle, 0x4u);
    EXPECT_EQ(handles[0].granted_access, 0x1F0003u);
    EXPECT_EQ(handles[0].attributes, 2u);
    EXPECT_EQ(handles[1].handle, 0xcu);
  }
  {
    // A count of 2^60 times the entry size would overflow 64 bits. The decoder must go by the
    // buffer's length instead, read the four entries present, and log that the count runs off.
    LogCapture log;
    // A count far beyond the buffer reads only the entries that are there.
    const std::vector<HandleTableEntry> handles = HandlesOfProcess(HandleBuffer(1ull << 60, entries), 7);
    EXPECT_EQ(handles.size(), 2u);
    EXPECT_TRUE(log.Contains("runs off the buffer")) << log.Text();
  }
  // Eight bytes, shorter than the header, must give no handles.
  const std::vector<uint8_t> too_short(8, 0xff);
  EXPECT_TRUE(HandlesOfProcess(too_short, 7).empty());
}

// The answer is taken to sit at `address` in the target, so TypeName.Buffer must point into the
// answer's own bytes. Pointing just past the fixed part with Length 10, the UTF-16 byte length of
// Event, yields Event. Three pointers must each give an empty string: one starting 2 bytes before
// the answer, one with only 4 bytes left for 10, and one whose end wraps past 2^64.
TEST(HandleInformationTest, TypeNameMustLieInsideTheAnswer) {
  std::vector<uint8_t> answer(sizeof(PublicObjectTypeInformation) + 64);
  const uint64_t address = 0x50000;
  const std::wstring name = L"Event";
  std::memcpy(answer.data() + sizeof(PublicObjectTypeInformation), name.data(), name.size() * sizeof(wchar_t));
  // Rewrites the header in place; each call replaces the one before.
  auto with = [&](uint64_t buffer_pointer, uint16_t length) {
    PublicObjectTypeInformation information = {};
    information.TypeName.Length = length;
    information.TypeName.Buffer = buffer_pointer;
    std::memcpy(answer.data(), &information, sizeof(information));
    return ObjectTypeName(answer, address);
  };
  EXPECT_EQ(with(address + sizeof(PublicObjectTypeInformation), 10), L"Event");
  LogCapture log;
  EXPECT_EQ(with(address - 2, 10), L"");
  EXPECT_EQ(with(address + answer.size() - 4, 10), L"");
  EXPECT_EQ(with(0xFFFFFFFFFFFFFFF0, 10), L"");
}

// A SystemProcessInformation answer: each process entry followed by its thread entries.
std::vector<uint8_t> ProcessBuffer(const std::vector<std::pair<uint64_t, std::vector<uint64_t>>>& processes) {
  std::vector<uint8_t> buffer;
  for (size_t p = 0; p < processes.size(); ++p) {
    // The entry's start, so NextEntryOffset can be measured from it.
    const size_t start = buffer.size();
    SystemProcessInformation process = {};
    process.UniqueProcessId = processes[p].first;
    process.NumberOfThreads = static_cast<uint32_t>(processes[p].second.size());
    // Grows the buffer for the process record and its threads before the threads are copied in.
    buffer.resize(start + sizeof(process) + process.NumberOfThreads * sizeof(SystemThreadInformation));
    for (size_t t = 0; t < process.NumberOfThreads; ++t) {
      SystemThreadInformation thread = {};
      thread.ClientId_.UniqueProcess = processes[p].first;
      thread.ClientId_.UniqueThread = processes[p].second[t];
      // Priorities run -1, 0, 1, ... by thread index.
      thread.Priority = static_cast<int32_t>(t) - 1;
      std::memcpy(buffer.data() + start + sizeof(process) + t * sizeof(thread), &thread, sizeof(thread));
    }
    // NextEntryOffset is the distance from this entry to the next one, and stays 0 for the last.
    // The process record is copied in only now, because that distance is known only after the
    // resize.
    if (p + 1 < processes.size()) process.NextEntryOffset = static_cast<uint32_t>(buffer.size() - start);
    std::memcpy(buffer.data() + start, &process, sizeof(process));
  }
  return buffer;
}

// Overwrites four bytes at `offset`; the buffer must have room for them.
void SetField(std::vector<uint8_t>* buffer, size_t offset, uint32_t value) {
  std::memcpy(buffer->data() + offset, &value, sizeof(value));
}

// Three processes: 4 with threads 8 and 12, 40 with 44, 48 and 52, and 60 with none. A found
// process with no threads still succeeds and leaves `threads` empty, even though it held three
// entries before; an absent pid fails.
TEST(ProcessInformationTest, FindsTheTargetsThreads) {
  const std::vector<uint8_t> buffer = ProcessBuffer({{4, {8, 12}}, {40, {44, 48, 52}}, {60, {}}});
  std::vector<ThreadEntry> threads;
  ASSERT_TRUE(ThreadsOfProcess(buffer, 40, &threads));
  ASSERT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads[0].thread_id, 44u);
  EXPECT_EQ(threads[2].thread_id, 52u);
  EXPECT_EQ(threads[0].priority, -1);
  EXPECT_EQ(threads[2].priority, 1);
  ASSERT_TRUE(ThreadsOfProcess(buffer, 60, &threads));
  EXPECT_TRUE(threads.empty());
  LogCapture log;
  EXPECT_FALSE(ThreadsOfProcess(buffer, 99, &threads));
  EXPECT_TRUE(log.Contains("process 99 not found")) << log.Text();
}

// Each case damages the first record, pid 4, of a buffer holding 4 with threads 8 and 12, then 40
// with thread 44. A thread count of 0xFFFFFFFF is cut to the whole thread records that fit before
// the buffer ends, which reads pid 40's record and thread as more threads of pid 4.
TEST(ProcessInformationTest, HostileBuffersEndTheWalk) {
  struct Case {
    const char* what;
    void (*damage)(std::vector<uint8_t>* buffer);
    uint64_t pid;
    bool found;
    size_t threads;
    const char* message;
  };
  const Case cases[] = {
      {"NextEntryOffset pointing outside",
       [](std::vector<uint8_t>* b) { SetField(b, offsetof(SystemProcessInformation, NextEntryOffset), 0x7FFFFFF0); },
       40, false, 0, "points outside the buffer"},
      {"NextEntryOffset leaving no room for an entry",
       [](std::vector<uint8_t>* b) {
         // The next entry would start 16 bytes before the end, too little for a process record, so
         // the walk stops before reaching pid 40.
         SetField(b, offsetof(SystemProcessInformation, NextEntryOffset), static_cast<uint32_t>(b->size() - 16));
       },
       40, false, 0, "runs off the buffer"},
      {"thread count running off the buffer",
       [](std::vector<uint8_t>* b) { SetField(b, offsetof(SystemProcessInformation, NumberOfThreads), 0xFFFFFFFF); },
       4, true, 2 + 1 + 3,  // its own two, then the next entry's bytes read as threads
       "thread count 4294967295 runs off the buffer"},
      {"buffer shorter than one entry", [](std::vector<uint8_t>* b) { b->resize(100); }, 4, false, 0,
       "runs off the buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Rebuilt for each case, because the damage writes into it.
    std::vector<uint8_t> buffer = ProcessBuffer({{4, {8, 12}}, {40, {44}}});
    c.damage(&buffer);
    LogCapture log;
    std::vector<ThreadEntry> threads;
    EXPECT_EQ(ThreadsOfProcess(buffer, c.pid, &threads), c.found);
    EXPECT_EQ(threads.size(), c.threads);
    EXPECT_TRUE(log.Contains(c.message)) << log.Text();
  }
}

// The native read takes the stack from the 64-bit TIB at the TEB address. The WOW64 read follows
// ExceptionList to the 32-bit TIB and reports that TEB instead. In both, the stack runs from
// StackLimit up to StackBase: 0x200000 - 0x1F0000 = 0x10000, and 0x190000 - 0x18C000 = 0x4000.
TEST(ThreadMemoryTest, StackRangeFromEitherTib) {
  FixtureMemory memory;
  NtTib<Traits64> tib64 = {};
  tib64.StackBase = 0x200000;
  tib64.StackLimit = 0x1F0000;
  tib64.ExceptionList = 0x7EFD0000;  // where WOW64 keeps the 32-bit TEB
  memory.PutStruct(0x7FF000, tib64);
  NtTib<Traits32> tib32 = {};
  tib32.StackBase = 0x00190000;
  tib32.StackLimit = 0x0018C000;
  memory.PutStruct(0x7EFD0000, tib32);

  ThreadMemory native = ReadThreadMemory(memory, 0x7FF000, false);
  EXPECT_EQ(native.teb_address, 0x7FF000u);
  EXPECT_EQ(native.teb_size, 6024u);
  EXPECT_EQ(native.stack_region_address, 0x1F0000u);
  EXPECT_EQ(native.stack_region_size, 0x10000u);

  ThreadMemory wow64 = ReadThreadMemory(memory, 0x7FF000, true);
  EXPECT_EQ(wow64.teb_address, 0x7EFD0000u);
  EXPECT_EQ(wow64.teb_size, 3992u);
  EXPECT_EQ(wow64.stack_region_address, 0x18C000u);
  EXPECT_EQ(wow64.stack_region_size, 0x4000u);

  LogCapture log;
  // Nothing lies at 0x900000. The TEB address is still reported, with an empty stack and a logged
  // failure.
  ThreadMemory unreadable = ReadThreadMemory(memory, 0x900000, false);
  EXPECT_EQ(unreadable.teb_address, 0x900000u);
  EXPECT_EQ(unreadable.stack_region_address, 0u);
  EXPECT_EQ(unreadable.stack_region_size, 0u);
  EXPECT_TRUE(log.Contains("ReadProcessMemory NT_TIB")) << log.Text();
}

// With the base below the limit, the range starts at the limit with size 0, rather than 0x1F0000 -
// 0x200000 wrapping around.
TEST(ThreadMemoryTest, StackBaseBelowLimitGivesAnEmptyRange) {
  FixtureMemory memory;
  NtTib<Traits64> tib = {};
  tib.StackBase = 0x1F0000;
  tib.StackLimit = 0x200000;
  memory.PutStruct(0x7FF000, tib);
  LogCapture log;
  const ThreadMemory thread = ReadThreadMemory(memory, 0x7FF000, false);
  EXPECT_EQ(thread.stack_region_address, 0x200000u);
  EXPECT_EQ(thread.stack_region_size, 0u);
  EXPECT_TRUE(log.Contains("invalid stack range: 0x1f0000 - 0x200000")) << log.Text();
}

// The system's table of unloaded modules, as element images of a given size.
std::vector<uint8_t> UnloadTable(size_t element_size, const std::vector<RtlUnloadEventTrace64>& entries) {
  // Filler 0xEE marks the bytes past each entry when elements are larger than
  // RtlUnloadEventTrace64; smaller elements cut off each entry's tail.
  std::vector<uint8_t> table(element_size * entries.size(), 0xEE);
  for (size_t i = 0; i < entries.size(); ++i) {
    std::memcpy(table.data() + i * element_size, &entries[i], std::min(element_size, sizeof(entries[i])));
  }
  return table;
}

RtlUnloadEventTrace64 UnloadEntry(uint64_t base, const std::u16string& name) {
  RtlUnloadEventTrace64 entry = {};
  entry.BaseAddress = base;
  entry.SizeOfImage = 0x5000;
  entry.CheckSum = 0xC5;
  entry.TimeDateStamp = 0x65000000;
  // At most 32 characters are copied, the length these cases treat as a full name.
  std::copy(name.begin(), name.begin() + std::min<size_t>(name.size(), 32), entry.ImageName);
  return entry;
}

// The middle entry has base 0 and an empty name and is dropped, so two entries come back in table
// order for every element size. A name filling all 32 characters, with no terminator, comes back
// whole.
TEST(UnloadEventTraceTest, NamedEntriesInTableOrder) {
  const std::u16string long_name(32, u'x');  // fills the array without a terminator
  const std::vector<RtlUnloadEventTrace64> entries = {UnloadEntry(0x10000, u"first.dll"), UnloadEntry(0, u""),
                                                      UnloadEntry(0x30000, long_name)};
  // Each element size must decode the same two entries, with entry i read at i * element_size.
  for (const size_t element_size : {size_t{104}, size_t{96}, size_t{160}}) {
    const std::vector<uint8_t> table = UnloadTable(element_size, entries);
    const std::vector<UnloadedModuleEntry> decoded = DecodeUnloadEventTrace(table, element_size);
    ASSERT_EQ(decoded.size(), 2u) << element_size;
    EXPECT_EQ(decoded[0].base, 0x10000u);
    EXPECT_EQ(decoded[0].size, 0x5000u);
    EXPECT_EQ(decoded[0].checksum, 0xC5u);
    EXPECT_EQ(decoded[0].timestamp, 0x65000000u);
    EXPECT_EQ(decoded[0].name, u"first.dll");
    EXPECT_EQ(decoded[1].name, long_name);
    // A table cut inside its last element drops that element only.
    EXPECT_EQ(DecodeUnloadEventTrace(std::span(table).first(table.size() - 1), element_size).size(), 1u);
  }
  // Elements too small to hold the name are not read at all.
  const std::vector<uint8_t> table = UnloadTable(104, entries);
  EXPECT_TRUE(DecodeUnloadEventTrace(table, 0).empty());
  EXPECT_TRUE(DecodeUnloadEventTrace(table, 91).empty());
}

}  // namespace
}  // namespace skorrel::internal
