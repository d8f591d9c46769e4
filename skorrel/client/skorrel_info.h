#ifndef SKORREL_CLIENT_SKORREL_INFO_H_
#define SKORREL_CLIENT_SKORREL_INFO_H_

// What this module publishes to a crash handler through its module information record: options,
// simple string annotations, typed annotations, extra memory ranges to capture and extra
// minidump streams. Everything lives in plain memory that is never freed, so that a handler can
// read it out of this process at any moment, crashed or not, without the process's help. The
// layouts are the ones the handler's readers declare.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "skorrel/client/simple_string_dictionary.h"
#include "skorrel/snapshot/skorrel_info_types.h"

namespace skorrel {

using SkorrelInfo = internal::SkorrelInfo<internal::NativeTraits>;

// The dictionary class keeps its entries as the record's readers expect them.
static_assert(sizeof(SimpleStringDictionary) == sizeof(internal::SimpleStringDictionaryLayout));
static_assert(SimpleStringDictionary::kNumEntries == internal::kSimpleStringDictionaryEntries);
static_assert(SimpleStringDictionary::kKeySize == internal::SimpleStringDictionaryEntry::kKeySize);
static_assert(SimpleStringDictionary::kValueSize == internal::SimpleStringDictionaryEntry::kValueSize);
static_assert(sizeof(SimpleStringDictionary::Entry) == sizeof(internal::SimpleStringDictionaryEntry));

// This module's record, in its "SKRLinfo" section.
SkorrelInfo* GetSkorrelInfo();

// The dictionary published through the record, created on first use; lives until the process
// ends.
SimpleStringDictionary* GetOrCreateSimpleAnnotations();

// The record's options, each a TriState (internal::kTriState*). A handler behaviour of
// "disabled" means no dump is written for this process.
void SetHandlerBehavior(uint8_t tri_state);
void SetSystemCrashReporterForwarding(uint8_t tri_state);
// `cap` is the byte budget for memory that registers and stack words point to.
void SetGatherIndirectlyReferencedMemory(uint8_t tri_state, uint32_t cap);

// Up to 64 ranges of this process that the handler adds to a dump. Changes from several threads
// must be serialised by the caller.
class SimpleAddressRangeBag {
 public:
  static constexpr size_t kNumEntries = internal::kSimpleAddressRangeBagEntries;

  SimpleAddressRangeBag();
  SimpleAddressRangeBag(const SimpleAddressRangeBag&) = delete;
  SimpleAddressRangeBag& operator=(const SimpleAddressRangeBag&) = delete;

  // False when the bag is full or the range is empty. A range already present is not added
  // twice.
  bool Insert(const void* base, size_t size);
  // False when the range is not present.
  bool Remove(const void* base, size_t size);
  size_t size() const;

 private:
  internal::SimpleAddressRangeBagLayout layout_;
};
static_assert(sizeof(SimpleAddressRangeBag) == sizeof(internal::SimpleAddressRangeBagLayout));

// The bag published through the record, created on first use; never freed.
SimpleAddressRangeBag* GetOrCreateExtraMemoryRanges();

// Asks the handler to write a minidump stream of `stream_type` holding the `size` bytes at
// `data` as they are at the time of the dump. The bytes are referenced, not copied: they must
// stay valid for the rest of the process's life. Streams are written in the order they were
// added.
void AddUserDataMinidumpStream(uint32_t stream_type, const void* data, size_t size);

// A typed annotation: a name and a value in memory that the owner keeps up to date. It joins the
// record's annotation list the first time it is set and stays there; it must therefore live
// until the process ends (a static or a never-freed object).
class Annotation {
 public:
  static constexpr uint16_t kTypeString = internal::kAnnotationTypeString;
  static constexpr uint32_t kValueSizeMax = internal::kAnnotationValueSizeMax;
  static constexpr size_t kNameMaxLength = internal::kAnnotationNameMaxLength;

  // `name` is a string with static storage of at most kNameMaxLength bytes; `value` the buffer
  // whose first size bytes the handler reads.
  Annotation(uint16_t type, const char* name, void* value);
  Annotation(const Annotation&) = delete;
  Annotation& operator=(const Annotation&) = delete;

  // The value's length in bytes, at most kValueSizeMax; 0 leaves the annotation unset (listed
  // but skipped by the handler).
  void SetSize(uint32_t size);
  void Clear() { SetSize(0); }
  uint32_t size() const;

 private:
  friend class AnnotationList;
  internal::Annotation<internal::NativeTraits> node_;
  bool registered_ = false;
};

// A text annotation with a buffer of its own of `MaxSize` bytes.
template <uint32_t MaxSize>
class StringAnnotation : public Annotation {
 public:
  static_assert(MaxSize > 0 && MaxSize <= Annotation::kValueSizeMax);
  explicit StringAnnotation(const char* name) : Annotation(kTypeString, name, value_) {}

  // Cut to MaxSize bytes.
  void Set(std::string_view value) {
    const uint32_t size = static_cast<uint32_t>(value.size() < MaxSize ? value.size() : MaxSize);
    for (uint32_t i = 0; i < size; ++i) value_[i] = value[i];
    SetSize(size);
  }

 private:
  char value_[MaxSize] = {};
};

// The record's list of annotations. Additions are lock-free, so an annotation may be set from
// any thread.
class AnnotationList {
 public:
  // Created and published through the record on first use; never freed.
  static AnnotationList* Get();

  AnnotationList();
  AnnotationList(const AnnotationList&) = delete;
  AnnotationList& operator=(const AnnotationList&) = delete;

  // Links `annotation` at the head of the list. An annotation is added once.
  void Add(Annotation* annotation);

 private:
  internal::AnnotationList<internal::NativeTraits> layout_;
};
static_assert(sizeof(AnnotationList) == sizeof(internal::AnnotationList<internal::NativeTraits>));

}  // namespace skorrel

#endif  // SKORREL_CLIENT_SKORREL_INFO_H_
