#ifndef SKORREL_SNAPSHOT_MINIDUMP_MINIDUMP_SIMPLE_STRING_DICTIONARY_READER_H_
#define SKORREL_SNAPSHOT_MINIDUMP_MINIDUMP_SIMPLE_STRING_DICTIONARY_READER_H_

#include <map>
#include <string>

#include "skorrel/snapshot/minidump/minidump_file_reader.h"

namespace skorrel::internal {

// A location at RVA 0 is an empty list. On failure the output holds what was read before it.
// Keys and values as UTF-8 strings; a repeated key fails.
bool ReadMinidumpSimpleStringDictionary(MinidumpFileReader* reader, const MinidumpLocationDescriptor& location,
                                        std::map<std::string, std::string>* dictionary);

}  // namespace skorrel::internal

#endif  // SKORREL_SNAPSHOT_MINIDUMP_MINIDUMP_SIMPLE_STRING_DICTIONARY_READER_H_
