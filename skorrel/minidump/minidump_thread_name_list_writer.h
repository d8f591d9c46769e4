#ifndef SKORREL_MINIDUMP_MINIDUMP_THREAD_NAME_LIST_WRITER_H_
#define SKORREL_MINIDUMP_MINIDUMP_THREAD_NAME_LIST_WRITER_H_

#include <memory>
#include <vector>

#include "skorrel/minidump/minidump_stream_writer.h"
#include "skorrel/minidump/minidump_string_writer.h"
#include "skorrel/minidump/minidump_thread_id_map.h"
#include "skorrel/snapshot/thread_snapshot.h"

namespace skorrel {

// Every thread's name (also the empty ones), each a string the entry points to with a 64-bit RVA.
class MinidumpThreadNameListWriter final : public internal::MinidumpStreamWriter {
 public:
  void InitializeFromSnapshot(const std::vector<const ThreadSnapshot*>& threads, const MinidumpThreadIDMap& id_map);

  uint32_t StreamType() const override { return kMinidumpStreamTypeThreadNameList; }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override;
  std::vector<MinidumpWritable*> Children() override;
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  std::vector<MinidumpThreadName> entries_;
  std::vector<std::unique_ptr<MinidumpUTF16StringWriter>> names_;
};

}  // namespace skorrel

#endif  // SKORREL_MINIDUMP_MINIDUMP_THREAD_NAME_LIST_WRITER_H_
