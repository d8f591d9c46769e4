/*
 * Test helper that reads a written minidump from its raw bytes. Header and the directory entries
 * locate a stream by type, and the string and dictionary readers follow RVAs into the file.
 * Fixed-size reads go through At, so a read past the end fails the test and yields zeros.
 */
#ifndef SKORREL_MINIDUMP_TEST_MINIDUMP_FILE_FOR_TESTING_H_
#define SKORREL_MINIDUMP_TEST_MINIDUMP_FILE_FOR_TESTING_H_

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "skorrel/minidump/minidump_format.h"

namespace skorrel::test {

// The file's bytes with typed, bounds-checked access.
class Dump {
 public:
  explicit Dump(std::string bytes) : bytes_(std::move(bytes)) {}

  template <class T>
  T At(uint64_t offset) const {
    T value;
    EXPECT_LE(offset + sizeof(T), bytes_.size()) << "read past the end at " << offset;
    // Zeroing first gives a defined result when the bounds EXPECT fails and the test goes on.
    std::memset(static_cast<void*>(&value), 0, sizeof(value));
    if (offset + sizeof(T) <= bytes_.size()) std::memcpy(&value, bytes_.data() + offset, sizeof(T));
    return value;
  }
  std::string Bytes(uint64_t offset, size_t size) const { return bytes_.substr(offset, size); }
  std::u16string String16(RVA rva) const {
    // A string is a 4-byte length in bytes followed by UTF-16 units, so a length of 10 gives 5
    // units.
    const uint32_t length = At<uint32_t>(rva);
    std::u16string text(length / 2, u'\0');
    std::memcpy(text.data(), bytes_.data() + rva + 4, length);
    return text;
  }
  std::string String8(RVA rva) const { return bytes_.substr(rva + 4, At<uint32_t>(rva)); }
  // A dictionary of this system's UTF-8 strings.
  std::map<std::string, std::string> Dictionary(const MinidumpLocationDescriptor& location) const {
    std::map<std::string, std::string> entries;
    if (location.DataSize == 0) return entries;
    const uint32_t count = At<uint32_t>(location.Rva);
    for (uint32_t i = 0; i < count; ++i) {
      // Each entry is two 4-byte RVAs, key then value, so entry i is at Rva + 4 + 8 * i. A
      // repeated key keeps its last value.
      const auto entry = At<MinidumpSimpleStringDictionaryEntry>(location.Rva + 4 + 8 * i);
      entries[String8(entry.key)] = String8(entry.value);
    }
    return entries;
  }
  MinidumpHeader Header() const { return At<MinidumpHeader>(0); }
  // The directory entries' types in file order.
  std::vector<uint32_t> StreamTypes() const {
    std::vector<uint32_t> types;
    for (uint32_t i = 0; i < Header().NumberOfStreams; ++i) types.push_back(Entry(i).StreamType);
    return types;
  }
  // The directory is read right after the 32-byte header at 12 bytes per entry, so entry 2 is at
  // offset 56.
  MinidumpDirectory Entry(uint32_t i) const { return At<MinidumpDirectory>(32 + 12 * i); }
  // The location of the stream of `type`; DataSize 0 when there is none.
  MinidumpLocationDescriptor Stream(uint32_t type) const {
    for (uint32_t i = 0; i < Header().NumberOfStreams; ++i) {
      // The first entry of that type wins.
      if (Entry(i).StreamType == type) return Entry(i).Location;
    }
    return {0, 0};
  }
  size_t size() const { return bytes_.size(); }

 private:
  std::string bytes_;
};

}  // namespace skorrel::test

#endif  // SKORREL_MINIDUMP_TEST_MINIDUMP_FILE_FOR_TESTING_H_
