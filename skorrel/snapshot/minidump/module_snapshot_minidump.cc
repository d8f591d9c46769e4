/*
 * Fills one module snapshot from a minidump. Initialize first reads the fixed module record. When
 * a skorrel info location is given, it then checks that record's size and version and reads its
 * string list, dictionary and annotation objects. Last, it reads the name and the CodeView record.
 * Any failed step makes Initialize return false, but fields already read keep their values.
 * SplitVersion turns the record's two 32-bit version words into the four 16-bit parts that the
 * version accessors return.
 */
#include "skorrel/snapshot/minidump/module_snapshot_minidump.h"

#include "base/logging.h"
#include "skorrel/snapshot/minidump/minidump_annotation_reader.h"
#include "skorrel/snapshot/minidump/minidump_simple_string_dictionary_reader.h"
#include "skorrel/snapshot/minidump/minidump_string_list_reader.h"

namespace skorrel::internal {
namespace {

constexpr uint32_t kCodeViewRecordBuildIDSignature = 0x4376454C;  // 'CvEL'

// The high half comes first: most 0x00020003 and least 0x00040005 give 2, 3, 4, 5.
void SplitVersion(uint32_t most, uint32_t least, uint16_t* v0, uint16_t* v1, uint16_t* v2, uint16_t* v3) {
  *v0 = static_cast<uint16_t>(most >> 16);
  *v1 = static_cast<uint16_t>(most);
  *v2 = static_cast<uint16_t>(least >> 16);
  *v3 = static_cast<uint16_t>(least);
}

}  // namespace

bool ModuleSnapshotMinidump::Initialize(MinidumpFileReader* reader, RVA64 module_rva,
                                        const MinidumpLocationDescriptor* skorrel_info) {
  if (!reader->ReadAt(module_rva, &module_)) return false;

  if (skorrel_info) {
    // A record larger than the struct is accepted and its extra bytes are ignored; a smaller one
    // fails.
    if (skorrel_info->DataSize < sizeof(MinidumpModuleSkorrelInfo)) {
      LOG(ERROR) << "minidump_module_skorrel_info size mismatch";
      return false;
    }
    MinidumpModuleSkorrelInfo info;
    if (!reader->ReadAt(skorrel_info->Rva, &info)) return false;
    if (info.version != kMinidumpModuleSkorrelInfoVersion) {
      LOG(ERROR) << "minidump_module_skorrel_info version mismatch";
      return false;
    }
    if (!ReadMinidumpStringList(reader, info.list_annotations, &annotations_vector_) ||
        !ReadMinidumpSimpleStringDictionary(reader, info.simple_annotations, &annotations_simple_map_) ||
        !ReadMinidumpAnnotationList(reader, info.annotation_objects, &annotation_objects_)) {
      return false;
    }
  }

  return reader->ReadUTF16String(module_.ModuleNameRva, &name_) && ReadCodeView(reader);
}

bool ModuleSnapshotMinidump::ReadCodeView(MinidumpFileReader* reader) {
  const MinidumpLocationDescriptor& location = module_.CvRecord;
  // A module without a CodeView record is not an error; its uuid, age, debug name and build id
  // keep their defaults.
  if (location.DataSize == 0) return true;
  if (location.DataSize < sizeof(uint32_t)) {
    LOG(ERROR) << "CodeView record in module too small to contain signature";
    return false;
  }
  std::vector<uint8_t> record;
  if (!reader->ReadBytes(location.Rva, location.DataSize, &record)) return false;
  uint32_t signature;
  std::memcpy(&signature, record.data(), sizeof(signature));

  if (signature == kCodeViewRecordPDB70Signature) {
    // The record must hold the header plus at least one byte. The next check requires that last
    // byte to be the NUL that ends the name, so the name read below stays inside the record.
    if (record.size() <= sizeof(CodeViewRecordPDB70)) {
      LOG(ERROR) << "CodeView record in module marked as PDB70 but too small";
      return false;
    }
    if (record.back() != '\0') {
      LOG(ERROR) << "CodeView record marked as PDB70 missing NUL-terminator in pdb_name";
      return false;
    }
    CodeViewRecordPDB70 header;
    std::memcpy(&header, record.data(), sizeof(header));
    uuid_ = header.uuid;
    age_ = header.age;
    // The name is taken up to its first NUL, so a NUL inside the name shortens it.
    debug_file_name_.assign(reinterpret_cast<const char*>(record.data()) + sizeof(header));
    return true;
  }
  if (signature == kCodeViewRecordBuildIDSignature) {
    // The build id is every byte after the four-byte signature; a record of exactly four bytes
    // gives an empty id.
    build_id_.assign(record.begin() + sizeof(signature), record.end());
    return true;
  }
  LOG(ERROR) << "Bad CodeView signature in module";
  return false;
}

void ModuleSnapshotMinidump::FileVersion(uint16_t* v0, uint16_t* v1, uint16_t* v2, uint16_t* v3) const {
  SplitVersion(module_.VersionInfo.dwFileVersionMS, module_.VersionInfo.dwFileVersionLS, v0, v1, v2, v3);
}

void ModuleSnapshotMinidump::SourceVersion(uint16_t* v0, uint16_t* v1, uint16_t* v2, uint16_t* v3) const {
  SplitVersion(module_.VersionInfo.dwProductVersionMS, module_.VersionInfo.dwProductVersionLS, v0, v1, v2, v3);
}

ModuleSnapshot::ModuleType ModuleSnapshotMinidump::GetModuleType() const {
  switch (module_.VersionInfo.dwFileType) {
    case 1:  // VFT_APP
      return kModuleTypeExecutable;
    case 2:  // VFT_DLL
      return kModuleTypeSharedLibrary;
    default:
      return kModuleTypeUnknown;
  }
}

void ModuleSnapshotMinidump::UUIDAndAge(UUID* uuid, uint32_t* age) const {
  *uuid = uuid_;
  *age = age_;
}

}  // namespace skorrel::internal
