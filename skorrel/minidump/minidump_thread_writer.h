#ifndef SKORREL_MINIDUMP_MINIDUMP_THREAD_WRITER_H_
#define SKORREL_MINIDUMP_MINIDUMP_THREAD_WRITER_H_

#include <memory>
#include <vector>

#include "skorrel/minidump/minidump_context_writer.h"
#include "skorrel/minidump/minidump_memory_writer.h"
#include "skorrel/minidump/minidump_stream_writer.h"
#include "skorrel/minidump/minidump_thread_id_map.h"
#include "skorrel/snapshot/thread_snapshot.h"

namespace skorrel {

// The thread list: one record per thread, then each thread's context. Stacks and other thread
// memory go to the memory list.
class MinidumpThreadListWriter final : public internal::MinidumpStreamWriter {
 public:
  // `memory_list` receives every non-empty stack, then every thread's extra memory.
  void InitializeFromSnapshot(const std::vector<const ThreadSnapshot*>& threads, const MinidumpThreadIDMap& id_map,
                              MinidumpMemoryListWriter* memory_list);

  uint32_t StreamType() const override { return kMinidumpStreamTypeThreadList; }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override;
  std::vector<MinidumpWritable*> Children() override;
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  std::vector<MinidumpThread> threads_;
  std::vector<std::unique_ptr<MinidumpContextWriter>> contexts_;
};

}  // namespace skorrel

#endif  // SKORREL_MINIDUMP_MINIDUMP_THREAD_WRITER_H_
