#include "skorrel/client/skorrel_info.h"

#include <memory>

namespace skorrel {

namespace {

// In a section of its own so that a handler can find it from the module's headers alone.
__attribute__((section("SKRLinfo"), used)) SkorrelInfo g_skorrel_info = {
    SkorrelInfo::kSignature, sizeof(SkorrelInfo), SkorrelInfo::kVersion, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

}  // namespace

SkorrelInfo* GetSkorrelInfo() { return &g_skorrel_info; }

SimpleStringDictionary* GetOrCreateSimpleAnnotations() {
  if (!g_skorrel_info.simple_annotations) {
    // Deliberately never freed: a crash at any moment may need it.
    static SimpleStringDictionary* const dictionary = std::make_unique<SimpleStringDictionary>().release();
    g_skorrel_info.simple_annotations = reinterpret_cast<uintptr_t>(dictionary);
  }
  return reinterpret_cast<SimpleStringDictionary*>(static_cast<uintptr_t>(g_skorrel_info.simple_annotations));
}

}  // namespace skorrel
