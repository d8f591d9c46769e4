/*
 * Builds the handle data stream: one fixed header, then one descriptor per handle in input order.
 * Each distinct type name gets a single UTF-16 string writer, which is written as a child. Every
 * descriptor with that type registers its TypeNameRva with that writer, so the offset is filled in
 * once the strings are placed. InitializeFromSnapshot must run while the writer is mutable; Freeze
 * then fixes the header's count.
 */
#include "skorrel/minidump/minidump_handle_writer.h"

#include <limits>

#include "base/logging.h"
#include "skorrel/minidump/minidump_counted_list.h"

namespace skorrel {

void MinidumpHandleDataWriter::InitializeFromSnapshot(const std::vector<HandleSnapshot>& handles) {
  CHECK_EQ(state(), kStateMutable);
  CHECK(descriptors_.empty());
  // Sized in full before any RegisterRVA call, so no later growth can move the descriptors whose
  // TypeNameRva addresses are handed out.
  descriptors_.assign(handles.size(), MinidumpHandleDescriptor{});
  std::map<std::string, MinidumpUTF16StringWriter*> by_type;
  for (size_t i = 0; i < handles.size(); ++i) {
    const HandleSnapshot& handle = handles[i];
    MinidumpHandleDescriptor& descriptor = descriptors_[i];
    descriptor.Handle = handle.handle;
    descriptor.ObjectNameRva = 0;
    descriptor.Attributes = handle.attributes;
    descriptor.GrantedAccess = handle.granted_access;
    descriptor.HandleCount = handle.handle_count;
    descriptor.PointerCount = handle.pointer_count;
    // This is a reference into the map slot. For handles of types File, Event, File, two writers
    // are created and the third handle reuses the first.
    MinidumpUTF16StringWriter*& type_name = by_type[handle.type_name];
    if (!type_name) {
      type_names_.push_back(std::make_unique<MinidumpUTF16StringWriter>(handle.type_name));
      type_name = type_names_.back().get();
    }
    type_name->RegisterRVA(&descriptor.TypeNameRva);
  }
}

bool MinidumpHandleDataWriter::Freeze() {
  if (!MinidumpStreamWriter::Freeze()) return false;
  if (descriptors_.size() > std::numeric_limits<uint32_t>::max()) {
    LOG(ERROR) << "handle_count " << descriptors_.size() << " out of range";
    return false;
  }
  header_ = {sizeof(MinidumpHandleDataStream), sizeof(MinidumpHandleDescriptor),
             static_cast<uint32_t>(descriptors_.size()), 0};
  return true;
}

size_t MinidumpHandleDataWriter::SizeOfObject() {
  return sizeof(header_) + descriptors_.size() * sizeof(MinidumpHandleDescriptor);
}

std::vector<MinidumpWritable*> MinidumpHandleDataWriter::Children() { return internal::ChildrenOf(type_names_); }

bool MinidumpHandleDataWriter::WriteObject(FileWriterInterface* file_writer) {
  return file_writer->Write(&header_, sizeof(header_)) &&
         file_writer->Write(descriptors_.data(), descriptors_.size() * sizeof(MinidumpHandleDescriptor));
}

}  // namespace skorrel
