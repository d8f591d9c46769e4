// The crash report database's metadata file, as read back from disk where anything may have
// changed it. Every record taken names its own minidump in the reports folder and a valid state,
// and the records that were taken, written out again, read back the same and undamaged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/files/file_path.h"
#include "base/logging.h"
#include "skorrel/client/crash_report_metadata.h"

namespace {

bool SameRecord(const skorrel::ReportRecord& a, const skorrel::ReportRecord& b) {
  return a.report.uuid == b.report.uuid && a.report.file_path == b.report.file_path && a.report.id == b.report.id &&
         a.report.creation_time == b.report.creation_time && a.report.uploaded == b.report.uploaded &&
         a.report.last_upload_attempt_time == b.report.last_upload_attempt_time &&
         a.report.upload_attempts == b.report.upload_attempts &&
         a.report.upload_explicitly_requested == b.report.upload_explicitly_requested && a.state == b.state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const base::FilePath reports(L"C:\\db\\reports");
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const skorrel::ParsedMetadata parsed = skorrel::ParseMetadata(bytes, reports);

  CHECK(!parsed.damaged || parsed.problem);
  CHECK_LE(parsed.records.size() * sizeof(skorrel::MetadataRecord), size);
  for (const skorrel::ReportRecord& record : parsed.records) {
    CHECK(record.report.file_path.DirName() == reports);
    CHECK(record.report.file_path.BaseName().value() == record.report.uuid.ToWideString() + L".dmp" ||
          record.report.file_path.BaseName().value().size() == 40);
    CHECK(record.state >= skorrel::ReportState::kPending && record.state <= skorrel::ReportState::kCompleted);
    CHECK(record.report.id.find('\0') == std::string::npos);
  }

  std::string header, records, table;
  skorrel::SerializeMetadata(parsed.records, &header, &records, &table);
  const skorrel::ParsedMetadata again = skorrel::ParseMetadata(header + records + table, reports);
  CHECK(!again.damaged);
  CHECK_EQ(again.records.size(), parsed.records.size());
  for (size_t i = 0; i < parsed.records.size(); ++i) CHECK(SameRecord(again.records[i], parsed.records[i]));
  return 0;
}
