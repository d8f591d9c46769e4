#ifndef SKORREL_CLIENT_SKORREL_INFO_H_
#define SKORREL_CLIENT_SKORREL_INFO_H_

#include <cstddef>
#include <cstdint>

#include "skorrel/client/simple_string_dictionary.h"

namespace skorrel {

// The module information record a handler finds in this module's "SKRLinfo" section.
struct SkorrelInfo {
  static constexpr uint32_t kSignature = 0x534B726C;  // 'SKrl'
  static constexpr uint32_t kVersion = 1;

  uint32_t signature;
  uint32_t size;
  uint32_t version;
  uint32_t indirectly_referenced_memory_cap;
  uint32_t padding_0;
  uint8_t handler_behavior;          // TriState
  uint8_t system_crash_reporter_forwarding;  // TriState
  uint8_t gather_indirectly_referenced_memory;  // TriState
  uint8_t padding_1;
  uint64_t extra_memory_ranges;
  uint64_t simple_annotations;
  uint64_t user_data_minidump_stream_head;
  uint64_t annotations_list;
};
static_assert(sizeof(SkorrelInfo) == 56);
static_assert(offsetof(SkorrelInfo, handler_behavior) == 20);
static_assert(offsetof(SkorrelInfo, extra_memory_ranges) == 24);
static_assert(offsetof(SkorrelInfo, simple_annotations) == 32);
static_assert(offsetof(SkorrelInfo, user_data_minidump_stream_head) == 40);
static_assert(offsetof(SkorrelInfo, annotations_list) == 48);

// This module's record.
SkorrelInfo* GetSkorrelInfo();

// The dictionary published through the record, created on first use; lives until the process
// ends.
SimpleStringDictionary* GetOrCreateSimpleAnnotations();

}  // namespace skorrel

#endif  // SKORREL_CLIENT_SKORREL_INFO_H_
