#ifndef SKORREL_CLIENT_SIMPLE_STRING_DICTIONARY_H_
#define SKORREL_CLIENT_SIMPLE_STRING_DICTIONARY_H_

#include <cstddef>
#include <cstring>
#include <string_view>

namespace skorrel {

// A fixed-size map of short strings that lives in plain memory, so that a handler can read it
// out of a crashed process without the process's help. Keys and values are cut to 255 bytes;
// an entry with an empty key is unused.
class SimpleStringDictionary {
 public:
  static constexpr size_t kNumEntries = 64;
  static constexpr size_t kKeySize = 256;
  static constexpr size_t kValueSize = 256;

  struct Entry {
    char key[kKeySize];
    char value[kValueSize];
  };

  SimpleStringDictionary() { std::memset(entries_, 0, sizeof(entries_)); }

  // False when the key is empty or the dictionary is full.
  bool SetKeyValue(std::string_view key, std::string_view value) {
    if (key.empty()) return false;
    key = key.substr(0, kKeySize - 1);
    Entry* target = Find(key);
    if (!target) {
      for (Entry& entry : entries_) {
        if (entry.key[0] == '\0') {
          target = &entry;
          break;
        }
      }
      if (!target) return false;
      std::memcpy(target->key, key.data(), key.size());
      target->key[key.size()] = '\0';
    }
    value = value.substr(0, kValueSize - 1);
    std::memset(target->value, 0, kValueSize);
    std::memcpy(target->value, value.data(), value.size());
    return true;
  }

  // Null when absent.
  const char* GetValueForKey(std::string_view key) const {
    const Entry* entry = const_cast<SimpleStringDictionary*>(this)->Find(key.substr(0, kKeySize - 1));
    return entry ? entry->value : nullptr;
  }

  size_t size() const {
    size_t count = 0;
    for (const Entry& entry : entries_) count += entry.key[0] != '\0';
    return count;
  }

 private:
  Entry* Find(std::string_view key) {
    for (Entry& entry : entries_) {
      if (entry.key[0] != '\0' && key == std::string_view(entry.key, strnlen(entry.key, kKeySize))) return &entry;
    }
    return nullptr;
  }

  Entry entries_[kNumEntries];
};

static_assert(sizeof(SimpleStringDictionary) == 32768);

}  // namespace skorrel

#endif  // SKORREL_CLIENT_SIMPLE_STRING_DICTIONARY_H_
