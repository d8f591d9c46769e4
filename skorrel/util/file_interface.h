#ifndef SKORREL_UTIL_FILE_INTERFACE_H_
#define SKORREL_UTIL_FILE_INTERFACE_H_

#include <cstddef>
#include <cstdint>

// Position-based reading and writing, implemented by files of the database and by memory. Code
// that decodes or produces file formats uses only these, so it runs the same over a test's bytes.
namespace skorrel {

enum class FileSeekWhence { kBegin, kCurrent, kEnd };

// Where a minidump is written: a file of the database, or memory in tests.
class FileWriterInterface {
 public:
  // All `size` bytes or failure.
  virtual bool Write(const void* data, size_t size) = 0;
  // The new position, or -1.
  virtual int64_t Seek(int64_t offset, FileSeekWhence whence) = 0;

 protected:
  ~FileWriterInterface() = default;
};

class FileReaderInterface {
 public:
  // Bytes read (0 at the end), or -1.
  virtual int64_t Read(void* buffer, size_t size) = 0;
  // The new position, or -1.
  virtual int64_t Seek(int64_t offset, FileSeekWhence whence) = 0;

  // All `size` bytes or failure; a short file is a failure, not a partial read.
  bool ReadExactly(void* buffer, size_t size);

 protected:
  ~FileReaderInterface() = default;
};

}  // namespace skorrel

#endif  // SKORREL_UTIL_FILE_INTERFACE_H_
