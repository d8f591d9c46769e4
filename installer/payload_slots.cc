/*
 * Decides which payload slot a resource name belongs to and fills the ExtractionState with it.
 * Names that are not payload names, a second resource for a filled slot, and names too long for a
 * slot are refused with a system error code. Neither function makes a system call, so tests can
 * drive them directly.
 */
#include "installer/payload_slots.h"

#include "installer/wide_string.h"

namespace installer {
namespace {

constexpr wchar_t kArchivePrefix[] = L"ostrel";
constexpr wchar_t kSetupPrefix[] = L"setup";

}  // namespace

PayloadSlot ClassifyResourceName(const wchar_t* name) {
  // Any separator or colon rejects the name, so as a file name it cannot reach another directory,
  // a drive or an alternate stream.
  for (const wchar_t* c = name; *c; ++c) {
    if (*c == L'\\' || *c == L'/' || *c == L':') return PayloadSlot::kUnknown;
  }
  // The archive prefix is tested first. Matching is by prefix only, so "ostrel" alone or
  // "Setup.ex_" qualify, and an empty name matches neither.
  if (StartsWithIgnoringAsciiCase(name, kArchivePrefix)) return PayloadSlot::kArchive;
  if (StartsWithIgnoringAsciiCase(name, kSetupPrefix)) return PayloadSlot::kSetup;
  return PayloadSlot::kUnknown;
}

bool TakePayloadResource(ExtractionState* state, const wchar_t* name, const void* bytes, DWORD size) {
  ResourceSlot* slot = nullptr;
  switch (ClassifyResourceName(name)) {
    case PayloadSlot::kArchive:
      slot = &state->archive;
      break;
    case PayloadSlot::kSetup:
      slot = &state->setup;
      break;
    case PayloadSlot::kUnknown:
      state->error = ERROR_INVALID_DATA;
      return false;
  }
  // bytes is set only after the name was copied, so filled() also guarantees a complete name in
  // the slot.
  if (slot->filled()) {
    state->error = ERROR_TOO_MANY_NAMES;
    return false;
  }
  if (!CopyString(slot->name, kPathCapacity, name)) {
    state->error = ERROR_FILENAME_EXCED_RANGE;
    return false;
  }
  slot->bytes = bytes;
  slot->size = size;
  return true;
}

}  // namespace installer
