/*
 * Reads a minidump's list of key/value string references into a map, resolving both sides as UTF-8
 * strings through the file reader.
 */
#include "skorrel/snapshot/minidump/minidump_simple_string_dictionary_reader.h"

#include "base/logging.h"

namespace skorrel::internal {

bool ReadMinidumpSimpleStringDictionary(MinidumpFileReader* reader, const MinidumpLocationDescriptor& location,
                                        std::map<std::string, std::string>* dictionary) {
  if (location.Rva == 0) return true;
  std::vector<MinidumpSimpleStringDictionaryEntry> entries;
  if (!ReadListElements(reader, location, "simple_string_dictionary size mismatch", &entries)) return false;
  for (const auto& entry : entries) {
    std::string key, value;
    if (!reader->ReadUTF8String(entry.key, &key) || !reader->ReadUTF8String(entry.value, &value)) return false;
    // emplace leaves an existing key untouched and reports it. The entries added before the
    // duplicate stay in the map.
    if (!dictionary->emplace(key, std::move(value)).second) {
      LOG(ERROR) << "duplicate key " << key;
      return false;
    }
  }
  return true;
}

}  // namespace skorrel::internal
