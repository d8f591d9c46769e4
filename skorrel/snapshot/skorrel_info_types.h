#ifndef SKORREL_SNAPSHOT_SKORREL_INFO_TYPES_H_
#define SKORREL_SNAPSHOT_SKORREL_INFO_TYPES_H_

// The module information record and everything it points to, as a client lays them out in its
// own memory. The client publishes through these very declarations and the handler reads
// through them, so the two sides cannot drift apart. Header-only, and free of system headers,
// so that the client library and the decoders can both include it.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "skorrel/snapshot/process_types.h"

namespace skorrel {
namespace internal {

// The client's own pointer width.
using NativeTraits = std::conditional_t<sizeof(void*) == 8, Traits64, Traits32>;

constexpr uint32_t kSkorrelInfoSignature = 0x534B726C;  // 'SKrl'
constexpr uint32_t kSkorrelInfoVersion = 1;
constexpr char kSkorrelInfoSectionName[] = "SKRLinfo";

// TriState values of the option bytes.
constexpr uint8_t kTriStateUnset = 0;
constexpr uint8_t kTriStateEnabled = 1;
constexpr uint8_t kTriStateDisabled = 2;

template <class Traits>
struct SkorrelInfo {
  static constexpr uint32_t kSignature = kSkorrelInfoSignature;
  static constexpr uint32_t kVersion = kSkorrelInfoVersion;

