#ifndef SKORREL_CLIENT_CRASH_REPORT_METADATA_H_
#define SKORREL_CLIENT_CRASH_REPORT_METADATA_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/files/file_path.h"
#include "skorrel/client/crash_report_database_win.h"

namespace skorrel {

// The metadata file's contents, decoded and encoded without touching the file, so that the
// decoding of a file that may be damaged or forged can be exercised on its own.
struct ParsedMetadata {
  std::vector<ReportRecord> records;
  // Anything that was not a well-formed record of this database: the file then does not
  // describe every report there is.
  bool damaged = false;
  // The first thing found wrong, and how many records were left out for it or for later faults.
  const char* problem = nullptr;
  size_t skipped = 0;
};

// Decodes a whole metadata file; each record's minidump path is in `reports_dir`. Damage in the
// header, the sizes or the string table leaves no records; a record that is damaged by itself is
// left out and the rest are kept.
ParsedMetadata ParseMetadata(std::string_view bytes, const base::FilePath& reports_dir);

// The file image of `records`: header, records, string table.
void SerializeMetadata(const std::vector<ReportRecord>& records, std::string* header_bytes, std::string* record_bytes,
                       std::string* table);

}  // namespace skorrel

#endif  // SKORREL_CLIENT_CRASH_REPORT_METADATA_H_
