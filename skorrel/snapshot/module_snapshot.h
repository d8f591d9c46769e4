#ifndef SKORREL_SNAPSHOT_MODULE_SNAPSHOT_H_
#define SKORREL_SNAPSHOT_MODULE_SNAPSHOT_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "skorrel/snapshot/pe_image_annotations_reader.h"
#include "skorrel/snapshot/target_decoders.h"
#include "skorrel/util/uuid.h"

namespace skorrel {

// A minidump stream that a module asks for: its type and the target range whose bytes are its
// contents, read only when the dump is written.
struct UserMinidumpStream {
  uint32_t stream_type = 0;
  AddressRange range;
};

// One loaded module of a snapshot.
class ModuleSnapshot {
 public:
  enum ModuleType : uint32_t {
    kModuleTypeUnknown = 0,
    kModuleTypeExecutable = 1,
    kModuleTypeSharedLibrary = 2,
    kModuleTypeLoadableModule = 3,
  };

  virtual ~ModuleSnapshot() = default;

  virtual std::string Name() const = 0;
  virtual uint64_t Address() const = 0;
  virtual uint64_t Size() const = 0;
  virtual uint32_t Timestamp() const = 0;
  virtual void FileVersion(uint16_t* version_0, uint16_t* version_1, uint16_t* version_2,
                           uint16_t* version_3) const = 0;
  virtual void SourceVersion(uint16_t* version_0, uint16_t* version_1, uint16_t* version_2,
                             uint16_t* version_3) const = 0;
  virtual ModuleType GetModuleType() const = 0;
  virtual void UUIDAndAge(UUID* uuid, uint32_t* age) const = 0;
  virtual std::string DebugFileName() const = 0;
  virtual std::vector<uint8_t> BuildID() const = 0;
  virtual std::vector<std::string> AnnotationsVector() const = 0;
  virtual std::map<std::string, std::string> AnnotationsSimpleMap() const = 0;
  virtual std::vector<AnnotationSnapshot> AnnotationObjects() const = 0;
  virtual std::vector<AddressRange> ExtraMemoryRanges() const = 0;
  virtual std::vector<UserMinidumpStream> CustomMinidumpStreams() const = 0;
};

}  // namespace skorrel

#endif  // SKORREL_SNAPSHOT_MODULE_SNAPSHOT_H_
