/*
 * Assembles a whole minidump. InitializeFromSnapshot creates one stream writer for each kind of
 * data the snapshot holds and adds them in a fixed order. AddStream keeps only the first stream of
 * each type. Freeze sizes the directory and has every stream register its entry. WriteEverything
 * writes the header, the directory and the streams through the base class, then returns to the
 * start to stamp the signature. The memory list is created first so that threads and extra memory
 * can feed it, and added last so that it follows every other stream.
 */
#include "skorrel/minidump/minidump_file_writer.h"

#include <algorithm>
#include <limits>

#include "absl/strings/str_format.h"
#include "base/logging.h"
#include "skorrel/minidump/minidump_counted_list.h"
#include "skorrel/minidump/minidump_exception_writer.h"
#include "skorrel/minidump/minidump_handle_writer.h"
#include "skorrel/minidump/minidump_memory_info_writer.h"
#include "skorrel/minidump/minidump_memory_writer.h"
#include "skorrel/minidump/minidump_misc_info_writer.h"
#include "skorrel/minidump/minidump_module_skorrel_info_writer.h"
#include "skorrel/minidump/minidump_module_writer.h"
#include "skorrel/minidump/minidump_system_info_writer.h"
#include "skorrel/minidump/minidump_thread_name_list_writer.h"
#include "skorrel/minidump/minidump_thread_writer.h"
#include "skorrel/minidump/minidump_unloaded_module_writer.h"
#include "skorrel/minidump/minidump_user_stream_writer.h"
#include "skorrel/minidump/minidump_writer_util.h"
#include "skorrel/snapshot/client_streams.h"

