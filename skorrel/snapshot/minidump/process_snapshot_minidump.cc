/*
 * Reads a stored minidump into a ProcessSnapshot. Initialize checks the header and indexes the
 * stream directory by type. It then reads the known streams in a fixed order, each step using
 * state set by the earlier ones, and the first bad record fails the whole read. The three internal
 * snapshot classes keep copies of their records and context bytes. The process snapshot owns them
 * through unique_ptr and hands out non-owning pointers. Streams of custom types are kept as raw
 * bytes, and a stack stream among them is decoded last.
 */
#include "skorrel/snapshot/minidump/process_snapshot_minidump.h"

#include <cstring>
#include <set>

#include "absl/strings/str_format.h"
#include "base/logging.h"
#include "base/strings/utf.h"
#include "skorrel/snapshot/minidump/minidump_simple_string_dictionary_reader.h"

namespace skorrel {
namespace internal {

// What the system info record says, for the few questions asked of a stored dump.
class SystemSnapshotMinidump final : public SystemSnapshot {
 public:
  // Takes the version text and address mask as they stand when ReadSystemInfo runs; later changes
  // to the process snapshot's copies are not seen here.
  SystemSnapshotMinidump(const MinidumpSystemInfo& info, std::string full_version, uint64_t address_mask)
      : info_(info), full_version_(std::move(full_version)), address_mask_(address_mask) {}

  CpuArchitecture GetCpuArchitecture() const override {
    return MinidumpProcessorArchitectureToCpu(info_.ProcessorArchitecture);
  }
  uint32_t CpuRevision() const override { return info_.ProcessorRevision; }
  uint8_t CpuCount() const override { return info_.NumberOfProcessors; }
  // The CPU vendor and the x86 feature answers below come back empty or zero, whatever the record
  // holds.
  std::string CpuVendor() const override { return {}; }
  void CpuFrequency(uint64_t* current_hz, uint64_t* max_hz) const override { *current_hz = *max_hz = 0; }
  uint32_t CpuX86Signature() const override { return 0; }
  uint64_t CpuX86Features() const override { return 0; }
  uint64_t CpuX86ExtendedFeatures() const override { return 0; }
  uint32_t CpuX86Leaf7Features() const override { return 0; }
  bool CpuX86SupportsDAZ() const override { return false; }
  // Only the Win32 NT platform id maps to Windows; any other id gives unknown.
  OperatingSystem GetOperatingSystem() const override {
    return info_.PlatformId == kMinidumpPlatformIdWin32NT ? kOperatingSystemWindows : kOperatingSystemUnknown;
  }
  bool OSServer() const override { return info_.ProductType == kMinidumpProductTypeServer; }
  // The record's build number is reported as the bugfix part, and the build text is always empty.
  void OSVersion(int* major, int* minor, int* bugfix, std::string* build) const override {
    *major = static_cast<int>(info_.MajorVersion);
    *minor = static_cast<int>(info_.MinorVersion);
    *bugfix = static_cast<int>(info_.BuildNumber);
    build->clear();
  }
  std::string OSVersionFull() const override { return full_version_; }
  std::string MachineDescription() const override { return {}; }
  bool NXEnabled() const override { return false; }
  // Always reports no daylight saving time, zero offsets and empty names.
  void TimeZone(DaylightSavingTimeStatus* dst_status, int* standard_offset_seconds, int* daylight_offset_seconds,
                std::string* standard_name, std::string* daylight_name) const override {
    *dst_status = kDoesNotObserveDaylightSavingTime;
    *standard_offset_seconds = *daylight_offset_seconds = 0;
    standard_name->clear();
    daylight_name->clear();
  }
  uint64_t AddressMask() const override { return address_mask_; }

 private:
  MinidumpSystemInfo info_;
  std::string full_version_;
  uint64_t address_mask_;
};

// Keeps the thread record, its name or an empty one, and the context bytes CheckContext accepted.
// The bytes are held, but Context() and Stack() return null.
class ThreadSnapshotMinidump final : public ThreadSnapshot {
 public:
  ThreadSnapshotMinidump(const MinidumpThread& thread, std::string name, std::vector<uint8_t> context)
      : thread_(thread), name_(std::move(name)), context_(std::move(context)) {}

