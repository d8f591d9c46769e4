/*
 * Reads what a module's record points to in target memory: a fixed simple dictionary, a linked
 * annotation list, a bag of extra memory ranges and a linked list of user streams. The public
 * readers pick 32- or 64-bit layouts by the memory's bitness and fetch the record through
 * PEImageReader on each call, so nothing is cached between calls. A read failure is logged and
 * ends or skips only the part it affects, keeping what was gathered. List walks are capped in
 * length, so a cyclic or corrupt list still ends.
 */
#include "skorrel/snapshot/pe_image_annotations_reader.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/logging.h"
#include "skorrel/snapshot/skorrel_info_types.h"

namespace skorrel {
namespace {

// The bytes before the first NUL of a fixed-width field.
std::string FieldString(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// A name of at most `limit` bytes: read in pieces so that a short name near the end of its
// page is not lost to the unreadable page after it. A name that reaches `limit` is cut there; one
// that runs into unreadable memory before its NUL is not known whole, and fails.
bool ReadBoundedCString(const ProcessMemoryRange& memory, WinVMAddress address, size_t limit, std::string* result) {
  result->clear();
  // The buffer is as large as the name limit, so a name within the limit takes a single read when
  // its memory is readable.
  char piece[internal::kAnnotationNameMaxLength];
  while (result->size() < limit) {
    const size_t want = std::min(sizeof(piece), limit - result->size());
    const ssize_t bytes_read = memory.ReadUpTo(address, want, piece);
    // Zero or an error means the next byte cannot be read and no NUL has been seen, so the name is
    // not known whole.
    if (bytes_read <= 0) return false;
    const size_t length = strnlen(piece, static_cast<size_t>(bytes_read));
    result->append(piece, length);
    // A NUL inside this piece ends the name. For example, a 2-byte name whose NUL is the last byte
    // of its page gives a 3-byte read, strnlen 2 < 3, and success without touching the next page.
    // Otherwise the whole piece was name bytes and reading continues after it.
    if (length < static_cast<size_t>(bytes_read)) return true;
    address += bytes_read;
  }
  return true;
}

}  // namespace

PEImageAnnotationsReader::PEImageAnnotationsReader(const ProcessMemoryRange* process_memory,
                                                   const PEImageReader* pe_image_reader, const std::string& name)
    : name_(name), process_memory_(process_memory), pe_image_reader_(pe_image_reader) {}

std::map<std::string, std::string> PEImageAnnotationsReader::SimpleMap() const {
  std::map<std::string, std::string> simple_map;
  if (process_memory_->Is64Bit()) {
    ReadSimpleMap<internal::Traits64>(&simple_map);
  } else {
    ReadSimpleMap<internal::Traits32>(&simple_map);
  }
  return simple_map;
}

std::vector<AnnotationSnapshot> PEImageAnnotationsReader::AnnotationsList() const {
  std::vector<AnnotationSnapshot> list;
  if (process_memory_->Is64Bit()) {
    ReadAnnotationList<internal::Traits64>(&list);
  } else {
    ReadAnnotationList<internal::Traits32>(&list);
  }
  return list;
}

template <class Traits>
void PEImageAnnotationsReader::ReadSimpleMap(std::map<std::string, std::string>* simple_map) const {
  internal::SkorrelInfo<Traits> skorrel_info;
  // With no record, or a record without a dictionary pointer, the map stays empty.
  if (!pe_image_reader_->GetSkorrelInfo(&skorrel_info) || !skorrel_info.simple_annotations) return;

  // The dictionary is 32 KiB, so it is read into the heap instead of the stack.
  auto dictionary = std::make_unique<internal::SimpleStringDictionaryLayout>();
  if (!process_memory_->Read(skorrel_info.simple_annotations, sizeof(*dictionary), dictionary.get())) {
    VLOG(1) << "could not read simple annotations from " << name_;
    return;
  }
  for (const internal::SimpleStringDictionaryEntry& entry : dictionary->entries) {
    std::string key = FieldString(entry.key, sizeof(entry.key));
    // An empty key marks an unused slot.
    if (key.empty()) continue;
    std::string value = FieldString(entry.value, sizeof(entry.value));
    // On a duplicate key, the first entry read is kept.
    if (!simple_map->emplace(key, std::move(value)).second) {
      VLOG(1) << "duplicate simple annotation " << key << " in " << name_;
    }
  }
}

template <class Traits>
void PEImageAnnotationsReader::ReadAnnotationList(std::vector<AnnotationSnapshot>* list) const {
  internal::SkorrelInfo<Traits> skorrel_info;
  if (!pe_image_reader_->GetSkorrelInfo(&skorrel_info) || !skorrel_info.annotations_list) return;

  internal::AnnotationList<Traits> annotation_list;
  if (!process_memory_->Read(skorrel_info.annotations_list, sizeof(annotation_list), &annotation_list)) {
    VLOG(1) << "could not read annotations list object in " << name_;
    return;
  }

  // The walk starts at the head node's link and stops at the list's tail address.
  // kAnnotationListMaxNodes also ends a walk that never reaches the tail.
  WinVMAddress current = annotation_list.head.link_node;
  for (size_t index = 0; current != annotation_list.tail_pointer && index < internal::kAnnotationListMaxNodes;
       ++index) {
    internal::Annotation<Traits> node;
    if (!process_memory_->Read(current, sizeof(node), &node)) {
      VLOG(1) << "could not read annotation at index " << index << " in " << name_;
      return;
    }
    // The link is taken before any skip, so skipped or unreadable nodes still advance the walk.
    current = node.link_node;
    // Size 0 marks a cleared annotation; it stays linked but is not reported.
    if (node.size == 0) continue;

    AnnotationSnapshot snapshot;
    // An unreadable name drops only this node.
    if (!ReadBoundedCString(*process_memory_, node.name, internal::kAnnotationNameMaxLength, &snapshot.name)) {
      VLOG(1) << "could not read annotation name at index " << index << " in " << name_;
      continue;
    }
    snapshot.type = node.type;
    // A value longer than kAnnotationValueSizeMax is cut to that length rather than dropped.
    snapshot.value.resize(std::min(node.size, internal::kAnnotationValueSizeMax));
    if (!process_memory_->Read(node.value, snapshot.value.size(), snapshot.value.data())) {
      VLOG(1) << "could not read annotation value at index " << index << " in " << name_;
      continue;
    }
    list->push_back(std::move(snapshot));
  }
}

namespace internal {

void ReadExtraMemoryRanges(const ProcessMemoryRange& memory, WinVMAddress address, const std::string& module_name,
                           std::vector<AddressRange>* ranges) {
  SimpleAddressRangeBagLayout bag;
  if (!memory.Read(address, sizeof(bag), &bag)) {
    VLOG(1) << "could not read simple address_ranges from " << module_name;
    return;
  }
  for (const SimpleAddressRangeBagEntry& entry : bag.entries) {
    // (0, 0) marks an empty slot in the fixed bag.
    if (entry.base == 0 && entry.size == 0) continue;
    ranges->push_back(AddressRange{entry.base, entry.size});
  }
  auto less = [](const AddressRange& a, const AddressRange& b) {
    return a.base != b.base ? a.base < b.base : a.size < b.size;
  };
  // Sorting by base, then size, puts equal ranges next to each other, so std::unique removes
  // repeats, including repeats of ranges `ranges` already held.
  std::sort(ranges->begin(), ranges->end(), less);
  ranges->erase(std::unique(ranges->begin(), ranges->end()), ranges->end());
}

std::vector<UserDataStream> ReadUserDataStreams(const ProcessMemoryRange& memory, WinVMAddress head,
                                                const std::string& module_name) {
  std::vector<UserDataStream> streams;
  WinVMAddress current = head;
  // A null link ends the list. The check below stops the walk before reading entry number
  // kMaxUserDataStreams + 1, so at most 1024 entries are read.
  for (size_t visited = 0; current != 0; ++visited) {
    if (visited == kMaxUserDataStreams) {
      VLOG(1) << "user data stream list longer than " << kMaxUserDataStreams << " entries in " << module_name;
      break;
    }
    UserDataMinidumpStreamListEntry entry;
    if (!memory.Read(current, sizeof(entry), &entry)) {
      VLOG(1) << "could not read user data stream entry from " << module_name;
      break;
    }
    // Zero-size entries are left out, but their link is still followed.
    if (entry.size != 0) streams.push_back(UserDataStream{entry.stream_type, AddressRange{entry.base_address, entry.size}});
    current = entry.next;
  }
  return streams;
}

}  // namespace internal
}  // namespace skorrel
