/*
 * Declares the exception stream's writer. It owns one fixed record and, after a successful
 * initialization, a context writer as its only child. The record is written as one block, and the
 * context lands wherever layout places it, with its location filled in through the descriptor it
 * registered.
 */
#ifndef SKORREL_MINIDUMP_MINIDUMP_EXCEPTION_WRITER_H_
#define SKORREL_MINIDUMP_MINIDUMP_EXCEPTION_WRITER_H_

#include <memory>
#include <vector>

#include "skorrel/minidump/minidump_context_writer.h"
#include "skorrel/minidump/minidump_stream_writer.h"
#include "skorrel/minidump/minidump_thread_id_map.h"
#include "skorrel/snapshot/exception_snapshot.h"

namespace skorrel {

class MinidumpExceptionWriter final : public internal::MinidumpStreamWriter {
 public:
  // False (logged) when the exception's context cannot be written.
  bool InitializeFromSnapshot(const ExceptionSnapshot* exception, const MinidumpThreadIDMap& id_map);

  uint32_t StreamType() const override { return kMinidumpStreamTypeException; }

 protected:
  size_t SizeOfObject() override { return sizeof(stream_); }
  std::vector<MinidumpWritable*> Children() override;
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  MinidumpExceptionStream stream_ = {};
  std::unique_ptr<MinidumpContextWriter> context_;
};

}  // namespace skorrel

#endif  // SKORREL_MINIDUMP_MINIDUMP_EXCEPTION_WRITER_H_
