#ifndef SKORREL_SNAPSHOT_TEST_TEST_SNAPSHOTS_H_
#define SKORREL_SNAPSHOT_TEST_TEST_SNAPSHOTS_H_

// Snapshots whose every answer a test sets, for the code that consumes snapshots (the minidump
// writer and the pipeline) to be tested without a target process.

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "skorrel/snapshot/process_snapshot.h"

namespace skorrel::test {

// The objects a list of owners holds, as the interfaces hand them out.
template <class Interface, class Owned>
std::vector<const Interface*> Pointers(const std::vector<std::unique_ptr<Owned>>& owners) {
  // Owner order is kept, and a null owner gives a null pointer. The pointers own nothing and
  // dangle once the owners are destroyed.
  std::vector<const Interface*> pointers;
  for (const auto& owner : owners) pointers.push_back(owner.get());
  return pointers;
}

// A range with bytes of its own; `readable` false makes every read fail.
class TestMemorySnapshot final : public MemorySnapshot {
 public:
  TestMemorySnapshot(uint64_t address, std::string bytes, bool readable = true)
      : address_(address), bytes_(std::move(bytes)), readable_(readable) {}

  uint64_t Address() const override { return address_; }
  size_t Size() const override { return bytes_.size(); }
  // Hands the delegate a copy, so nothing it does to the buffer changes the stored bytes, and
  // returns the delegate's own result. An unreadable range fails without calling the delegate.
  bool Read(Delegate* delegate) const override {
    if (!readable_) return false;
    std::string copy = bytes_;
    return delegate->MemorySnapshotDelegateRead(copy.data(), copy.size());
  }
  // Merges with another test range when they touch, taking each byte from whichever has it.
  std::unique_ptr<const MemorySnapshot> MergeWithOtherSnapshot(const MemorySnapshot* other) const override {
    // Any other MemorySnapshot type yields no merge.
    const auto* test_other = dynamic_cast<const TestMemorySnapshot*>(other);
    const std::optional<AddressRange> merged = test_other ? DetermineMergedRange(*this, *other) : std::nullopt;
    if (!merged) return nullptr;
    // Starts out all zero, so bytes inside the merged range that neither part covers stay 0.
    std::string bytes(merged->size, '\0');
    // The other range is written second, so where both cover a byte, the other's value wins.
    // Example: this at 0x1000 holding "abcd" and the other at 0x1002 holding "XYZ", merged to 5
    // bytes at 0x1000, give "abXYZ".
    for (const TestMemorySnapshot* part : {this, test_other}) {
      bytes.replace(part->address_ - merged->base, part->bytes_.size(), part->bytes_);
    }
    // The merged range is readable only when both parts are.
    return std::make_unique<TestMemorySnapshot>(merged->base, bytes, readable_ && test_other->readable_);
  }

 private:
  uint64_t address_;
  std::string bytes_;
  bool readable_;
};

class TestThreadSnapshot final : public ThreadSnapshot {
 public:
  // The context points at this object's own x86_64_, so it is valid only while this object lives.
  // x86_ is not linked into the context here.
  TestThreadSnapshot() { context_.architecture = kCpuArchitectureX86_64, context_.x86_64 = &x86_64_; }

  const CpuContext* Context() const override { return &context_; }
  // Null until a test sets stack_.
  const MemorySnapshot* Stack() const override { return stack_.get(); }
  uint64_t ThreadID() const override { return id_; }
  std::string ThreadName() const override { return name_; }
  int SuspendCount() const override { return suspend_count_; }
  int Priority() const override { return priority_; }
  uint64_t ThreadSpecificDataAddress() const override { return teb_; }
  std::vector<const MemorySnapshot*> ExtraMemory() const override {
    return Pointers<MemorySnapshot>(extra_memory_);
  }

  CpuContextX86_64 x86_64_ = {};
  CpuContextX86 x86_ = {};
  CpuContext context_;
  std::unique_ptr<TestMemorySnapshot> stack_;
  uint64_t id_ = 0;
  std::string name_;
  int suspend_count_ = 0;
  int priority_ = 0;
  uint64_t teb_ = 0;
  std::vector<std::unique_ptr<TestMemorySnapshot>> extra_memory_;
};

class TestExceptionSnapshot final : public ExceptionSnapshot {
 public:
  // Wired the same way as TestThreadSnapshot: architecture x86-64, with the context pointing at
  // its own x86_64_.
  TestExceptionSnapshot() { context_.architecture = kCpuArchitectureX86_64, context_.x86_64 = &x86_64_; }

  const CpuContext* Context() const override { return &context_; }
  uint64_t ThreadID() const override { return thread_id_; }
  uint32_t Exception() const override { return code_; }
  uint32_t ExceptionInfo() const override { return flags_; }
  uint64_t ExceptionAddress() const override { return address_; }
  // Returned by reference, so it lives as long as this snapshot.
  const std::vector<uint64_t>& Codes() const override { return codes_; }
  std::vector<const MemorySnapshot*> ExtraMemory() const override {
    return Pointers<MemorySnapshot>(extra_memory_);
  }

