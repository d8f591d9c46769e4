#ifndef SKORREL_MINIDUMP_MINIDUMP_STRING_WRITER_H_
#define SKORREL_MINIDUMP_MINIDUMP_STRING_WRITER_H_

#include <string>
#include <string_view>

#include "skorrel/minidump/minidump_writable.h"

namespace skorrel {

// A MINIDUMP_STRING: UTF-16 with a byte length and a terminator. Set from UTF-8; what does not
// convert is replaced (and logged at verbose level).
class MinidumpUTF16StringWriter final : public MinidumpWritable {
 public:
  MinidumpUTF16StringWriter() = default;
  explicit MinidumpUTF16StringWriter(std::string_view utf8) { SetUTF8(utf8); }
  void SetUTF8(std::string_view utf8);
  const std::u16string& string() const { return string_; }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override;
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  std::u16string string_;
};

// This system's UTF-8 string: a byte length, the bytes and a NUL.
class MinidumpUTF8StringWriter final : public MinidumpWritable {
 public:
  MinidumpUTF8StringWriter() = default;
  explicit MinidumpUTF8StringWriter(std::string_view utf8) : string_(utf8) {}
  void SetUTF8(std::string_view utf8) { string_ = utf8; }
  const std::string& string() const { return string_; }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override;
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  std::string string_;
};

}  // namespace skorrel

#endif  // SKORREL_MINIDUMP_MINIDUMP_STRING_WRITER_H_
