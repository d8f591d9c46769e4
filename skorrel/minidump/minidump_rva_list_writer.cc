/*
 * Keeps owned child writers and writes them as a count followed by one RVA per child. Freeze sizes
 * child_rvas_ to the child count and registers each child's slot in it. Layout then fills in the
 * RVAs before WriteObject copies them out.
 */
#include "skorrel/minidump/minidump_rva_list_writer.h"

#include <limits>

#include "base/logging.h"
#include "skorrel/minidump/minidump_counted_list.h"

namespace skorrel::internal {

MinidumpRVAListWriter::MinidumpRVAListWriter() = default;

MinidumpRVAListWriter::~MinidumpRVAListWriter() = default;

void MinidumpRVAListWriter::AddChild(std::unique_ptr<MinidumpWritable> child) {
  // Children can be added only while mutable and must not be null.
  CHECK_EQ(state(), kStateMutable);
  CHECK(child);
  children_.push_back(std::move(child));
}

bool MinidumpRVAListWriter::Freeze() {
  if (!MinidumpWritable::Freeze()) return false;
  if (children_.size() > std::numeric_limits<uint32_t>::max()) {
    LOG(ERROR) << "child_count " << children_.size() << " out of range";
    return false;
  }
  // Resized before registering because each child keeps a pointer to its slot; resizing after that
  // would leave those pointers stale.
  child_rvas_.resize(children_.size());
  for (size_t i = 0; i < children_.size(); ++i) children_[i]->RegisterRVA(&child_rvas_[i]);
  return true;
}

size_t MinidumpRVAListWriter::SizeOfObject() { return SizeOfCountedRecords<RVA>(children_.size()); }

std::vector<MinidumpWritable*> MinidumpRVAListWriter::Children() { return ChildrenOf(children_); }

bool MinidumpRVAListWriter::WriteObject(FileWriterInterface* file_writer) {
  return WriteCountedRecords(file_writer, child_rvas_);
}

}  // namespace skorrel::internal
