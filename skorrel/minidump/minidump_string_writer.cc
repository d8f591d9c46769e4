/*
 * Writes the two string forms and the UTF-8 string list. Each string is a 32-bit byte count, then
 * the bytes, then a terminator that the count leaves out. Freeze refuses strings whose byte count
 * does not fit 32 bits, and SizeOfObject and WriteObject agree on header, bytes and terminator.
 */
#include "skorrel/minidump/minidump_string_writer.h"

#include <limits>

#include "base/logging.h"
#include "skorrel/minidump/minidump_writer_util.h"

namespace skorrel {

namespace {

// Both string forms store their byte count in 32 bits.
bool CheckStringBytes(size_t bytes) {
  if (bytes > std::numeric_limits<uint32_t>::max()) {
    LOG(ERROR) << "string_bytes " << bytes << " out of range";
    return false;
  }
  return true;
}

}  // namespace

void MinidumpUTF16StringWriter::SetUTF8(std::string_view utf8) {
  CHECK_EQ(state(), kStateMutable);
  // Requires mutable state; the conversion and its logging are done by UTF8ToUTF16Logged.
  string_ = internal::UTF8ToUTF16Logged(utf8);
}

bool MinidumpUTF16StringWriter::Freeze() {
  // The limit is on bytes, so the code unit count is doubled before the check.
  return MinidumpWritable::Freeze() && CheckStringBytes(string_.size() * sizeof(char16_t));
}

size_t MinidumpUTF16StringWriter::SizeOfObject() {
  // Terminator included: a 3-unit string takes the header plus 8 bytes, while the header records
  // 6.
  return sizeof(MinidumpString) + (string_.size() + 1) * sizeof(char16_t);
}

bool MinidumpUTF16StringWriter::WriteObject(FileWriterInterface* file_writer) {
  const MinidumpString header{static_cast<uint32_t>(string_.size() * sizeof(char16_t))};
  return file_writer->Write(&header, sizeof(header)) &&
         file_writer->Write(string_.c_str(), (string_.size() + 1) * sizeof(char16_t));
}

bool MinidumpUTF8StringWriter::Freeze() { return MinidumpWritable::Freeze() && CheckStringBytes(string_.size()); }

size_t MinidumpUTF8StringWriter::SizeOfObject() { return sizeof(MinidumpUTF8String) + string_.size() + 1; }

bool MinidumpUTF8StringWriter::WriteObject(FileWriterInterface* file_writer) {
  const MinidumpUTF8String header{static_cast<uint32_t>(string_.size())};
  // For hello the header counts 5 bytes while 6 are written, the last being the NUL.
  return file_writer->Write(&header, sizeof(header)) && file_writer->Write(string_.c_str(), string_.size() + 1);
}

void MinidumpUTF8StringListWriter::InitializeFromVector(const std::vector<std::string>& strings) {
  // The list must still be empty; each string, empty ones included, becomes its own element.
  CHECK(!IsUseful());
  for (const std::string& string : strings) AddString(std::make_unique<MinidumpUTF8StringWriter>(string));
}

}  // namespace skorrel
