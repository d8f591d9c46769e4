#include "skorrel/client/skorrel_info.h"

#include <cstring>
#include <memory>
#include <mutex>

namespace skorrel {

namespace {

using Pointer = internal::NativeTraits::Pointer;

// In a section of its own so that a handler can find it from the module's headers alone. Only
// the header is set in the image; the pointers are filled in as things are published.
__attribute__((section("SKRLinfo"), used)) SkorrelInfo g_skorrel_info = {
    SkorrelInfo::kSignature, sizeof(SkorrelInfo), SkorrelInfo::kVersion, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

template <class T>
Pointer AddressOf(T* object) {
  return static_cast<Pointer>(reinterpret_cast<uintptr_t>(object));
}

// Pointers in the record are written once, with release order, after the object they point to
// is complete: a handler reading a suspended process sees either nothing or the whole object.
void Publish(Pointer* field, Pointer value) { __atomic_store_n(field, value, __ATOMIC_RELEASE); }

}  // namespace

SkorrelInfo* GetSkorrelInfo() { return &g_skorrel_info; }

SimpleStringDictionary* GetOrCreateSimpleAnnotations() {
  // Deliberately never freed: a crash at any moment may need it.
  static SimpleStringDictionary* const dictionary = [] {
    SimpleStringDictionary* created = std::make_unique<SimpleStringDictionary>().release();
    Publish(&g_skorrel_info.simple_annotations, AddressOf(created));
    return created;
  }();
  return dictionary;
}

void SetHandlerBehavior(uint8_t tri_state) { g_skorrel_info.handler_behavior = tri_state; }

void SetSystemCrashReporterForwarding(uint8_t tri_state) {
  g_skorrel_info.system_crash_reporter_forwarding = tri_state;
}

void SetGatherIndirectlyReferencedMemory(uint8_t tri_state, uint32_t cap) {
  g_skorrel_info.indirectly_referenced_memory_cap = cap;
  g_skorrel_info.gather_indirectly_referenced_memory = tri_state;
}

SimpleAddressRangeBag::SimpleAddressRangeBag() { std::memset(&layout_, 0, sizeof(layout_)); }

bool SimpleAddressRangeBag::Insert(const void* base, size_t size) {
  if (!base || size == 0) return false;
  const uint64_t address = reinterpret_cast<uintptr_t>(base);
  internal::SimpleAddressRangeBagEntry* free_entry = nullptr;
  for (internal::SimpleAddressRangeBagEntry& entry : layout_.entries) {
    if (entry.base == address && entry.size == size) return true;
    if (!free_entry && entry.base == 0 && entry.size == 0) free_entry = &entry;
  }
  if (!free_entry) return false;
  // The size first: a half-written entry then reads as (0, size) or a whole one, never as a
  // stray base with a size from an older entry.
  __atomic_store_n(&free_entry->size, size, __ATOMIC_RELAXED);
  __atomic_store_n(&free_entry->base, address, __ATOMIC_RELEASE);
  return true;
}

bool SimpleAddressRangeBag::Remove(const void* base, size_t size) {
  const uint64_t address = reinterpret_cast<uintptr_t>(base);
  for (internal::SimpleAddressRangeBagEntry& entry : layout_.entries) {
    if (entry.base == address && entry.size == size) {
      entry.base = 0;
      entry.size = 0;
      return true;
    }
  }
  return false;
}

size_t SimpleAddressRangeBag::size() const {
  size_t count = 0;
  for (const internal::SimpleAddressRangeBagEntry& entry : layout_.entries) {
    count += entry.base != 0 || entry.size != 0;
  }
  return count;
}

SimpleAddressRangeBag* GetOrCreateExtraMemoryRanges() {
  static SimpleAddressRangeBag* const bag = [] {
    SimpleAddressRangeBag* created = std::make_unique<SimpleAddressRangeBag>().release();
    Publish(&g_skorrel_info.extra_memory_ranges, AddressOf(created));
    return created;
  }();
  return bag;
}

void AddUserDataMinidumpStream(uint32_t stream_type, const void* data, size_t size) {
  static std::mutex lock;
  static internal::UserDataMinidumpStreamListEntry* last = nullptr;

  auto entry = std::make_unique<internal::UserDataMinidumpStreamListEntry>();
  entry->next = 0;
  entry->base_address = reinterpret_cast<uintptr_t>(data);
  entry->size = size;
  entry->stream_type = stream_type;
  entry->padding = 0;

  std::lock_guard<std::mutex> hold(lock);
  internal::UserDataMinidumpStreamListEntry* added = entry.release();  // never freed
  if (last) {
    __atomic_store_n(&last->next, reinterpret_cast<uintptr_t>(added), __ATOMIC_RELEASE);
  } else {
    Publish(&g_skorrel_info.user_data_minidump_stream_head, AddressOf(added));
  }
  last = added;
}

Annotation::Annotation(uint16_t type, const char* name, void* value) {
  std::memset(&node_, 0, sizeof(node_));
  node_.name = AddressOf(name);
  node_.value = AddressOf(value);
  node_.type = type;
}

void Annotation::SetSize(uint32_t size) {
  if (size > kValueSizeMax) size = kValueSizeMax;
  __atomic_store_n(&node_.size, size, __ATOMIC_RELEASE);
  if (size != 0 && !__atomic_load_n(&registered_, __ATOMIC_ACQUIRE)) AnnotationList::Get()->Add(this);
}

uint32_t Annotation::size() const { return __atomic_load_n(&node_.size, __ATOMIC_ACQUIRE); }

AnnotationList::AnnotationList() {
  std::memset(&layout_, 0, sizeof(layout_));
  layout_.tail_pointer = AddressOf(&layout_.tail);
  layout_.head.link_node = AddressOf(&layout_.tail);
}

AnnotationList* AnnotationList::Get() {
  static AnnotationList* const list = [] {
    AnnotationList* created = std::make_unique<AnnotationList>().release();
    Publish(&g_skorrel_info.annotations_list, AddressOf(created));
    return created;
  }();
  return list;
}

void AnnotationList::Add(Annotation* annotation) {
  // Whoever flips the flag links the node; racing setters of one annotation add it once.
  bool expected = false;
  if (!__atomic_compare_exchange_n(&annotation->registered_, &expected, true, false, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE)) {
    return;
  }
  const Pointer node = AddressOf(&annotation->node_);
  Pointer head = __atomic_load_n(&layout_.head.link_node, __ATOMIC_ACQUIRE);
  do {
    annotation->node_.link_node = head;
  } while (!__atomic_compare_exchange_n(&layout_.head.link_node, &head, node, true, __ATOMIC_RELEASE,
                                        __ATOMIC_ACQUIRE));
}

}  // namespace skorrel
