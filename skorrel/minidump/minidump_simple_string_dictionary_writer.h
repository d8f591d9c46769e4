#ifndef SKORREL_MINIDUMP_MINIDUMP_SIMPLE_STRING_DICTIONARY_WRITER_H_
#define SKORREL_MINIDUMP_MINIDUMP_SIMPLE_STRING_DICTIONARY_WRITER_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "skorrel/minidump/minidump_string_writer.h"
#include "skorrel/minidump/minidump_writable.h"

namespace skorrel {

// One key and its value. The 8-byte entry itself is written by the dictionary, which keeps all
// entries side by side; this piece takes no space of its own and carries the two strings.
class MinidumpSimpleStringDictionaryEntryWriter final : public MinidumpWritable {
 public:
  MinidumpSimpleStringDictionaryEntryWriter(std::string_view key, std::string_view value);

  const std::string& key() const { return key_.string(); }
  const std::string& value() const { return value_.string(); }

  // `entry` receives the RVAs of the two strings at layout.
  void RegisterEntry(MinidumpSimpleStringDictionaryEntry* entry);

 protected:
  size_t SizeOfObject() override;
  std::vector<MinidumpWritable*> Children() override;
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  MinidumpUTF8StringWriter key_;
  MinidumpUTF8StringWriter value_;
};

// A count and the entries in ascending byte order of their keys, each key once.
class MinidumpSimpleStringDictionaryWriter final : public MinidumpWritable {
 public:
  MinidumpSimpleStringDictionaryWriter();
  ~MinidumpSimpleStringDictionaryWriter() override;

  void InitializeFromMap(const std::map<std::string, std::string>& map);
  // An entry whose key is already present replaces the earlier one.
  void AddEntry(std::unique_ptr<MinidumpSimpleStringDictionaryEntryWriter> entry);

  bool IsUseful() const { return !entries_.empty(); }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override;
  std::vector<MinidumpWritable*> Children() override;
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  // std::string orders by unsigned bytes, which is the order the format asks for.
  std::map<std::string, std::unique_ptr<MinidumpSimpleStringDictionaryEntryWriter>> entries_;
  // Sized once at freeze time: the strings' RVAs are registered into it.
  std::vector<MinidumpSimpleStringDictionaryEntry> records_;
};

}  // namespace skorrel

#endif  // SKORREL_MINIDUMP_MINIDUMP_SIMPLE_STRING_DICTIONARY_WRITER_H_
