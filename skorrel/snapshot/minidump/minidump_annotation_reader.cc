/*
 * Turns a minidump's list of annotation records into AnnotationSnapshot objects, resolving each
 * record's name and value through the file reader.
 */
#include "skorrel/snapshot/minidump/minidump_annotation_reader.h"

#include "base/logging.h"

namespace skorrel::internal {

bool ReadMinidumpAnnotationList(MinidumpFileReader* reader, const MinidumpLocationDescriptor& location,
                                std::vector<AnnotationSnapshot>* list) {
  if (location.Rva == 0) return true;
  std::vector<MinidumpAnnotation> records;
  if (!ReadListElements(reader, location, "annotation list size mismatch", &records)) return false;
  for (const auto& record : records) {
    AnnotationSnapshot annotation;
    annotation.type = record.type;
    uint32_t value_size;
    // A value is a uint32_t byte count followed by that many bytes. An unreadable name, count or
    // value fails the whole list, and this message adds to the reader's once-only log.
    if (!reader->ReadUTF8String(record.name, &annotation.name) || !reader->ReadAt(record.value, &value_size) ||
        !reader->ReadBytes(uint64_t{record.value} + sizeof(value_size), value_size, &annotation.value)) {
      LOG(ERROR) << "annotation object size mismatch";
      return false;
    }
    list->push_back(std::move(annotation));
  }
  return true;
}

}  // namespace skorrel::internal
