/*
 * Fills the exception stream from a snapshot. It maps the thread id into the dump's 32-bit ids,
 * copies the exception record and creates a child writer for the exception's context. The
 * context's location is filled into the stream at layout.
 */
#include "skorrel/minidump/minidump_exception_writer.h"

#include <algorithm>

#include "base/logging.h"

namespace skorrel {

bool MinidumpExceptionWriter::InitializeFromSnapshot(const ExceptionSnapshot* exception,
                                                     const MinidumpThreadIDMap& id_map) {
  CHECK_EQ(state(), kStateMutable);
  const auto id = id_map.find(exception->ThreadID());
  // An id the map lacks falls back to its low 32 bits.
  stream_.ThreadId = id == id_map.end() ? static_cast<uint32_t>(exception->ThreadID()) : id->second;
  MinidumpException& record = stream_.ExceptionRecord;
  record.ExceptionCode = exception->Exception();
  record.ExceptionFlags = exception->ExceptionInfo();
  record.ExceptionRecord = 0;
  record.ExceptionAddress = exception->ExceptionAddress();
  const std::vector<uint64_t>& codes = exception->Codes();
  // No more codes are kept than the record's array holds; the slots left over stay zero from the
  // stream's initializer.
  const size_t count = std::min(codes.size(), std::size(record.ExceptionInformation));
  record.NumberParameters = static_cast<uint32_t>(count);
  std::copy(codes.begin(), codes.begin() + count, record.ExceptionInformation);

  context_ = MinidumpContextWriter::CreateFromSnapshot(exception->Context());
  // Without a context writer the method fails, and the file writer then leaves the exception
  // stream out.
  if (!context_) return false;
  context_->RegisterLocationDescriptor(&stream_.ThreadContext);
  return true;
}

std::vector<MinidumpWritable*> MinidumpExceptionWriter::Children() {
  if (!context_) return {};
  return {context_.get()};
}

bool MinidumpExceptionWriter::WriteObject(FileWriterInterface* file_writer) {
  return file_writer->Write(&stream_, sizeof(stream_));
}

}  // namespace skorrel
