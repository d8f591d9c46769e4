#ifndef SKORREL_UTIL_STRING_FILE_H_
#define SKORREL_UTIL_STRING_FILE_H_

#include <string>
#include <utility>

#include "skorrel/util/file_interface.h"

namespace skorrel {

// A file in memory: writes past the end grow it, a seek past the end leaves a gap of zeros once
// something is written there; reads past the end find nothing.
class StringFile final : public FileWriterInterface, public FileReaderInterface {
 public:
  StringFile() = default;
  explicit StringFile(std::string contents) : string_(std::move(contents)) {}

  bool Write(const void* data, size_t size) override;
  int64_t Read(void* buffer, size_t size) override;
  int64_t Seek(int64_t offset, FileSeekWhence whence) override;

  const std::string& string() const { return string_; }

 private:
  std::string string_;
  size_t position_ = 0;
};

}  // namespace skorrel

#endif  // SKORREL_UTIL_STRING_FILE_H_
