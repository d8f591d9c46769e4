#include "skorrel/minidump/minidump_rva_list_writer.h"

#include <limits>

#include "base/logging.h"

namespace skorrel::internal {

MinidumpRVAListWriter::MinidumpRVAListWriter() = default;

MinidumpRVAListWriter::~MinidumpRVAListWriter() = default;

void MinidumpRVAListWriter::AddChild(std::unique_ptr<MinidumpWritable> child) {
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
  child_rvas_.resize(children_.size());
  for (size_t i = 0; i < children_.size(); ++i) children_[i]->RegisterRVA(&child_rvas_[i]);
  return true;
}

size_t MinidumpRVAListWriter::SizeOfObject() { return sizeof(uint32_t) + children_.size() * sizeof(RVA); }

std::vector<MinidumpWritable*> MinidumpRVAListWriter::Children() {
  std::vector<MinidumpWritable*> children;
  children.reserve(children_.size());
  for (const auto& child : children_) children.push_back(child.get());
  return children;
}

bool MinidumpRVAListWriter::WriteObject(FileWriterInterface* file_writer) {
  const uint32_t count = static_cast<uint32_t>(child_rvas_.size());
  return file_writer->Write(&count, sizeof(count)) &&
         (child_rvas_.empty() || file_writer->Write(child_rvas_.data(), child_rvas_.size() * sizeof(RVA)));
}

}  // namespace skorrel::internal