namespace skorrel {

namespace {

// Types that only the handler writes, whether or not this dump carries them.
bool IsHandlerStreamType(uint32_t stream_type) {
  // A client stream of any of these types is dropped, so that the handler's own stream of that
  // type, added later through AddUserExtensionStream, is not refused as a duplicate.
  return stream_type == kMinidumpStreamTypeSkorrelInfo || stream_type == kMinidumpStreamTypeStabilityReport ||
         stream_type == kMinidumpStreamTypeAllocatorCrash || stream_type == kMinidumpStreamTypeStack;
}

}  // namespace

MinidumpFileWriter::MinidumpFileWriter() : header_() {
  header_.Version = kMinidumpVersion;
}

MinidumpFileWriter::~MinidumpFileWriter() = default;

void MinidumpFileWriter::InitializeFromSnapshot(const ProcessSnapshot* snapshot) {
  CHECK_EQ(state(), kStateMutable);
  CHECK(streams_.empty());
  // Only the seconds of the snapshot time are kept, fitted into the header's 32-bit field.
  header_.TimeDateStamp = internal::TimestampToUint32(snapshot->SnapshotTime().seconds);

  auto system_info = std::make_unique<MinidumpSystemInfoWriter>();
  system_info->InitializeFromSnapshot(snapshot->System());
  AddStream(std::move(system_info));

  auto misc_info = std::make_unique<MinidumpMiscInfoWriter>();
  misc_info->InitializeFromSnapshot(snapshot);
  // The header flag mirrors whether the misc info stream carries extended processor state.
  if (misc_info->HasXStateData()) header_.Flags |= kMinidumpWithAvxXStateContext;
  AddStream(std::move(misc_info));

  // Threads hand their stacks and other memory to the memory list, which goes last.
  auto memory_list = std::make_unique<MinidumpMemoryListWriter>();
  const std::vector<const ThreadSnapshot*> threads = snapshot->Threads();
  std::vector<uint64_t> thread_ids;
  for (const ThreadSnapshot* thread : threads) thread_ids.push_back(thread->ThreadID());
  // One map serves the thread list, the name list and the exception, so all three use the same
  // 32-bit ids.
  const MinidumpThreadIDMap thread_id_map = BuildMinidumpThreadIDMap(thread_ids);
  auto thread_list = std::make_unique<MinidumpThreadListWriter>();
  thread_list->InitializeFromSnapshot(threads, thread_id_map, memory_list.get());
  AddStream(std::move(thread_list));

  // A single named thread is enough to add the name list, which then has an entry for every
  // thread.
  const bool any_thread_name =
      std::any_of(threads.begin(), threads.end(), [](const ThreadSnapshot* t) { return !t->ThreadName().empty(); });
  if (any_thread_name) {
    auto thread_names = std::make_unique<MinidumpThreadNameListWriter>();
    thread_names->InitializeFromSnapshot(threads, thread_id_map);
    AddStream(std::move(thread_names));
  }

  const ExceptionSnapshot* exception = snapshot->Exception();
  if (exception) {
    auto exception_writer = std::make_unique<MinidumpExceptionWriter>();
    // On failure the writer is discarded, so the file has no exception stream rather than one
    // without a context.
    if (exception_writer->InitializeFromSnapshot(exception, thread_id_map)) {
      AddStream(std::move(exception_writer));
    } else {
      LOG(ERROR) << "exception stream of thread " << exception->ThreadID()
                 << " left out: its context cannot be written";
    }
  }

  const std::vector<const ModuleSnapshot*> modules = snapshot->Modules();
  auto module_list = std::make_unique<MinidumpModuleListWriter>();
  module_list->InitializeFromSnapshot(modules);
  AddStream(std::move(module_list));

  const std::vector<UnloadedModuleSnapshot> unloaded_modules = snapshot->UnloadedModules();
  if (!unloaded_modules.empty()) {
    auto unloaded = std::make_unique<MinidumpUnloadedModuleListWriter>();
    unloaded->InitializeFromSnapshot(unloaded_modules);
    AddStream(std::move(unloaded));
  }

  auto skorrel_info = std::make_unique<MinidumpSkorrelInfoWriter>();
  skorrel_info->InitializeFromSnapshot(snapshot);
  // Added only when it has something to record.
  if (skorrel_info->IsUseful()) AddStream(std::move(skorrel_info));

  const std::vector<const MemoryMapRegionSnapshot*> memory_map = snapshot->MemoryMap();
  if (!memory_map.empty()) {
    auto memory_info = std::make_unique<MinidumpMemoryInfoListWriter>();
    memory_info->InitializeFromSnapshot(memory_map);
    AddStream(std::move(memory_info));
  }

  const std::vector<HandleSnapshot> handles = snapshot->Handles();
  if (!handles.empty()) {
    auto handle_data = std::make_unique<MinidumpHandleDataWriter>();
    handle_data->InitializeFromSnapshot(handles);
    AddStream(std::move(handle_data));
  }

  // These arrive after the threads, so the memory list already holds the stacks.
  memory_list->AddNonStackMemories(snapshot->ExtraMemory());
  if (exception) memory_list->AddNonStackMemories(exception->ExtraMemory());

  // Client streams come before the handler's own, so a client could otherwise take their
  // places. The caps were applied when a live snapshot was taken; they are applied again here for
  // any other snapshot.
  uint64_t client_stream_bytes = 0;
  for (const ModuleSnapshot* module : modules) {
    const std::vector<UserMinidumpStream> published = module->CustomMinidumpStreams();
    // The range filter accepts every range, so only the caps and the running byte total, shared by
    // every module's call, decide here.
    for (const UserMinidumpStream& stream : SelectClientStreams(
             published, [](const AddressRange&) { return true; }, module->Name(), &client_stream_bytes)) {
      // A module cannot replace the memory list, which comes last.
      if (stream.stream_type == kMinidumpStreamTypeMemoryList) {
        // The message is worded the same as AddStream's message for a duplicate.
        VLOG(1) << "discarding duplicate stream of type " << stream.stream_type;
        continue;
      }
      if (IsHandlerStreamType(stream.stream_type)) {
        LOG(ERROR) << absl::StrFormat("dropping client stream of the handler's reserved type 0x%x from %s",
                                      stream.stream_type, module->Name());
        continue;
      }
      // The writer is given the snapshot's memory and the range rather than bytes, which is why
      // `snapshot` must outlive the write.
      AddStream(std::make_unique<MinidumpUserStreamWriter>(stream.stream_type, snapshot->Memory(), stream.range));
    }
  }

  // Added after every client stream, so the memory comes at the end of the file.
  AddStream(std::move(memory_list));
}

bool MinidumpFileWriter::AddStream(std::unique_ptr<internal::MinidumpStreamWriter> stream) {
  CHECK_EQ(state(), kStateMutable);
  const uint32_t stream_type = stream->StreamType();
  // set::insert reports false for a type already present, so the first stream of each type wins
  // and the new one is destroyed on return.
  if (!stream_types_.insert(stream_type).second) {
    VLOG(1) << "discarding duplicate stream of type " << stream_type;
    return false;
  }
  streams_.push_back(std::move(stream));
  return true;
}

void MinidumpFileWriter::AddUserExtensionStream(UserStreamDataSource* source, const ProcessSnapshot* snapshot) {
  uint32_t stream_type = 0;
  std::vector<uint8_t> data;
  // A source that produces nothing adds nothing and logs nothing.
  if (!source->ProduceStreamData(snapshot, &stream_type, &data)) return;
  if (!AddStream(std::make_unique<MinidumpUserStreamWriter>(stream_type, std::move(data)))) {
    LOG(ERROR) << "AddUserExtensionStream failed";
  }
}

bool MinidumpFileWriter::WriteEverything(FileWriterInterface* file_writer) {
  // The header is rewritten at this position later, so the position is taken before anything is
  // written; a failed seek aborts the write.
  const int64_t start = file_writer->Seek(0, FileSeekWhence::kCurrent);
  if (start < 0) return false;
  // Until everything else is in place, the file must not look like a dump.
  header_.Signature = 0;
  if (!MinidumpWritable::WriteEverything(file_writer)) return false;
  const int64_t end = file_writer->Seek(0, FileSeekWhence::kCurrent);
  // After the body is written, seek back to where the header began; a seek that does not land
  // exactly there fails the write.
  if (end < 0 || file_writer->Seek(start, FileSeekWhence::kBegin) != start) return false;
  header_.Signature = kMinidumpSignature;
  if (!file_writer->Write(&header_, sizeof(header_))) return false;
  // Returns the position to the end of the dump, where the body left it.
  return file_writer->Seek(end, FileSeekWhence::kBegin) == end;
}

bool MinidumpFileWriter::Freeze() {
  if (!MinidumpWritable::Freeze()) return false;
  if (streams_.size() > std::numeric_limits<uint32_t>::max()) {
    LOG(ERROR) << "stream_count " << streams_.size() << " out of range";
    return false;
  }
  // The check above makes this cast exact.
  header_.NumberOfStreams = static_cast<uint32_t>(streams_.size());
  // The directory follows the header directly, e.g. at 32 in the tests; with no streams the field
  // is zero.
  header_.StreamDirectoryRva = streams_.empty() ? 0 : sizeof(MinidumpHeader);
  // Sized once here and never resized afterwards, so the entry pointers handed to the streams stay
  // valid through layout.
  directory_.assign(streams_.size(), MinidumpDirectory{});
  for (size_t i = 0; i < streams_.size(); ++i) streams_[i]->RegisterDirectoryEntry(&directory_[i]);
  return true;
}

size_t MinidumpFileWriter::SizeOfObject() {
  // The header plus one directory entry per stream; the streams themselves are children laid out
  // after them.
  return sizeof(MinidumpHeader) + streams_.size() * sizeof(MinidumpDirectory);
}

std::vector<MinidumpWritable*> MinidumpFileWriter::Children() { return internal::ChildrenOf(streams_); }

bool MinidumpFileWriter::WriteObject(FileWriterInterface* file_writer) {
  return file_writer->Write(&header_, sizeof(header_)) &&
         file_writer->Write(directory_.data(), directory_.size() * sizeof(MinidumpDirectory));
}

}  // namespace skorrel
