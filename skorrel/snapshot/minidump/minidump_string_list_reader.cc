/*
 * Reads the list of RVAs at the given location, then the UTF-8 string each one points to, and
 * appends the strings to the output in list order; the first string that can't be read stops the
 * read.
 */
#include "skorrel/snapshot/minidump/minidump_string_list_reader.h"

#include "base/logging.h"

namespace skorrel::internal {

bool ReadMinidumpStringList(MinidumpFileReader* reader, const MinidumpLocationDescriptor& location,
                            std::vector<std::string>* list) {
  if (location.Rva == 0) return true;
  std::vector<RVA> rvas;
  if (!ReadListElements(reader, location, "string_list size mismatch", &rvas)) return false;
  for (const RVA rva : rvas) {
    std::string string;
    if (!reader->ReadUTF8String(rva, &string)) return false;
    list->push_back(std::move(string));
  }
  return true;
}

}  // namespace skorrel::internal