  uint32_t signature;
  uint32_t size;
  uint32_t version;
  uint32_t indirectly_referenced_memory_cap;
  uint32_t padding_0;
  uint8_t handler_behavior;                     // TriState; disabled means no dump
  uint8_t system_crash_reporter_forwarding;     // TriState
  uint8_t gather_indirectly_referenced_memory;  // TriState
  uint8_t padding_1;
  typename Traits::Pointer extra_memory_ranges;             // SimpleAddressRangeBag
  typename Traits::Pointer simple_annotations;              // SimpleStringDictionary
  typename Traits::Pointer user_data_minidump_stream_head;  // UserDataMinidumpStreamListEntry
  typename Traits::Pointer annotations_list;                // AnnotationList
};

// One entry of the 64-entry string dictionary; an empty key marks an unused entry.
struct SimpleStringDictionaryEntry {
  static constexpr size_t kKeySize = 256;
  static constexpr size_t kValueSize = 256;
  char key[kKeySize];
  char value[kValueSize];
};
constexpr size_t kSimpleStringDictionaryEntries = 64;
struct SimpleStringDictionaryLayout {
  SimpleStringDictionaryEntry entries[kSimpleStringDictionaryEntries];
};

// Same in both bitnesses; (0, 0) marks an unused entry.
struct SimpleAddressRangeBagEntry {
  uint64_t base;
  uint64_t size;
};
constexpr size_t kSimpleAddressRangeBagEntries = 64;
struct SimpleAddressRangeBagLayout {
  SimpleAddressRangeBagEntry entries[kSimpleAddressRangeBagEntries];
};

// Same in both bitnesses.
struct UserDataMinidumpStreamListEntry {
  uint64_t next;
  uint64_t base_address;
  uint64_t size;
  uint32_t stream_type;
  uint32_t padding;
};

template <class Traits>
struct Annotation {
  typename Traits::Pointer link_node;
  typename Traits::Pointer name;
  typename Traits::Pointer value;
  uint32_t size;  // 0: not set
  uint16_t type;
  uint16_t padding;
};

// The annotations are the nodes from head.link_node up to, not including, the node at
// tail_pointer (normally &tail).
template <class Traits>
struct AnnotationList {
  typename Traits::Pointer tail_pointer;
  Annotation<Traits> head;
  Annotation<Traits> tail;
};

constexpr uint16_t kAnnotationTypeString = 1;
constexpr size_t kAnnotationNameMaxLength = 256;
constexpr uint32_t kAnnotationValueSizeMax = 20480;
constexpr size_t kAnnotationListMaxNodes = 400;

#define SKORREL_INFO_ASSERT_SIZE(type, size) static_assert(sizeof(type) == (size), #type " size")
#define SKORREL_INFO_ASSERT_OFFSET(type, field, offset) \
  static_assert(offsetof(type, field) == (offset), #type "::" #field " offset")

SKORREL_INFO_ASSERT_SIZE(SkorrelInfo<Traits64>, 56);
SKORREL_INFO_ASSERT_SIZE(SkorrelInfo<Traits32>, 40);
SKORREL_INFO_ASSERT_OFFSET(SkorrelInfo<Traits64>, size, 4);
SKORREL_INFO_ASSERT_OFFSET(SkorrelInfo<Traits64>, version, 8);
SKORREL_INFO_ASSERT_OFFSET(SkorrelInfo<Traits64>, indirectly_referenced_memory_cap, 12);
SKORREL_INFO_ASSERT_OFFSET(SkorrelInfo<Traits64>, handler_behavior, 20);
SKORREL_INFO_ASSERT_OFFSET(SkorrelInfo<Traits64>, system_crash_reporter_forwarding, 21);
SKORREL_INFO_ASSERT_OFFSET(SkorrelInfo<Traits64>, gather_indirectly_referenced_memory, 22);
SKORREL_INFO_ASSERT_OFFSET(SkorrelInfo<Traits64>, extra_memory_ranges, 24);
SKORREL_INFO_ASSERT_OFFSET(SkorrelInfo<Traits64>, simple_annotations, 32);
SKORREL_INFO_ASSERT_OFFSET(SkorrelInfo<Traits64>, user_data_minidump_stream_head, 40);
SKORREL_INFO_ASSERT_OFFSET(SkorrelInfo<Traits64>, annotations_list, 48);
SKORREL_INFO_ASSERT_OFFSET(SkorrelInfo<Traits32>, handler_behavior, 20);
SKORREL_INFO_ASSERT_OFFSET(SkorrelInfo<Traits32>, extra_memory_ranges, 24);
SKORREL_INFO_ASSERT_OFFSET(SkorrelInfo<Traits32>, simple_annotations, 28);
SKORREL_INFO_ASSERT_OFFSET(SkorrelInfo<Traits32>, user_data_minidump_stream_head, 32);
SKORREL_INFO_ASSERT_OFFSET(SkorrelInfo<Traits32>, annotations_list, 36);

SKORREL_INFO_ASSERT_SIZE(SimpleStringDictionaryEntry, 512);
SKORREL_INFO_ASSERT_SIZE(SimpleStringDictionaryLayout, 32768);
SKORREL_INFO_ASSERT_OFFSET(SimpleStringDictionaryEntry, value, 256);
SKORREL_INFO_ASSERT_SIZE(SimpleAddressRangeBagLayout, 1024);
SKORREL_INFO_ASSERT_OFFSET(SimpleAddressRangeBagEntry, size, 8);

SKORREL_INFO_ASSERT_SIZE(UserDataMinidumpStreamListEntry, 32);
SKORREL_INFO_ASSERT_OFFSET(UserDataMinidumpStreamListEntry, base_address, 8);
SKORREL_INFO_ASSERT_OFFSET(UserDataMinidumpStreamListEntry, size, 16);
SKORREL_INFO_ASSERT_OFFSET(UserDataMinidumpStreamListEntry, stream_type, 24);

SKORREL_INFO_ASSERT_SIZE(Annotation<Traits64>, 32);
SKORREL_INFO_ASSERT_SIZE(Annotation<Traits32>, 20);
SKORREL_INFO_ASSERT_OFFSET(Annotation<Traits64>, name, 8);
SKORREL_INFO_ASSERT_OFFSET(Annotation<Traits64>, value, 16);
SKORREL_INFO_ASSERT_OFFSET(Annotation<Traits64>, size, 24);
SKORREL_INFO_ASSERT_OFFSET(Annotation<Traits64>, type, 28);
SKORREL_INFO_ASSERT_OFFSET(Annotation<Traits32>, name, 4);
SKORREL_INFO_ASSERT_OFFSET(Annotation<Traits32>, value, 8);
SKORREL_INFO_ASSERT_OFFSET(Annotation<Traits32>, size, 12);
SKORREL_INFO_ASSERT_OFFSET(Annotation<Traits32>, type, 16);
SKORREL_INFO_ASSERT_SIZE(AnnotationList<Traits64>, 72);
SKORREL_INFO_ASSERT_SIZE(AnnotationList<Traits32>, 44);
SKORREL_INFO_ASSERT_OFFSET(AnnotationList<Traits64>, head, 8);
SKORREL_INFO_ASSERT_OFFSET(AnnotationList<Traits64>, tail, 40);
SKORREL_INFO_ASSERT_OFFSET(AnnotationList<Traits32>, head, 4);
SKORREL_INFO_ASSERT_OFFSET(AnnotationList<Traits32>, tail, 24);

#undef SKORREL_INFO_ASSERT_SIZE
#undef SKORREL_INFO_ASSERT_OFFSET

}  // namespace internal
}  // namespace skorrel

#endif  // SKORREL_SNAPSHOT_SKORREL_INFO_TYPES_H_
