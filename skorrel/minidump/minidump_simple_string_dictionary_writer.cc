/*
 * Writes a string-to-string dictionary as a count and a table of key and value RVA pairs, with the
 * strings laid out as children. Entries are held in a map keyed by string, so a repeated key
 * replaces the earlier entry and iteration runs in ascending byte order. Freeze builds the table
 * and has each entry register its two string RVAs into its row. Children lists the entries in the
 * same map order, which keeps rows and strings matched.
 */
#include "skorrel/minidump/minidump_simple_string_dictionary_writer.h"

#include <limits>

#include "base/logging.h"
#include "skorrel/minidump/minidump_counted_list.h"

namespace skorrel {

MinidumpSimpleStringDictionaryEntryWriter::MinidumpSimpleStringDictionaryEntryWriter(std::string_view key,
                                                                                     std::string_view value)
    : key_(key), value_(value) {}

void MinidumpSimpleStringDictionaryEntryWriter::RegisterEntry(MinidumpSimpleStringDictionaryEntry* entry) {
  key_.RegisterRVA(&entry->key);
  value_.RegisterRVA(&entry->value);
}

// An entry has no bytes of its own: its row lives in the dictionary's table, and only its two
// strings are written.
size_t MinidumpSimpleStringDictionaryEntryWriter::SizeOfObject() { return 0; }

std::vector<MinidumpWritable*> MinidumpSimpleStringDictionaryEntryWriter::Children() { return {&key_, &value_}; }

bool MinidumpSimpleStringDictionaryEntryWriter::WriteObject(FileWriterInterface*) { return true; }

MinidumpSimpleStringDictionaryWriter::MinidumpSimpleStringDictionaryWriter() = default;

MinidumpSimpleStringDictionaryWriter::~MinidumpSimpleStringDictionaryWriter() = default;

void MinidumpSimpleStringDictionaryWriter::InitializeFromMap(const std::map<std::string, std::string>& map) {
  // Only for an empty dictionary; InitializeFromMap does not merge into existing entries.
  CHECK(entries_.empty());
  for (const auto& [key, value] : map) {
    AddEntry(std::make_unique<MinidumpSimpleStringDictionaryEntryWriter>(key, value));
  }
}

void MinidumpSimpleStringDictionaryWriter::AddEntry(std::unique_ptr<MinidumpSimpleStringDictionaryEntryWriter> entry) {
  CHECK_EQ(state(), kStateMutable);
  CHECK(entry);
  const std::string key = entry->key();
  // Assigning to an existing key destroys the earlier writer, so the last entry added for a key
  // wins.
  entries_[key] = std::move(entry);
}

bool MinidumpSimpleStringDictionaryWriter::Freeze() {
  if (!MinidumpWritable::Freeze()) return false;
  if (entries_.size() > std::numeric_limits<uint32_t>::max()) {
    LOG(ERROR) << "entry_count " << entries_.size() << " out of range";
    return false;
  }
  // Sized once so the row pointers handed out below stay valid through layout.
  records_.assign(entries_.size(), MinidumpSimpleStringDictionaryEntry{});
  size_t index = 0;
  // Map order gives row i to the i-th smallest key, for example Alpha, alph, alpha, zeta.
  for (const auto& [key, entry] : entries_) entry->RegisterEntry(&records_[index++]);
  return true;
}

size_t MinidumpSimpleStringDictionaryWriter::SizeOfObject() {
  return internal::SizeOfCountedRecords<MinidumpSimpleStringDictionaryEntry>(entries_.size());
}

std::vector<MinidumpWritable*> MinidumpSimpleStringDictionaryWriter::Children() {
  std::vector<MinidumpWritable*> children;
  children.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) children.push_back(entry.get());
  return children;
}

bool MinidumpSimpleStringDictionaryWriter::WriteObject(FileWriterInterface* file_writer) {
  return internal::WriteCountedRecords(file_writer, records_);
}

}  // namespace skorrel
