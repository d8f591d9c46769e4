// The installer's payload: the names of its own resources, which whoever packed the installer
// chose, taken type by type into the archive and setup slots. A name that is taken is held
// whole, fits its slot and fills the slot its prefix names; a name that could leave the work
// directory is never taken; a refusal is one of the three malformed-payload errors.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/logging.h"
#include "fuzz/fuzz_input.h"
#include "installer/payload_slots.h"
#include "installer/wide_string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using installer::PayloadSlot;
  // Resources end at a zero unit; each name's first unit picks the type it is listed under.
  const std::wstring text = fuzz::WideFromBytes(data, size);
  std::vector<std::wstring> names;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find(L'\0', start);
    names.push_back(text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
    start = end == std::wstring::npos ? text.size() : end + 1;
  }

  installer::ExtractionState state;
  static const char kBytes[1] = {};
  for (const std::wstring& name : names) {
    const bool archive_before = state.archive.filled();
    const bool setup_before = state.setup.filled();
    const bool taken = installer::TakePayloadResource(&state, name.c_str(), kBytes, sizeof(kBytes));
    const PayloadSlot slot = installer::ClassifyResourceName(name.c_str());
    if (name.find_first_of(L"\\/:") != std::wstring::npos) CHECK(slot == PayloadSlot::kUnknown);
    if (!taken) {
      CHECK(state.error == ERROR_INVALID_DATA || state.error == ERROR_TOO_MANY_NAMES ||
            state.error == ERROR_FILENAME_EXCED_RANGE);
      CHECK_EQ(state.archive.filled(), archive_before);
      CHECK_EQ(state.setup.filled(), setup_before);
      break;
    }
    CHECK(slot != PayloadSlot::kUnknown);
    const installer::ResourceSlot& filled = slot == PayloadSlot::kArchive ? state.archive : state.setup;
    CHECK(!(slot == PayloadSlot::kArchive ? archive_before : setup_before));
    CHECK(filled.filled());
    CHECK_LT(installer::WideLength(filled.name), installer::kPathCapacity);
    CHECK(std::wstring(filled.name) == name.substr(0, name.find(L'\0')));
  }
  return 0;
}
