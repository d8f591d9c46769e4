#ifndef SKORREL_SNAPSHOT_MINIDUMP_MINIDUMP_ANNOTATION_READER_H_
#define SKORREL_SNAPSHOT_MINIDUMP_MINIDUMP_ANNOTATION_READER_H_

#include <vector>

#include "skorrel/snapshot/minidump/minidump_file_reader.h"
#include "skorrel/snapshot/pe_image_annotations_reader.h"

namespace skorrel::internal {

// A location at RVA 0 is an empty list. On failure the output holds what was read before it.
// Named, typed annotation objects in order.
bool ReadMinidumpAnnotationList(MinidumpFileReader* reader, const MinidumpLocationDescriptor& location,
                                std::vector<AnnotationSnapshot>* list);

}  // namespace skorrel::internal

#endif  // SKORREL_SNAPSHOT_MINIDUMP_MINIDUMP_ANNOTATION_READER_H_
