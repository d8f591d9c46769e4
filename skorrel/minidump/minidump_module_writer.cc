/*
 * Turns module snapshots into the module list stream: one fixed record per module, plus each
 * module's UTF-16 name and a PDB70 CodeView record with its UUID, age and debug file name.
 * InitializeFromSnapshot fills the records and creates the name and CodeView writers. It registers
 * each writer into fields of its record, so their RVAs and locations are filled in at layout.
 * Freeze refuses a module count that does not fit 32 bits. WriteObject writes the count and the
 * records, and the child writers are laid out through Children.
 */
#include "skorrel/minidump/minidump_module_writer.h"

#include <limits>

#include "base/logging.h"
#include "skorrel/minidump/minidump_counted_list.h"
#include "skorrel/minidump/minidump_writer_util.h"

namespace skorrel {

namespace {

constexpr uint32_t kVftApp = 1;
constexpr uint32_t kVftDll = 2;

// Executables map to kVftApp, shared libraries and loadable modules to kVftDll, and any other type
// to 0.
uint32_t FileTypeOf(ModuleSnapshot::ModuleType type) {
  switch (type) {
    case ModuleSnapshot::kModuleTypeExecutable:
      return kVftApp;
    case ModuleSnapshot::kModuleTypeSharedLibrary:
    case ModuleSnapshot::kModuleTypeLoadableModule:
      return kVftDll;
    default:
      return 0;
  }
}

}  // namespace

MinidumpModuleCodeViewRecordPDB70Writer::MinidumpModuleCodeViewRecordPDB70Writer(const UUID& uuid, uint32_t age,
                                                                                 std::string pdb_name)
    : pdb_name_(std::move(pdb_name)) {
  // The fixed part holds signature, UUID and age; the name is kept apart because its length
  // varies.
  record_.signature = kCodeViewRecordPDB70Signature;
  record_.uuid = uuid;
  record_.age = age;
}

bool MinidumpModuleCodeViewRecordPDB70Writer::WriteObject(FileWriterInterface* file_writer) {
  // Writes the record, then the name with its NUL, matching SizeOfObject's sizeof(record_) + size
  // + 1. The name is written only if the record write succeeded.
  return file_writer->Write(&record_, sizeof(record_)) && file_writer->Write(pdb_name_.c_str(), pdb_name_.size() + 1);
}

void MinidumpModuleListWriter::InitializeFromSnapshot(const std::vector<const ModuleSnapshot*>& modules) {
  // Called once while mutable; a second call trips the empty check.
  CHECK_EQ(state(), kStateMutable);
  CHECK(modules_.empty());
  // Sized in full before the loop because the writers below register pointers into these records;
  // growing the vector afterwards would move them.
  modules_.assign(modules.size(), MinidumpModule{});
  for (size_t i = 0; i < modules.size(); ++i) {
    const ModuleSnapshot* module = modules[i];
    MinidumpModule& record = modules_[i];
    record.BaseOfImage = module->Address();
    record.SizeOfImage = internal::CheckedNarrow(module->Size());
    // CheckSum is written as 0 for every module.
    record.CheckSum = 0;
    record.TimeDateStamp = module->Timestamp();

    internal::VSFixedFileInfo& version = record.VersionInfo;
    version.dwSignature = kVSFixedFileInfoSignature;
    version.dwStrucVersion = kVSFixedFileInfoStructureVersion;
    uint16_t v[4];
    module->FileVersion(&v[0], &v[1], &v[2], &v[3]);
    // Packed as two 16-bit halves per word: version 24.0.1803.377 gives MS 0x00180000 and LS
    // 0x070B0179.
    version.dwFileVersionMS = uint32_t{v[0]} << 16 | v[1];
    version.dwFileVersionLS = uint32_t{v[2]} << 16 | v[3];
    // The same packing is reused for the product version, taken from the source version.
    module->SourceVersion(&v[0], &v[1], &v[2], &v[3]);
    version.dwProductVersionMS = uint32_t{v[0]} << 16 | v[1];
    version.dwProductVersionLS = uint32_t{v[2]} << 16 | v[3];
    version.dwFileType = FileTypeOf(module->GetModuleType());

    auto name = std::make_unique<MinidumpUTF16StringWriter>(module->Name());
    // The name's RVA lands in ModuleNameRva at layout. children_ owns the writer and holds each
    // module's name, then its CodeView record, in module order.
    name->RegisterRVA(&record.ModuleNameRva);
    children_.push_back(std::move(name));

    UUID uuid;
    uint32_t age;
    module->UUIDAndAge(&uuid, &age);
    auto code_view = std::make_unique<MinidumpModuleCodeViewRecordPDB70Writer>(uuid, age, module->DebugFileName());
    // CvRecord receives both the RVA and the size of the CodeView record.
    code_view->RegisterLocationDescriptor(&record.CvRecord);
    children_.push_back(std::move(code_view));
  }
}

bool MinidumpModuleListWriter::Freeze() {
  // Base checks come first; only then is the count tested, since the list stores it in 32 bits.
  if (!MinidumpStreamWriter::Freeze()) return false;
  if (modules_.size() > std::numeric_limits<uint32_t>::max()) {
    LOG(ERROR) << "module_count " << modules_.size() << " out of range";
    return false;
  }
  return true;
}

size_t MinidumpModuleListWriter::SizeOfObject() {
  // A 4-byte count plus one fixed record per module.
  return internal::SizeOfCountedRecords<MinidumpModule>(modules_.size());
}

std::vector<MinidumpWritable*> MinidumpModuleListWriter::Children() { return internal::ChildrenOf(children_); }

bool MinidumpModuleListWriter::WriteObject(FileWriterInterface* file_writer) {
  return internal::WriteCountedRecords(file_writer, modules_);
}

}  // namespace skorrel