  const CpuContext* Context() const override { return nullptr; }
  const MemorySnapshot* Stack() const override { return nullptr; }
  uint64_t ThreadID() const override { return thread_.ThreadId; }
  std::string ThreadName() const override { return name_; }
  int SuspendCount() const override { return static_cast<int>(thread_.SuspendCount); }
  int Priority() const override { return static_cast<int>(thread_.Priority); }
  uint64_t ThreadSpecificDataAddress() const override { return thread_.Teb; }
  std::vector<const MemorySnapshot*> ExtraMemory() const override { return {}; }

 private:
  MinidumpThread thread_;
  std::string name_;
  std::vector<uint8_t> context_;
};

class ExceptionSnapshotMinidump final : public ExceptionSnapshot {
 public:
  ExceptionSnapshotMinidump(const MinidumpExceptionStream& stream, std::vector<uint8_t> context)
      : stream_(stream), context_(std::move(context)) {
    // At most 15 parameters are kept: NumberParameters of 20 keeps 15, and NumberParameters of 3
    // keeps 3.
    const uint32_t count = std::min<uint32_t>(stream.ExceptionRecord.NumberParameters, 15);
    codes_.assign(stream.ExceptionRecord.ExceptionInformation, stream.ExceptionRecord.ExceptionInformation + count);
  }

  const CpuContext* Context() const override { return nullptr; }
  uint64_t ThreadID() const override { return stream_.ThreadId; }
  uint32_t Exception() const override { return stream_.ExceptionRecord.ExceptionCode; }
  uint32_t ExceptionInfo() const override { return stream_.ExceptionRecord.ExceptionFlags; }
  uint64_t ExceptionAddress() const override { return stream_.ExceptionRecord.ExceptionAddress; }
  const std::vector<uint64_t>& Codes() const override { return codes_; }
  std::vector<const MemorySnapshot*> ExtraMemory() const override { return {}; }

