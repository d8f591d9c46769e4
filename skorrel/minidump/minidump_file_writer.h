#ifndef SKORREL_MINIDUMP_MINIDUMP_FILE_WRITER_H_
#define SKORREL_MINIDUMP_MINIDUMP_FILE_WRITER_H_

#include <memory>
#include <set>
#include <vector>

#include "skorrel/minidump/minidump_stream_writer.h"
#include "skorrel/minidump/user_stream_data_source.h"
#include "skorrel/snapshot/process_snapshot.h"

namespace skorrel {

// A whole minidump file: the header, the directory and the streams in the order they were added.
// The header's signature is written last, so that a file cut short never looks like a dump.
class MinidumpFileWriter final : public MinidumpWritable {
 public:
  MinidumpFileWriter();
  ~MinidumpFileWriter() override;

  // Every stream the snapshot has something for, in the file's fixed order. `snapshot` must
  // outlive the write.
  void InitializeFromSnapshot(const ProcessSnapshot* snapshot);

  // False (and `stream` discarded) when a stream of its type is already present.
  bool AddStream(std::unique_ptr<internal::MinidumpStreamWriter> stream);

  // The stream `source` produces for `snapshot`, when it produces one.
  void AddUserExtensionStream(UserStreamDataSource* source, const ProcessSnapshot* snapshot);

  // MinidumpWritable:
  bool WriteEverything(FileWriterInterface* file_writer) override;

  void SetTimestamp(uint32_t timestamp) { header_.TimeDateStamp = timestamp; }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override;
  std::vector<MinidumpWritable*> Children() override;
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  MinidumpHeader header_;
  std::vector<MinidumpDirectory> directory_;
  std::vector<std::unique_ptr<internal::MinidumpStreamWriter>> streams_;
  std::set<uint32_t> stream_types_;
};

}  // namespace skorrel

#endif  // SKORREL_MINIDUMP_MINIDUMP_FILE_WRITER_H_
