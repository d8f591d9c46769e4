#ifndef SKORREL_SNAPSHOT_PE_IMAGE_ANNOTATIONS_READER_H_
#define SKORREL_SNAPSHOT_PE_IMAGE_ANNOTATIONS_READER_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "skorrel/snapshot/pe_image_reader.h"
#include "skorrel/snapshot/process_memory_range.h"
#include "skorrel/snapshot/target_decoders.h"

namespace skorrel {

// One typed annotation out of a module's annotation list.
struct AnnotationSnapshot {
  std::string name;
  uint16_t type = 0;
  std::vector<uint8_t> value;
  bool operator==(const AnnotationSnapshot&) const = default;
};

// Reads the simple dictionary and the annotation list that a module's record points to. What a
// target can make these reads cost is fixed: one 32 KiB dictionary read, and at most 400 list
// nodes with a 256-byte name and a 20 KiB value each.
class PEImageAnnotationsReader {
 public:
  // Both must outlive this object. `process_memory` covers the target's address space.
  PEImageAnnotationsReader(const ProcessMemoryRange* process_memory, const PEImageReader* pe_image_reader,
                           const std::string& name);
  PEImageAnnotationsReader(const PEImageAnnotationsReader&) = delete;
  PEImageAnnotationsReader& operator=(const PEImageAnnotationsReader&) = delete;
  ~PEImageAnnotationsReader() = default;

  std::map<std::string, std::string> SimpleMap() const;
  std::vector<AnnotationSnapshot> AnnotationsList() const;

 private:
  template <class Traits>
  void ReadSimpleMap(std::map<std::string, std::string>* simple_map) const;
  template <class Traits>
  void ReadAnnotationList(std::vector<AnnotationSnapshot>* list) const;

  std::string name_;
  const ProcessMemoryRange* process_memory_;
  const PEImageReader* pe_image_reader_;
};

namespace internal {

// Reads a 64-entry range bag at `address` into `ranges`, adding every entry but (0, 0). The
// result is kept ordered by base, then size, without duplicates.
void ReadExtraMemoryRanges(const ProcessMemoryRange& memory, WinVMAddress address, const std::string& module_name,
                           std::vector<AddressRange>* ranges);

struct UserDataStream {
  uint32_t stream_type = 0;
  AddressRange range;
  bool operator==(const UserDataStream&) const = default;
};

// A list longer than this is a corrupt or cyclic one; the walk ends there.
constexpr size_t kMaxUserDataStreams = 1024;

// Follows the user stream list from `head`, in list order.
std::vector<UserDataStream> ReadUserDataStreams(const ProcessMemoryRange& memory, WinVMAddress head,
                                                const std::string& module_name);

}  // namespace internal
}  // namespace skorrel

#endif  // SKORREL_SNAPSHOT_PE_IMAGE_ANNOTATIONS_READER_H_
