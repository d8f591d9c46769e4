/*
 * Builds the snapshot of one module loaded in a Windows target process from its PE image, read
 * through a budgeted range of the target's memory. Initialize gathers the caller's locales and
 * hands off to InitializeWithMemory, which must run exactly once and before any other member,
 * since nearly every method checks initialized_. It keeps the debug-directory identity, plus an
 * optional reader for the module's skorrel info section, whose absence makes the option,
 * extra-range and stream getters return zeros or empty results. Version data is read lazily on
 * first use and cached, while annotations are reread from target memory on every call.
 */
#include "skorrel/snapshot/module_snapshot_win.h"

#include <windows.h>

#include "base/logging.h"
#include "base/strings/utf.h"
#include "skorrel/snapshot/process_reader_win.h"

namespace skorrel {

namespace internal {

// Maps the fixed file info type to a module type, treating drivers and virtual devices alike as
// loadable modules.
ModuleSnapshot::ModuleType ModuleTypeFromFileType(uint32_t file_type) {
  switch (file_type) {
    case 1:  // VFT_APP
      return ModuleSnapshot::kModuleTypeExecutable;
    case 2:  // VFT_DLL
      return ModuleSnapshot::kModuleTypeSharedLibrary;
    case 3:  // VFT_DRV
    case 5:  // VFT_VXD
      return ModuleSnapshot::kModuleTypeLoadableModule;
    default:  // fonts and anything else
      return ModuleSnapshot::kModuleTypeUnknown;
  }
}

}  // namespace internal

// The locales are taken from the calling thread and this system, not from the target.
bool ModuleSnapshotWin::Initialize(const ProcessReaderWin* process_reader,
                                   const ProcessInfo::Module& process_reader_module, ReadBudget* budget) {
  ResourceLocales locales;
  locales.thread_locale = ::GetThreadLocale();
  locales.user_default_locale = ::GetUserDefaultLCID();
  locales.system_default_locale = ::GetSystemDefaultLCID();
  return InitializeWithMemory(process_reader->Memory(), process_reader->Is64Bit(), process_reader_module, locales, budget);
}

bool ModuleSnapshotWin::InitializeWithMemory(const ProcessMemory* memory, bool is_64_bit,
                                             const ProcessInfo::Module& module, const ResourceLocales& locales,
                                             ReadBudget* budget) {
  // Initialization is one-shot, and initialized_ is set only on the success path at the end.
  CHECK(!initialized_);
  name_ = module.name;
  timestamp_ = module.timestamp;
  const std::string name = base::WideToUTF8(name_);

  process_memory_range_.Initialize(memory, is_64_bit);
  process_memory_range_.SetReadBudget(budget);
  pe_image_reader_ = std::make_unique<PEImageReader>();
  if (!pe_image_reader_->Initialize(process_memory_range_, module.dll_base, module.size, name, locales)) {
    return false;
  }

  if (!pe_image_reader_->DebugDirectoryInformation(&uuid_, &age_, &pdb_name_)) {
    // With no symbol file identity the module's own path is the next best name to look under.
    pdb_name_ = name;
    uuid_ = UUID();
    age_ = 0;
  }

  WinVMAddress info_address;
  WinVMSize info_size;
  if (pe_image_reader_->GetSkorrelInfoSection(&info_address, &info_size)) {
    ProcessMemoryRange info_range;
    info_range.Initialize(process_memory_range_);
    // Clamping to the smaller of the section size and the structure size the reader knows keeps
    // reads inside the section and within that structure, even for a larger section.
    const WinVMSize known_size = is_64_bit ? sizeof(internal::SkorrelInfo<internal::Traits64>)
                                           : sizeof(internal::SkorrelInfo<internal::Traits32>);
    if (info_range.RestrictRange(info_address, std::min(info_size, known_size))) {
      auto reader = std::make_unique<SkorrelInfoReader>();
      // A section that fails to read leaves the reader null rather than failing initialization.
      if (reader->Initialize(info_range, info_address)) skorrel_info_reader_ = std::move(reader);
    }
  }

  initialized_ = true;
  return true;
}

// Each option reads as zero when the module has no usable info section.
void ModuleSnapshotWin::GetSkorrelOptions(uint8_t* handler_behavior, uint8_t* system_crash_reporter_forwarding,
                                          uint8_t* gather_indirectly_referenced_memory,
                                          uint32_t* indirectly_referenced_memory_cap) const {
  CHECK(initialized_);
  const SkorrelInfoReader* reader = skorrel_info_reader_.get();
  *handler_behavior = reader ? reader->HandlerBehavior() : 0;
  *system_crash_reporter_forwarding = reader ? reader->SystemCrashReporterForwarding() : 0;
  *gather_indirectly_referenced_memory = reader ? reader->GatherIndirectlyReferencedMemory() : 0;
  *indirectly_referenced_memory_cap = reader ? reader->IndirectlyReferencedMemoryCap() : 0;
}

// Converted from the wide name on every call.
std::string ModuleSnapshotWin::Name() const { return base::WideToUTF8(name_); }
uint64_t ModuleSnapshotWin::Address() const { return pe_image_reader_->Address(); }
uint64_t ModuleSnapshotWin::Size() const { return pe_image_reader_->Size(); }
uint32_t ModuleSnapshotWin::Timestamp() const { return timestamp_; }

const internal::VSFixedFileInfo* ModuleSnapshotWin::VSFixedFileInfo() const {
  CHECK(initialized_);
  // The tri-state caches failure too, so an image without version data is probed only once; this
  // const method can update the state only if those fields are mutable.
  if (vs_fixed_file_info_state_ == VersionState::kNotTried) {
    vs_fixed_file_info_state_ =
        pe_image_reader_->VSFixedFileInfo(&vs_fixed_file_info_) ? VersionState::kRead : VersionState::kFailed;
  }
  return vs_fixed_file_info_state_ == VersionState::kRead ? &vs_fixed_file_info_ : nullptr;
}

void ModuleSnapshotWin::FileVersion(uint16_t* version_0, uint16_t* version_1, uint16_t* version_2,
                                    uint16_t* version_3) const {
  // Each 32-bit half holds two 16-bit parts, high word first; for example 0x000A0003 in the MS
  // half gives parts 10 and 3.
  const internal::VSFixedFileInfo* info = VSFixedFileInfo();
  *version_0 = info ? info->dwFileVersionMS >> 16 : 0;
  *version_1 = info ? info->dwFileVersionMS & 0xFFFF : 0;
  *version_2 = info ? info->dwFileVersionLS >> 16 : 0;
  *version_3 = info ? info->dwFileVersionLS & 0xFFFF : 0;
}

void ModuleSnapshotWin::SourceVersion(uint16_t* version_0, uint16_t* version_1, uint16_t* version_2,
                                      uint16_t* version_3) const {
  const internal::VSFixedFileInfo* info = VSFixedFileInfo();
  *version_0 = info ? info->dwProductVersionMS >> 16 : 0;
  *version_1 = info ? info->dwProductVersionMS & 0xFFFF : 0;
  *version_2 = info ? info->dwProductVersionLS >> 16 : 0;
  *version_3 = info ? info->dwProductVersionLS & 0xFFFF : 0;
}

ModuleSnapshot::ModuleType ModuleSnapshotWin::GetModuleType() const {
  const internal::VSFixedFileInfo* info = VSFixedFileInfo();
  // Without version data the type stays unknown.
  return info ? internal::ModuleTypeFromFileType(info->dwFileType) : kModuleTypeUnknown;
}

void ModuleSnapshotWin::UUIDAndAge(UUID* uuid, uint32_t* age) const {
  CHECK(initialized_);
  *uuid = uuid_;
  *age = age_;
}

std::string ModuleSnapshotWin::DebugFileName() const { return pdb_name_; }
// Both are always empty for modules read this way.
std::vector<uint8_t> ModuleSnapshotWin::BuildID() const { return {}; }
std::vector<std::string> ModuleSnapshotWin::AnnotationsVector() const { return {}; }

std::map<std::string, std::string> ModuleSnapshotWin::AnnotationsSimpleMap() const {
  CHECK(initialized_);
  // A new annotations reader is built per call, so each call rereads target memory under the same
  // budgeted range.
  return PEImageAnnotationsReader(&process_memory_range_, pe_image_reader_.get(), Name()).SimpleMap();
}

std::vector<AnnotationSnapshot> ModuleSnapshotWin::AnnotationObjects() const {
  CHECK(initialized_);
  return PEImageAnnotationsReader(&process_memory_range_, pe_image_reader_.get(), Name()).AnnotationsList();
}

std::vector<AddressRange> ModuleSnapshotWin::ExtraMemoryRanges() const {
  CHECK(initialized_);
  std::vector<AddressRange> ranges;
  // Only a non-zero ranges address from the info section is followed; otherwise the list is empty.
  if (skorrel_info_reader_ && skorrel_info_reader_->ExtraMemoryRanges()) {
    internal::ReadExtraMemoryRanges(process_memory_range_, skorrel_info_reader_->ExtraMemoryRanges(), Name(), &ranges);
  }
  return ranges;
}

std::vector<UserMinidumpStream> ModuleSnapshotWin::CustomMinidumpStreams() const {
  CHECK(initialized_);
  // A held vetted list is returned as-is instead of reading the target again.
  if (vetted_streams_) return *vetted_streams_;
  std::vector<UserMinidumpStream> streams;
  if (!skorrel_info_reader_ || !skorrel_info_reader_->UserDataMinidumpStreamHead()) return streams;
  for (const internal::UserDataStream& stream : internal::ReadUserDataStreams(
           process_memory_range_, skorrel_info_reader_->UserDataMinidumpStreamHead(), Name())) {
    // Only the type and target range are kept, and the stream bytes themselves are not read here.
    streams.push_back(UserMinidumpStream{stream.stream_type, stream.range});
  }
  return streams;
}

}  // namespace skorrel
