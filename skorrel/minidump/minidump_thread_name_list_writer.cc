/*
 * Builds one name entry per snapshot thread, each pointing to a UTF-16 string writer child that
 * fills the entry's RVA at layout, and writes the entries as a counted list.
 */
#include "skorrel/minidump/minidump_thread_name_list_writer.h"

#include <limits>

#include "base/logging.h"
#include "skorrel/minidump/minidump_counted_list.h"

namespace skorrel {

void MinidumpThreadNameListWriter::InitializeFromSnapshot(const std::vector<const ThreadSnapshot*>& threads,
                                                          const MinidumpThreadIDMap& id_map) {
  CHECK_EQ(state(), kStateMutable);
  CHECK(entries_.empty());
  // Sized once, before any RegisterRVA, so the registered addresses inside entries_ never move.
  entries_.assign(threads.size(), MinidumpThreadName{});
  for (size_t i = 0; i < threads.size(); ++i) {
    // at() throws std::out_of_range if a thread's id is missing from the map.
    entries_[i].ThreadId = id_map.at(threads[i]->ThreadID());
    names_.push_back(std::make_unique<MinidumpUTF16StringWriter>(threads[i]->ThreadName()));
    names_.back()->RegisterRVA(&entries_[i].RvaOfThreadName);
  }
}

bool MinidumpThreadNameListWriter::Freeze() {
  if (!MinidumpStreamWriter::Freeze()) return false;
  // The count is written as a 32-bit field.
  if (entries_.size() > std::numeric_limits<uint32_t>::max()) {
    LOG(ERROR) << "thread_name_count " << entries_.size() << " out of range";
    return false;
  }
  return true;
}

size_t MinidumpThreadNameListWriter::SizeOfObject() {
  return internal::SizeOfCountedRecords<MinidumpThreadName>(entries_.size());
}

std::vector<MinidumpWritable*> MinidumpThreadNameListWriter::Children() { return internal::ChildrenOf(names_); }

bool MinidumpThreadNameListWriter::WriteObject(FileWriterInterface* file_writer) {
  return internal::WriteCountedRecords(file_writer, entries_);
}

}  // namespace skorrel
