// A module image in a crashed (maybe hostile) process, read the way a crash capture reads it:
// headers, CodeView record, version resource, the module information section and record, its
// annotations, extra memory ranges and user streams. The image and everything it points to are
// the fuzzer's (see fixture_memory.h; flags bit 0 makes a 32-bit target). Each result stays
// within the bounds the readers promise.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/logging.h"
#include "fuzz/fixture_memory.h"
#include "skorrel/snapshot/pe_image_annotations_reader.h"
#include "skorrel/snapshot/pe_image_reader.h"
#include "skorrel/snapshot/process_memory_range.h"
#include "skorrel/snapshot/skorrel_info_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool is_64_bit = !(data[0] & 1);
  const uint64_t base = is_64_bit ? 0x140000000 : 0x400000;
  constexpr uint64_t kModuleSize = 0x400000;
  const fuzz::FixtureMemory memory(data + 1, size - 1, base);
  skorrel::ProcessMemoryRange range;
  range.Initialize(&memory, is_64_bit);

  skorrel::PEImageReader reader;
  const skorrel::ResourceLocales locales = {0x0409, 0x0407, 0x040C};
  if (!reader.Initialize(range, base, kModuleSize, "fuzz.dll", locales)) return 0;

  skorrel::UUID uuid;
  uint32_t age = 0;
  std::string pdb_name;
  if (reader.DebugDirectoryInformation(&uuid, &age, &pdb_name)) {
    CHECK_LE(pdb_name.size(), skorrel::kCodeViewRecordMaxSize);
  }
  skorrel::internal::VSFixedFileInfo version;
  if (reader.VSFixedFileInfo(&version)) CHECK_EQ(version.dwFileFlags & ~version.dwFileFlagsMask, 0u);

  skorrel::WinVMAddress info_address = 0;
  skorrel::WinVMSize info_size = 0;
  if (!reader.GetSkorrelInfoSection(&info_address, &info_size)) return 0;

  skorrel::ProcessMemoryRange info_range;
  info_range.Initialize(range);
  const skorrel::WinVMSize known_size = is_64_bit ? sizeof(skorrel::internal::SkorrelInfo<skorrel::internal::Traits64>)
                                                  : sizeof(skorrel::internal::SkorrelInfo<skorrel::internal::Traits32>);
  if (!info_range.RestrictRange(info_address, std::min(info_size, known_size))) return 0;
  skorrel::SkorrelInfoReader info;
  if (!info.Initialize(info_range, info_address)) return 0;

  const skorrel::PEImageAnnotationsReader annotations(&range, &reader, "fuzz.dll");
  const std::map<std::string, std::string> simple = annotations.SimpleMap();
  for (const auto& [key, value] : simple) CHECK(!key.empty());
  const std::vector<skorrel::AnnotationSnapshot> list = annotations.AnnotationsList();
  CHECK_LE(list.size(), 400u);
  for (const skorrel::AnnotationSnapshot& annotation : list) {
    CHECK_LE(annotation.name.size(), 256u);
    CHECK_LE(annotation.value.size(), 20u * 1024);
  }

  std::vector<skorrel::AddressRange> ranges;
  skorrel::internal::ReadExtraMemoryRanges(range, info.ExtraMemoryRanges(), "fuzz.dll", &ranges);
  for (size_t i = 0; i < ranges.size(); ++i) {
    CHECK(!(ranges[i].base == 0 && ranges[i].size == 0));
    if (i > 0) {
      CHECK(ranges[i - 1].base < ranges[i].base ||
            (ranges[i - 1].base == ranges[i].base && ranges[i - 1].size < ranges[i].size));
    }
  }
  const auto streams = skorrel::internal::ReadUserDataStreams(range, info.UserDataMinidumpStreamHead(), "fuzz.dll");
  CHECK_LE(streams.size(), skorrel::internal::kMaxUserDataStreams);
  return 0;
}