  CpuContextX86_64 x86_64_ = {};
  CpuContextX86 x86_ = {};
  CpuContext context_;
  uint64_t thread_id_ = 0;
  uint32_t code_ = 0;
  uint32_t flags_ = 0;
  uint64_t address_ = 0;
  std::vector<uint64_t> codes_;
  std::vector<std::unique_ptr<TestMemorySnapshot>> extra_memory_;
};

class TestModuleSnapshot final : public ModuleSnapshot {
 public:
  std::string Name() const override { return name_; }
  uint64_t Address() const override { return address_; }
  uint64_t Size() const override { return size_; }
  uint32_t Timestamp() const override { return timestamp_; }
  void FileVersion(uint16_t* v0, uint16_t* v1, uint16_t* v2, uint16_t* v3) const override {
    *v0 = file_version_[0], *v1 = file_version_[1], *v2 = file_version_[2], *v3 = file_version_[3];
  }
  void SourceVersion(uint16_t* v0, uint16_t* v1, uint16_t* v2, uint16_t* v3) const override {
    *v0 = source_version_[0], *v1 = source_version_[1], *v2 = source_version_[2], *v3 = source_version_[3];
  }
  ModuleType GetModuleType() const override { return type_; }
  void UUIDAndAge(UUID* uuid, uint32_t* age) const override { *uuid = uuid_, *age = age_; }
  std::string DebugFileName() const override { return debug_file_name_; }
  // BuildID and ExtraMemoryRanges are always empty and have no field to set.
  std::vector<uint8_t> BuildID() const override { return {}; }
  std::vector<std::string> AnnotationsVector() const override { return annotations_vector_; }
  std::map<std::string, std::string> AnnotationsSimpleMap() const override { return annotations_simple_map_; }
  std::vector<AnnotationSnapshot> AnnotationObjects() const override { return annotation_objects_; }
  std::vector<AddressRange> ExtraMemoryRanges() const override { return {}; }
  std::vector<UserMinidumpStream> CustomMinidumpStreams() const override { return custom_streams_; }

  std::string name_;
  uint64_t address_ = 0;
  uint64_t size_ = 0;
  uint32_t timestamp_ = 0;
  uint16_t file_version_[4] = {};
  uint16_t source_version_[4] = {};
  ModuleType type_ = kModuleTypeUnknown;
  UUID uuid_;
  uint32_t age_ = 0;
  std::string debug_file_name_;
  std::vector<std::string> annotations_vector_;
  std::map<std::string, std::string> annotations_simple_map_;
  std::vector<AnnotationSnapshot> annotation_objects_;
  std::vector<UserMinidumpStream> custom_streams_;
};

class TestSystemSnapshot final : public SystemSnapshot {
 public:
  CpuArchitecture GetCpuArchitecture() const override { return architecture_; }
  uint32_t CpuRevision() const override { return revision_; }
  uint8_t CpuCount() const override { return count_; }
  std::string CpuVendor() const override { return vendor_; }
  void CpuFrequency(uint64_t* current_hz, uint64_t* max_hz) const override {
    *current_hz = current_hz_, *max_hz = max_hz_;
  }
  uint32_t CpuX86Signature() const override { return signature_; }
  uint64_t CpuX86Features() const override { return features_; }
  uint64_t CpuX86ExtendedFeatures() const override { return extended_features_; }
  uint32_t CpuX86Leaf7Features() const override { return leaf7_features_; }
  bool CpuX86SupportsDAZ() const override { return supports_daz_; }
  // The operating system is always Windows and MachineDescription is always empty; every other
  // answer comes from the fields below.
  OperatingSystem GetOperatingSystem() const override { return kOperatingSystemWindows; }
  bool OSServer() const override { return server_; }
  void OSVersion(int* major, int* minor, int* bugfix, std::string* build) const override {
    *major = major_, *minor = minor_, *bugfix = bugfix_, *build = build_;
  }
  std::string OSVersionFull() const override { return version_full_; }
  std::string MachineDescription() const override { return std::string(); }
  bool NXEnabled() const override { return nx_; }
  void TimeZone(DaylightSavingTimeStatus* dst_status, int* standard_offset_seconds, int* daylight_offset_seconds,
                std::string* standard_name, std::string* daylight_name) const override {
    *dst_status = dst_status_, *standard_offset_seconds = standard_offset_, *daylight_offset_seconds = daylight_offset_;
    *standard_name = standard_name_, *daylight_name = daylight_name_;
  }
  uint64_t AddressMask() const override { return address_mask_; }

