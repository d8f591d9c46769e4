/*
 * Writes a minidump's annotation list. Each annotation writer emits no bytes of its own and holds
 * the UTF-8 name and the value bytes as child writables. The list writer owns the annotation
 * writers. On Freeze it fills one MinidumpAnnotation record per entry and has each child register
 * that record's name and value fields for their RVAs. It then writes the records as one counted
 * array.
 */
#include "skorrel/minidump/minidump_annotation_writer.h"

#include <limits>

#include "base/logging.h"
#include "skorrel/minidump/minidump_counted_list.h"

namespace skorrel {

MinidumpAnnotationWriter::MinidumpAnnotationWriter() = default;

MinidumpAnnotationWriter::~MinidumpAnnotationWriter() = default;

void MinidumpAnnotationWriter::InitializeFromSnapshot(const AnnotationSnapshot& snapshot) {
  InitializeWithData(snapshot.name, snapshot.type, snapshot.value);
}

void MinidumpAnnotationWriter::InitializeWithData(std::string_view name, uint16_t type, std::vector<uint8_t> data) {
  // Allowed only while the writer is mutable, that is, before Freeze fixes the layout.
  CHECK_EQ(state(), kStateMutable);
  name_.SetUTF8(name);
  type_ = type;
  value_.set_data(std::move(data));
}

// The record's name and value fields are registered to receive the children's RVAs once they are
// placed. The record must therefore stay at this address until writing is done.
void MinidumpAnnotationWriter::RegisterAnnotation(MinidumpAnnotation* annotation) {
  annotation->type = type_;
  annotation->reserved = 0;
  name_.RegisterRVA(&annotation->name);
  value_.RegisterRVA(&annotation->value);
}

// The size is zero because the annotation's record is written by the list, while the name and
// value are written as children.
size_t MinidumpAnnotationWriter::SizeOfObject() { return 0; }

std::vector<MinidumpWritable*> MinidumpAnnotationWriter::Children() { return {&name_, &value_}; }

bool MinidumpAnnotationWriter::WriteObject(FileWriterInterface*) { return true; }

MinidumpAnnotationListWriter::MinidumpAnnotationListWriter() = default;

MinidumpAnnotationListWriter::~MinidumpAnnotationListWriter() = default;

void MinidumpAnnotationListWriter::InitializeFromList(const std::vector<AnnotationSnapshot>& list) {
  CHECK(objects_.empty());
  for (const AnnotationSnapshot& snapshot : list) {
    auto annotation = std::make_unique<MinidumpAnnotationWriter>();
    annotation->InitializeFromSnapshot(snapshot);
    AddObject(std::move(annotation));
  }
}

void MinidumpAnnotationListWriter::AddObject(std::unique_ptr<MinidumpAnnotationWriter> annotation) {
  CHECK_EQ(state(), kStateMutable);
  CHECK(annotation);
  objects_.push_back(std::move(annotation));
}

bool MinidumpAnnotationListWriter::Freeze() {
  if (!MinidumpWritable::Freeze()) return false;
  // The count is written in 32 bits, so a list longer than uint32 can hold fails the freeze.
  if (objects_.size() > std::numeric_limits<uint32_t>::max()) {
    LOG(ERROR) << "annotation list size " << objects_.size() << " is out of range";
    return false;
  }
  // records_ is sized before any pointer into it is registered; resizing it later would leave the
  // registered pointers dangling.
  records_.assign(objects_.size(), MinidumpAnnotation{});
  for (size_t i = 0; i < objects_.size(); ++i) objects_[i]->RegisterAnnotation(&records_[i]);
  return true;
}

// The size depends only on how many annotations there are, so it is known even before records_ is
// filled.
size_t MinidumpAnnotationListWriter::SizeOfObject() {
  return internal::SizeOfCountedRecords<MinidumpAnnotation>(objects_.size());
}

std::vector<MinidumpWritable*> MinidumpAnnotationListWriter::Children() { return internal::ChildrenOf(objects_); }

bool MinidumpAnnotationListWriter::WriteObject(FileWriterInterface* file_writer) {
  return internal::WriteCountedRecords(file_writer, records_);
}

}  // namespace skorrel
