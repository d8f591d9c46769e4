#ifndef SKORREL_MINIDUMP_MINIDUMP_STRING_WRITER_H_
#define SKORREL_MINIDUMP_MINIDUMP_STRING_WRITER_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "skorrel/minidump/minidump_rva_list_writer.h"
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

// A list of UTF-8 strings: a count and one RVA per string.
class MinidumpUTF8StringListWriter final : public internal::MinidumpRVAListWriter {
 public:
  void InitializeFromVector(const std::vector<std::string>& strings);
  void AddString(std::unique_ptr<MinidumpUTF8StringWriter> string) { AddChild(std::move(string)); }
};

}  // namespace skorrel

#endif  // SKORREL_MINIDUMP_MINIDUMP_STRING_WRITER_H_