  // The defaults describe one x86-64 CPU with the GenuineIntel vendor string, and zeros elsewhere.
  CpuArchitecture architecture_ = kCpuArchitectureX86_64;
  uint32_t revision_ = 0;
  uint8_t count_ = 1;
  std::string vendor_ = "GenuineIntel";
  uint64_t current_hz_ = 0;
  uint64_t max_hz_ = 0;
  uint32_t signature_ = 0;
  uint64_t features_ = 0;
  uint64_t extended_features_ = 0;
  uint32_t leaf7_features_ = 0;
  bool supports_daz_ = false;
  bool server_ = false;
  int major_ = 0, minor_ = 0, bugfix_ = 0;
  std::string build_;
  std::string version_full_;
  bool nx_ = false;
  DaylightSavingTimeStatus dst_status_ = kDoesNotObserveDaylightSavingTime;
  int standard_offset_ = 0;
  int daylight_offset_ = 0;
  std::string standard_name_;
  std::string daylight_name_;
  uint64_t address_mask_ = 0;
};

// Reads its ranges from a map of address to bytes.
class TestProcessMemory final : public ProcessMemory {
 public:
  std::map<uint64_t, std::string> ranges_;

 private:
  // Scans the ranges in address order and reads from the first one containing `address`. It stops
  // at that range's end, even when another range begins right there. Example: with 0x10 bytes at
  // 0x1000, a read of 0x20 at 0x1008 gives 8 bytes. When no range contains `address`, the result
  // is -1.
  ssize_t ReadUpToImpl(WinVMAddress address, size_t size, void* buffer) const override {
    for (const auto& [base, bytes] : ranges_) {
      if (address >= base && address - base < bytes.size()) {
        const size_t n = std::min(size, bytes.size() - static_cast<size_t>(address - base));
        std::memcpy(buffer, bytes.data() + (address - base), n);
        return static_cast<ssize_t>(n);
      }
    }
    return -1;
  }
};

// Every answer is a field; lists come back as plain pointers to objects the snapshot owns.
class TestProcessSnapshot final : public ProcessSnapshot {
 public:
  uint32_t ProcessID() const override { return process_id_; }
  uint32_t ParentProcessID() const override { return parent_process_id_; }
  TimeValue SnapshotTime() const override { return snapshot_time_; }
  TimeValue ProcessStartTime() const override { return start_time_; }
  void ProcessCPUTimes(TimeValue* user_time, TimeValue* system_time) const override {
    *user_time = user_time_, *system_time = system_time_;
  }
  const UUID& ReportID() const override { return report_id_; }
  const UUID& ClientID() const override { return client_id_; }
  const std::map<std::string, std::string>& AnnotationsSimpleMap() const override { return annotations_; }
  const SystemSnapshot* System() const override { return &system_; }
  std::vector<const ThreadSnapshot*> Threads() const override { return Pointers<ThreadSnapshot>(threads_); }
  std::vector<const ModuleSnapshot*> Modules() const override { return Pointers<ModuleSnapshot>(modules_); }
  std::vector<UnloadedModuleSnapshot> UnloadedModules() const override { return unloaded_modules_; }
  // Null when no exception was set.
  const ExceptionSnapshot* Exception() const override { return exception_.get(); }
  // Pointers into memory_map_; adding regions afterwards may move them.
  std::vector<const MemoryMapRegionSnapshot*> MemoryMap() const override {
    std::vector<const MemoryMapRegionSnapshot*> regions;
    for (const auto& r : memory_map_) regions.push_back(&r);
    return regions;
  }
  std::vector<HandleSnapshot> Handles() const override { return handles_; }
  std::vector<const MemorySnapshot*> ExtraMemory() const override {
    return Pointers<MemorySnapshot>(extra_memory_);
  }
  const ProcessMemory* Memory() const override { return &memory_; }

  // Appends a module and returns it for the test to fill in; the snapshot keeps ownership.
  TestModuleSnapshot* AddModule() { return modules_.emplace_back(std::make_unique<TestModuleSnapshot>()).get(); }

  uint32_t process_id_ = 0;
  uint32_t parent_process_id_ = 0;
  TimeValue snapshot_time_;
  TimeValue start_time_;
  TimeValue user_time_;
  TimeValue system_time_;
  UUID report_id_;
  UUID client_id_;
  std::map<std::string, std::string> annotations_;
  TestSystemSnapshot system_;
  std::vector<std::unique_ptr<TestThreadSnapshot>> threads_;
  std::vector<std::unique_ptr<TestModuleSnapshot>> modules_;
  std::vector<UnloadedModuleSnapshot> unloaded_modules_;
  std::unique_ptr<TestExceptionSnapshot> exception_;
  std::vector<MemoryMapRegionSnapshot> memory_map_;
  std::vector<HandleSnapshot> handles_;
  std::vector<std::unique_ptr<TestMemorySnapshot>> extra_memory_;
  TestProcessMemory memory_;
};

}  // namespace skorrel::test

#endif  // SKORREL_SNAPSHOT_TEST_TEST_SNAPSHOTS_H_
