#ifndef SKORREL_SNAPSHOT_MINIDUMP_MINIDUMP_FILE_READER_H_
#define SKORREL_SNAPSHOT_MINIDUMP_MINIDUMP_FILE_READER_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "skorrel/minidump/minidump_format.h"
#include "skorrel/util/file_interface.h"

namespace skorrel::internal {

// Reads a minidump that anyone may have written. Every read names its offset and size and is
// checked against the file's end before anything is allocated, and all reads together may not
// exceed a few times the file's size: a file whose records all point at one large string costs
// no more than a plain large file.
class MinidumpFileReader {
 public:
  // False when the file's size cannot be learned.
  bool Initialize(FileReaderInterface* file);

  uint64_t size() const { return size_; }
  // False (logged once per reader) past the file's end, over the budget, or on a read error.
  bool ReadAt(uint64_t offset, void* buffer, size_t size);
  template <typename T>
  bool ReadAt(uint64_t offset, T* value) {
    return ReadAt(offset, value, sizeof(*value));
  }
  // `size` bytes at `offset` into `bytes`.
  bool ReadBytes(uint64_t offset, uint64_t size, std::vector<uint8_t>* bytes);
  // The UTF-8 string of this system at `rva`.
  bool ReadUTF8String(RVA64 rva, std::string* string);
  // The UTF-16 string of the format at `rva`, converted to UTF-8.
  bool ReadUTF16String(RVA64 rva, std::string* string);

 private:
  bool Admit(uint64_t offset, uint64_t size);
  bool Fail(const char* problem, uint64_t offset, uint64_t size);

  FileReaderInterface* file_ = nullptr;
  uint64_t size_ = 0;
  uint64_t budget_ = 0;
  bool reported_ = false;
};

// The location is well inside the file: its bytes can be read.
bool LocationInFile(const MinidumpFileReader& reader, const MinidumpLocationDescriptor& location);

// Reads the count at the head of a list at `location` and checks that DataSize holds exactly
// that many elements of `element_size` ("`mismatch`" is logged otherwise).
bool ReadListCount(MinidumpFileReader* reader, const MinidumpLocationDescriptor& location, uint32_t element_size,
                   const char* mismatch, uint32_t* count);

// The elements of such a list, read as one block.
template <typename T>
bool ReadListElements(MinidumpFileReader* reader, const MinidumpLocationDescriptor& location, const char* mismatch,
                      std::vector<T>* elements) {
  uint32_t count;
  if (!ReadListCount(reader, location, sizeof(T), mismatch, &count)) return false;
  std::vector<uint8_t> bytes;
  if (!reader->ReadBytes(uint64_t{location.Rva} + sizeof(uint32_t), uint64_t{sizeof(T)} * count, &bytes)) {
    return false;
  }
  elements->resize(count);
  if (count) std::memcpy(elements->data(), bytes.data(), bytes.size());
  return true;
}

}  // namespace skorrel::internal

#endif  // SKORREL_SNAPSHOT_MINIDUMP_MINIDUMP_FILE_READER_H_
