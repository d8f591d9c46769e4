#ifndef SKORREL_UTIL_NET_HTTP_BODY_H_
#define SKORREL_UTIL_NET_HTTP_BODY_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "skorrel/util/file_interface.h"

namespace skorrel {

// The body of a request, pulled piece by piece as the transport writes it, so that a report is
// never held whole in memory.
class BodyStream {
 public:
  virtual ~BodyStream() = default;

  // Fills at most `max_size` bytes of `buffer`: the count, 0 at the end, or -1 on error.
  virtual int64_t Read(uint8_t* buffer, size_t max_size) = 0;
};

class StringBodyPart final : public BodyStream {
 public:
  explicit StringBodyPart(std::string string) : string_(std::move(string)) {}
  int64_t Read(uint8_t* buffer, size_t max_size) override;

 private:
  std::string string_;
  size_t position_ = 0;
};

// Reads a file that stays open for as long as the stream lives; nothing is read before the
// first pull.
class FileBodyPart final : public BodyStream {
 public:
  // `reader` is not owned.
  explicit FileBodyPart(FileReaderInterface* reader) : reader_(reader) {}
  int64_t Read(uint8_t* buffer, size_t max_size) override;

 private:
  FileReaderInterface* reader_;
  bool reached_end_ = false;
};

// The parts one after another.
class CompositeBody final : public BodyStream {
 public:
  explicit CompositeBody(std::vector<std::unique_ptr<BodyStream>> parts)
      : parts_(std::move(parts)) {}
  int64_t Read(uint8_t* buffer, size_t max_size) override;

 private:
  std::vector<std::unique_ptr<BodyStream>> parts_;
  size_t current_part_ = 0;
};

}  // namespace skorrel

#endif  // SKORREL_UTIL_NET_HTTP_BODY_H_
