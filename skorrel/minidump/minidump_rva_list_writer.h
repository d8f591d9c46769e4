#ifndef SKORREL_MINIDUMP_MINIDUMP_RVA_LIST_WRITER_H_
#define SKORREL_MINIDUMP_MINIDUMP_RVA_LIST_WRITER_H_

#include <memory>
#include <vector>

#include "skorrel/minidump/minidump_writable.h"

namespace skorrel::internal {

// A count and one RVA per element; the elements follow the list in the file. Subclasses fix
// the element type and say how elements are made.
class MinidumpRVAListWriter : public MinidumpWritable {
 public:
  bool IsUseful() const { return !children_.empty(); }

 protected:
  MinidumpRVAListWriter();
  ~MinidumpRVAListWriter() override;

  void AddChild(std::unique_ptr<MinidumpWritable> child);

  bool Freeze() override;
  size_t SizeOfObject() override;
  std::vector<MinidumpWritable*> Children() override;
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  std::vector<std::unique_ptr<MinidumpWritable>> children_;
  // Filled at layout through the registrations made at freeze time, so it is sized once then.
  std::vector<RVA> child_rvas_;
};

}  // namespace skorrel::internal

#endif  // SKORREL_MINIDUMP_MINIDUMP_RVA_LIST_WRITER_H_