 private:
  MinidumpExceptionStream stream_;
  std::vector<uint8_t> context_;
  std::vector<uint64_t> codes_;
};

}  // namespace internal

namespace {

// The skorrel info stream must hold at least this many bytes; reserved and address_mask are read
// only when more bytes remain.
constexpr uint32_t kSkorrelInfoRequiredSize = 52;
// These are the bits CheckContext requires in a context's flags word. The x86 word is read at
// offset zero, and the AMD64 word at kContextAmd64FlagsOffset.
constexpr uint32_t kContextX86Flag = 0x10000;
constexpr uint32_t kContextAmd64Flag = 0x100000;
constexpr size_t kContextAmd64FlagsOffset = 0x30;

// Types above 0xFFFF count as custom, except those from kMinidumpStreamTypeSkorrelInfo through
// 0x534BFFFF, which are left out of the custom list.
bool IsCustomStreamType(uint32_t type) {
  return type > 0xFFFF && (type < kMinidumpStreamTypeSkorrelInfo || type > 0x534BFFFF);
}

// Gives whole seconds with a zero sub-second part; widening to int64 keeps every uint32 value
// positive.
TimeValue FromTimeT(uint32_t seconds) { return TimeValue{static_cast<int64_t>(seconds), 0}; }

}  // namespace

// Several codes share one architecture, and any code not listed gives unknown.
CpuArchitecture MinidumpProcessorArchitectureToCpu(uint16_t processor_architecture) {
  switch (processor_architecture) {
    case 0:
    case 10:
      return kCpuArchitectureX86;
    case 9:
      return kCpuArchitectureX86_64;
    case 5:
    case 13:
      return kCpuArchitectureARM;
    case 12:
    case 0x8003:
      return kCpuArchitectureARM64;
    case 1:
      return kCpuArchitectureMIPSEL;
    case 0x8006:
      return kCpuArchitectureRISCV64;
    default:
      return kCpuArchitectureUnknown;
  }
}

ProcessSnapshotMinidump::ProcessSnapshotMinidump() = default;
ProcessSnapshotMinidump::~ProcessSnapshotMinidump() = default;

bool ProcessSnapshotMinidump::Initialize(FileReaderInterface* file) {
  if (!reader_.Initialize(file) || !reader_.ReadAt(0, &header_)) return false;
  if (header_.Signature != kMinidumpSignature) {
    LOG(ERROR) << "minidump signature mismatch";
    return false;
  }
  // Only the low 16 bits are compared, so any value in the high 16 bits is accepted.
  if ((header_.Version & 0xFFFF) != kMinidumpVersion) {
    LOG(ERROR) << "minidump version mismatch";
    return false;
  }
  // This order is required. ReadModules needs ReadSkorrelInfo's state. ReadSystemInfo copies
  // fields set by ReadSkorrelInfo and ReadMiscInfo. CheckContext, called from ReadThreads and
  // ReadException, uses the system info. The && chain stops at the first failure.
  if (!(ReadDirectory() && ReadSkorrelInfo() && ReadMiscInfo() && ReadModules() && ReadSystemInfo() &&
        CheckMemoryInfoList() && CheckMemoryList() && ReadThreads() && ReadCustomStreams() && ReadException())) {
    return false;
  }
  // Runs last because it decodes the custom streams using the module count, both set above.
  ReadStack();
  return true;
}

// The returned pointer points into streams_, which only ReadDirectory fills, so it stays valid for
// the object's life.
const MinidumpLocationDescriptor* ProcessSnapshotMinidump::Stream(uint32_t type) const {
  const auto it = streams_.find(type);
  return it == streams_.end() ? nullptr : &it->second;
}

bool ProcessSnapshotMinidump::ReadDirectory() {
  std::vector<uint8_t> bytes;
  // The size is computed in 64 bits so that stream count times entry size cannot overflow.
  if (!reader_.ReadBytes(header_.StreamDirectoryRva, uint64_t{sizeof(MinidumpDirectory)} * header_.NumberOfStreams,
                         &bytes)) {
    return false;
  }
  directory_.resize(header_.NumberOfStreams);
  // This guard means a count of zero never passes an empty vector's data to memcpy.
  if (!bytes.empty()) std::memcpy(directory_.data(), bytes.data(), bytes.size());
  for (const MinidumpDirectory& entry : directory_) {
    // A repeated stream type fails the whole read instead of one of its locations being dropped.
    if (!streams_.emplace(entry.StreamType, entry.Location).second) {
      LOG(ERROR) << "duplicate streams for type " << entry.StreamType;
      return false;
    }
  }
  return true;
}

bool ProcessSnapshotMinidump::ReadSkorrelInfo() {
  const MinidumpLocationDescriptor* location = Stream(kMinidumpStreamTypeSkorrelInfo);
  // A dump without this stream is accepted here, but ReadModules then fails if the dump has a
  // module list.
  if (!location) return true;
  if (location->DataSize < kSkorrelInfoRequiredSize) {
    LOG(ERROR) << "skorrel_info size mismatch";
    return false;
  }
  MinidumpSkorrelInfo info = {};
  // Only the required prefix is read first, into a zeroed struct, so the fields beyond it stay
  // zero unless they are read below.
  if (!reader_.ReadAt(location->Rva, &info, kSkorrelInfoRequiredSize)) return false;
  uint32_t remaining = location->DataSize - kSkorrelInfoRequiredSize;
  // With DataSize equal to the required size, both optional fields stay zero; with room for
  // reserved only, the address mask stays zero.
  if (remaining >= sizeof(info.reserved)) {
    if (!reader_.ReadAt(uint64_t{location->Rva} + offsetof(MinidumpSkorrelInfo, reserved), &info.reserved)) {
      return false;
    }
    remaining -= sizeof(info.reserved);
    if (remaining >= sizeof(info.address_mask) &&
        !reader_.ReadAt(uint64_t{location->Rva} + offsetof(MinidumpSkorrelInfo, address_mask), &info.address_mask)) {
      return false;
    }
  }
  // The version is checked after every read, and a mismatch leaves none of the fields below set.
  if (info.version != kMinidumpSkorrelInfoVersion) {
    LOG(ERROR) << "skorrel_info version mismatch";
    return false;
  }
  skorrel_info_read_ = true;
  skorrel_info_version_ = info.version;
  report_id_ = info.report_id;
  client_id_ = info.client_id;
  module_list_links_ = info.module_list;
  skorrel_info_reserved_ = info.reserved;
  address_mask_ = info.address_mask;
  // The process annotations are read last; if this read fails, the fields above are already set
  // but the whole read still fails.
  return internal::ReadMinidumpSimpleStringDictionary(&reader_, info.simple_annotations, &annotations_simple_map_);
}

bool ProcessSnapshotMinidump::ReadMiscInfo() {
  const MinidumpLocationDescriptor* location = Stream(kMinidumpStreamTypeMiscInfo);
  if (!location) return true;
  // Only the five known record sizes are accepted; any other size fails the read.
  switch (location->DataSize) {
    case kMinidumpMiscInfoSize:
    case kMinidumpMiscInfo2Size:
    case kMinidumpMiscInfo3Size:
    case kMinidumpMiscInfo4Size:
    case kMinidumpMiscInfo5Size:
      break;
    default:
      LOG(ERROR) << "misc_info size mismatch";
      return false;
  }
  MinidumpMiscInfo5 info = {};
  // Reads DataSize bytes into a zeroed copy of the largest form, so any fields a smaller form
  // lacks read as zero.
  if (!reader_.ReadAt(location->Rva, &info, location->DataSize)) return false;
  process_id_ = info.ProcessId;
  process_create_time_ = info.ProcessCreateTime;
  process_user_time_ = info.ProcessUserTime;
  process_kernel_time_ = info.ProcessKernelTime;
  // The build string is taken only from records at least as large as the fourth form.
  if (location->DataSize >= kMinidumpMiscInfo4Size) {
    std::wstring build;
    for (const char16_t c : info.BuildString) {
      // The UTF-16 units are copied up to the first zero, one unit per wchar_t, before conversion
      // to UTF-8.
      if (c == 0) break;
      build += static_cast<wchar_t>(c);
    }
    build_string_ = base::WideToUTF8(build);
    // The text before the first ';' becomes the full version: "abc;def" gives "abc". With no ';',
    // find returns npos and the whole string is kept.
    full_version_ = build_string_.substr(0, build_string_.find(';'));
  }
  return true;
}

bool ProcessSnapshotMinidump::ReadModules() {
  const MinidumpLocationDescriptor* location = Stream(kMinidumpStreamTypeModuleList);
  if (!location) return true;
  // A module list is read only when a skorrel info stream of the known version was read; otherwise
  // the read fails.
  if (!skorrel_info_read_ || skorrel_info_version_ != kMinidumpSkorrelInfoVersion) return false;

  std::map<uint32_t, MinidumpLocationDescriptor> links;
  // An RVA of zero means no module has a link, so every module is read without annotations.
  if (module_list_links_.Rva != 0) {
    std::vector<MinidumpModuleSkorrelInfoLink> entries;
    if (!internal::ReadListElements(&reader_, module_list_links_, "module_skorrel_info_list size mismatch",
                                    &entries)) {
      return false;
    }
    for (const auto& entry : entries) {
      // Two links for the same module index fail the read.
      if (!links.emplace(entry.minidump_module_list_index, entry.location).second) {
        VLOG(1) << "duplicate module_skorrel_info_list minidump_module_list_index " << entry.minidump_module_list_index;
        return false;
      }
    }
  }

  uint32_t count;
  if (!internal::ReadListCount(&reader_, *location, sizeof(MinidumpModule), "module_list size mismatch", &count)) {
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const auto link = links.find(i);
    auto module = std::make_unique<internal::ModuleSnapshotMinidump>();
    // Entries start after the 32-bit count: module 2 sits at Rva + 4 + 2 * sizeof(MinidumpModule),
    // summed in 64 bits.
    if (!module->Initialize(&reader_, uint64_t{location->Rva} + sizeof(uint32_t) + uint64_t{sizeof(MinidumpModule)} * i,
                            link == links.end() ? nullptr : &link->second)) {
      return false;
    }
    modules_.push_back(std::move(module));
  }
  return true;
}

bool ProcessSnapshotMinidump::ReadSystemInfo() {
  const MinidumpLocationDescriptor* location = Stream(kMinidumpStreamTypeSystemInfo);
  if (!location) return true;
  // A record larger than the struct is accepted; only the struct's bytes are read.
  if (location->DataSize < sizeof(MinidumpSystemInfo)) {
    LOG(ERROR) << "system info size mismatch";
    return false;
  }
  MinidumpSystemInfo info;
  if (!reader_.ReadAt(location->Rva, &info)) return false;
  system_ = std::make_unique<internal::SystemSnapshotMinidump>(info, full_version_, address_mask_);
  return true;
}

bool ProcessSnapshotMinidump::CheckMemoryInfoList() {
  const MinidumpLocationDescriptor* location = Stream(kMinidumpStreamTypeMemoryInfoList);
  if (!location) return true;
  MinidumpMemoryInfoList list;
  // Three checks apply. The header must fit and be readable. The entry count must fit in the bytes
  // after the header. The total size must then equal header plus entries exactly. The division
  // check comes first, so the product in the last test cannot exceed DataSize.
  if (location->DataSize < sizeof(list) || !reader_.ReadAt(location->Rva, &list) ||
      list.NumberOfEntries > (location->DataSize - sizeof(list)) / sizeof(internal::MemoryBasicInformation64) ||
      location->DataSize != sizeof(list) + sizeof(internal::MemoryBasicInformation64) * list.NumberOfEntries) {
    LOG(ERROR) << "memory_info_list size mismatch";
    return false;
  }
  return true;
}

bool ProcessSnapshotMinidump::CheckMemoryList() {
  const MinidumpLocationDescriptor* location = Stream(kMinidumpStreamTypeMemoryList);
  if (!location) return true;
  uint32_t count;
  if (location->DataSize < sizeof(count) || !reader_.ReadAt(location->Rva, &count) ||
      uint64_t{sizeof(MinidumpMemoryDescriptor)} * count > location->DataSize - sizeof(count)) {
    LOG(ERROR) << "memory_list size mismatch";
    return false;
  }
  std::vector<uint8_t> descriptors;
  // The descriptors are read only to confirm they lie in the file, and are then dropped.
  return reader_.ReadBytes(uint64_t{location->Rva} + sizeof(count), uint64_t{sizeof(MinidumpMemoryDescriptor)} * count,
                           &descriptors);
}

bool ProcessSnapshotMinidump::CheckContext(const MinidumpLocationDescriptor& location, std::vector<uint8_t>* context) {
  // A zero-sized location means no context and leaves the output empty.
  if (location.DataSize == 0) return true;
  if (!reader_.ReadBytes(location.Rva, location.DataSize, context)) return false;
  // Without a system info stream the architecture is unknown, so any context is accepted.
  const CpuArchitecture architecture =
      system_ ? system_->GetCpuArchitecture() : kCpuArchitectureUnknown;
  uint32_t flags = 0;
  switch (architecture) {
    case kCpuArchitectureX86:
      // A context smaller than the architecture's struct skips the flags read and fails below with
      // flags 0.
      if (context->size() < sizeof(internal::ContextX86)) break;
      std::memcpy(&flags, context->data(), sizeof(flags));
      if (flags & kContextX86Flag) return true;
      break;
    case kCpuArchitectureX86_64:
      if (context->size() < sizeof(internal::Context64)) break;
      std::memcpy(&flags, context->data() + kContextAmd64FlagsOffset, sizeof(flags));
      if (flags & kContextAmd64Flag) return true;
      break;
    default:
      // No context of another architecture is ever converted; its bytes are kept as they are.
      return true;
  }
  LOG(ERROR) << "context of size " << context->size() << " and flags 0x" << std::hex << flags
             << " does not fit the dump's architecture";
  return false;
}

bool ProcessSnapshotMinidump::ReadThreads() {
  const MinidumpLocationDescriptor* location = Stream(kMinidumpStreamTypeThreadList);
  if (!location) return true;

  // Names are keyed by thread id; if an id repeats, the last name in the list is kept.
  std::map<uint32_t, std::string> names;
  if (const MinidumpLocationDescriptor* names_location = Stream(kMinidumpStreamTypeThreadNameList)) {
    std::vector<MinidumpThreadName> entries;
    if (!internal::ReadListElements(&reader_, *names_location, "thread_name_list size mismatch", &entries)) {
      return false;
    }
    for (const auto& entry : entries) {
      std::string name;
      // Any name that cannot be read fails the whole read, even for a thread absent from the
      // thread list.
      if (!reader_.ReadUTF16String(entry.RvaOfThreadName, &name)) return false;
      names[entry.ThreadId] = std::move(name);
    }
  }

  std::vector<MinidumpThread> threads;
  if (!internal::ReadListElements(&reader_, *location, "thread_list size mismatch", &threads)) return false;
  for (const MinidumpThread& thread : threads) {
    std::vector<uint8_t> context;
    if (!CheckContext(thread.ThreadContext, &context)) return false;
    // A thread without an entry in the name list gets an empty name.
    const auto name = names.find(thread.ThreadId);
    threads_.push_back(std::make_unique<internal::ThreadSnapshotMinidump>(
        thread, name == names.end() ? std::string() : name->second, std::move(context)));
  }
  return true;
}

bool ProcessSnapshotMinidump::ReadCustomStreams() {
  // Walks directory_ rather than streams_, so custom streams keep directory order and the index in
  // the log message matches the directory.
  for (size_t index = 0; index < directory_.size(); ++index) {
    const MinidumpDirectory& entry = directory_[index];
    if (!IsCustomStreamType(entry.StreamType)) continue;
    CustomStream stream{entry.StreamType, {}};
    if (!reader_.ReadBytes(entry.Location.Rva, entry.Location.DataSize, &stream.data)) {
      LOG(ERROR) << absl::StrFormat("Failed to read stream with ID 0x%x at index %d", entry.StreamType, index);
      return false;
    }
    custom_streams_.push_back(std::move(stream));
  }
  return true;
}

bool ProcessSnapshotMinidump::ReadException() {
  const MinidumpLocationDescriptor* location = Stream(kMinidumpStreamTypeException);
  if (!location) return true;
  MinidumpExceptionStream stream;
  // A stream larger than the struct is accepted and its extra bytes are ignored.
  if (location->DataSize < sizeof(stream)) {
    LOG(ERROR) << "exception stream size mismatch";
    return false;
  }
  std::vector<uint8_t> context;
  // The context is checked only after the stream is read, since its location comes from the
  // stream.
  if (!reader_.ReadAt(location->Rva, &stream) || !CheckContext(stream.ThreadContext, &context)) return false;
  exception_ = std::make_unique<internal::ExceptionSnapshotMinidump>(stream, std::move(context));
  return true;
}

void ProcessSnapshotMinidump::ReadStack() {
  // Only the first custom stream of the stack type is decoded, and it is found only if
  // IsCustomStreamType accepts that type.
  for (const CustomStream& custom : custom_streams_) {
    if (custom.stream_type != kMinidumpStreamTypeStack) continue;
    StackStream stream;
    std::string error;
    // The decoder gets the module count. On failure, stack_ stays empty and only the error text is
    // logged.
    if (DecodeStackStream(custom.data.data(), custom.data.size(), modules_.size(), &stream, &error)) {
      stack_ = std::move(stream);
    } else {
      LOG(ERROR) << error;
    }
    return;
  }
}

// The header's timestamp is taken as whole seconds.
TimeValue ProcessSnapshotMinidump::SnapshotTime() const { return FromTimeT(header_.TimeDateStamp); }

TimeValue ProcessSnapshotMinidump::ProcessStartTime() const { return FromTimeT(process_create_time_); }

void ProcessSnapshotMinidump::ProcessCPUTimes(TimeValue* user_time, TimeValue* system_time) const {
  *user_time = FromTimeT(process_user_time_);
  *system_time = FromTimeT(process_kernel_time_);
}

const SystemSnapshot* ProcessSnapshotMinidump::System() const { return system_.get(); }

// The pointers do not own their threads and stay valid while this snapshot lives.
std::vector<const ThreadSnapshot*> ProcessSnapshotMinidump::Threads() const {
  std::vector<const ThreadSnapshot*> threads;
  for (const auto& thread : threads_) threads.push_back(thread.get());
  return threads;
}

std::vector<const ModuleSnapshot*> ProcessSnapshotMinidump::Modules() const {
  std::vector<const ModuleSnapshot*> modules;
  for (const auto& module : modules_) modules.push_back(module.get());
  return modules;
}

// Null when the dump has no exception stream.
const ExceptionSnapshot* ProcessSnapshotMinidump::Exception() const { return exception_.get(); }

}  // namespace skorrel
