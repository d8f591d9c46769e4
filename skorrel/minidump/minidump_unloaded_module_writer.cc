/*
 * Writes the unloaded-module list: a header, then one fixed entry per module, with each module's
 * name as a UTF-16 string child that fills the entry's ModuleNameRva at layout. The header is
 * complete only after Freeze, which also rejects counts beyond 32 bits.
 */
#include "skorrel/minidump/minidump_unloaded_module_writer.h"

#include <limits>

#include "base/logging.h"
#include "skorrel/minidump/minidump_counted_list.h"
#include "skorrel/minidump/minidump_writer_util.h"

namespace skorrel {

void MinidumpUnloadedModuleListWriter::InitializeFromSnapshot(const std::vector<UnloadedModuleSnapshot>& modules) {
  CHECK_EQ(state(), kStateMutable);
  CHECK(modules_.empty());
  // Sized before any RegisterRVA, so the registered addresses inside modules_ stay valid.
  modules_.assign(modules.size(), MinidumpUnloadedModule{});
  for (size_t i = 0; i < modules.size(); ++i) {
    modules_[i].BaseOfImage = modules[i].address;
    modules_[i].SizeOfImage = internal::CheckedNarrow(modules[i].size);
    modules_[i].CheckSum = modules[i].checksum;
    modules_[i].TimeDateStamp = modules[i].timestamp;
    names_.push_back(std::make_unique<MinidumpUTF16StringWriter>(modules[i].name));
    names_.back()->RegisterRVA(&modules_[i].ModuleNameRva);
  }
}

bool MinidumpUnloadedModuleListWriter::Freeze() {
  if (!MinidumpStreamWriter::Freeze()) return false;
  if (modules_.size() > std::numeric_limits<uint32_t>::max()) {
    LOG(ERROR) << "unloaded_module_count " << modules_.size() << " out of range";
    return false;
  }
  // The header sizes come from the structs, and the count cast is exact because of the check
  // above.
  header_ = {sizeof(MinidumpUnloadedModuleList), sizeof(MinidumpUnloadedModule),
             static_cast<uint32_t>(modules_.size())};
  return true;
}

size_t MinidumpUnloadedModuleListWriter::SizeOfObject() {
  return sizeof(header_) + modules_.size() * sizeof(MinidumpUnloadedModule);
}

std::vector<MinidumpWritable*> MinidumpUnloadedModuleListWriter::Children() { return internal::ChildrenOf(names_); }

bool MinidumpUnloadedModuleListWriter::WriteObject(FileWriterInterface* file_writer) {
  // Header and entries are written back to back, matching SizeOfObject; the name strings follow as
  // children.
  return file_writer->Write(&header_, sizeof(header_)) &&
         file_writer->Write(modules_.data(), modules_.size() * sizeof(MinidumpUnloadedModule));
}

}  // namespace skorrel
