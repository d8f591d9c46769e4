#ifndef SKORREL_MINIDUMP_MINIDUMP_ANNOTATION_WRITER_H_
#define SKORREL_MINIDUMP_MINIDUMP_ANNOTATION_WRITER_H_

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "skorrel/minidump/minidump_byte_array_writer.h"
#include "skorrel/minidump/minidump_string_writer.h"
#include "skorrel/minidump/minidump_writable.h"
#include "skorrel/snapshot/pe_image_annotations_reader.h"

namespace skorrel {

// One typed annotation. Its 12-byte record is written by the list, which keeps all records side
// by side; this piece takes no space of its own and carries the name and the value bytes.
class MinidumpAnnotationWriter final : public MinidumpWritable {
 public:
  MinidumpAnnotationWriter();
  ~MinidumpAnnotationWriter() override;

  void InitializeFromSnapshot(const AnnotationSnapshot& snapshot);
  // The type is the client's own and is kept as it is.
  void InitializeWithData(std::string_view name, uint16_t type, std::vector<uint8_t> data);

  // `annotation` receives the type now and the RVAs of the name and the value at layout.
  void RegisterAnnotation(MinidumpAnnotation* annotation);

 protected:
  size_t SizeOfObject() override;
  std::vector<MinidumpWritable*> Children() override;
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  MinidumpUTF8StringWriter name_;
  MinidumpByteArrayWriter value_;
  uint16_t type_ = 0;
};

// A count and one annotation record per annotation, in the order they were added.
class MinidumpAnnotationListWriter final : public MinidumpWritable {
 public:
  MinidumpAnnotationListWriter();
  ~MinidumpAnnotationListWriter() override;

  void InitializeFromList(const std::vector<AnnotationSnapshot>& list);
  void AddObject(std::unique_ptr<MinidumpAnnotationWriter> annotation);

  bool IsUseful() const { return !objects_.empty(); }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override;
  std::vector<MinidumpWritable*> Children() override;
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  std::vector<std::unique_ptr<MinidumpAnnotationWriter>> objects_;
  // Sized once at freeze time: the RVAs are registered into it.
  std::vector<MinidumpAnnotation> records_;
};

}  // namespace skorrel

#endif  // SKORREL_MINIDUMP_MINIDUMP_ANNOTATION_WRITER_H_
