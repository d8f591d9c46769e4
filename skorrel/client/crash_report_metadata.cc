/*
 * Converts between the bytes of the metadata file and lists of ReportRecord. ParseMetadata checks
 * the header, the record count and a NUL-terminated string table before it decodes the fixed-size
 * MetadataRecord entries. SerializeMetadata produces the header, the record array and the string
 * table as three separate strings, which a writer stores in that order. Each record refers to its
 * minidump file name and its id by byte offsets into the string table, so both functions depend on
 * that shared layout. Only the last path component is stored, and parsing rebuilds the full path
 * under reports_dir; faults are collected in ParsedMetadata instead of being returned as errors.
 */
#include "skorrel/client/crash_report_metadata.h"

#include <cstring>

#include "base/strings/utf.h"

namespace skorrel {

namespace {

// Report file names are ASCII in practice; converting them without the general UTF-8 path keeps
// reading and writing a large metadata file cheap. Anything else takes the general path.
std::wstring FileNameToWide(std::string_view name) {
  // A single byte at or above 0x80 sends the whole name through the UTF-8 conversion; otherwise
  // each byte is widened unchanged, which gives the same result for ASCII.
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) return base::UTF8ToWide(name);
  }
  return std::wstring(name.begin(), name.end());
}

// The last component of `path`, as UTF-8.
void AppendFileName(const base::FilePath& path, std::string* out) {
  const std::wstring& value = path.value();
  // Either separator counts, so "a\\b/c.dmp" yields "c.dmp"; with no separator, npos selects
  // offset 0 and the whole value is the name.
  const size_t slash = value.find_last_of(L"\\/");
  const std::wstring_view name = std::wstring_view(value).substr(slash == std::wstring::npos ? 0 : slash + 1);
  for (wchar_t c : name) {
    if (c >= 0x80) {
      *out += base::WideToUTF8(name);
      return;
    }
  }
  // Every character here is below 0x80, so narrowing each one to a char loses nothing.
  for (wchar_t c : name) out->push_back(static_cast<char>(c));
}

// Records are copied with memcpy at multiples of this size, so the layout on disk is the struct's
// layout in memory.
constexpr uint64_t kRecordSize = sizeof(MetadataRecord);

void NoteDamage(ParsedMetadata* parsed, const char* problem) {
  parsed->damaged = true;
  // Only the first problem is kept; later ones still set damaged.
  if (!parsed->problem) parsed->problem = problem;
}

// `name` is "<uuid>.dmp" for the record's own UUID (hexadecimal digits in either case, which name
// the same file). Anything else would aim the record's removal at another report's minidump, or
// at a device name that always exists.
bool IsOwnFileName(std::string_view name, const UUID& uuid) {
  // 36 characters of UUID text plus the 4 of ".dmp" make 40; the text is parsed and compared as a
  // UUID, so a difference in hex-digit case still matches.
  if (name.size() != 40 || name.substr(36) != ".dmp") return false;
  UUID parsed;
  return parsed.InitializeFromString(name.substr(0, 36)) && parsed == uuid;
}

}  // namespace

ParsedMetadata ParseMetadata(std::string_view bytes, const base::FilePath& reports_dir) {
  ParsedMetadata parsed;
  // Empty input is not damage: the result has no records and damaged stays false.
  if (bytes.empty()) return parsed;  // a new, empty file
  MetadataFileHeader header;
  if (bytes.size() < sizeof(header)) {
    NoteDamage(&parsed, "failed to read header");
    return parsed;
  }
  std::memcpy(&header, bytes.data(), sizeof(header));
  if (header.magic != MetadataFileHeader::kMagic || header.version != MetadataFileHeader::kVersion) {
    NoteDamage(&parsed, "unexpected header");
    return parsed;
  }
  // A count at the limit is refused before the multiplication below.
  if (header.num_records >= MetadataFileHeader::kMaxRecords) {
    NoteDamage(&parsed, "record size out of range");
    return parsed;
  }
  const uint64_t records_size = uint64_t{header.num_records} * kRecordSize;
  // The subtraction cannot wrap, because the check above already guarantees that the header fits.
  if (records_size > bytes.size() - sizeof(header)) {
    NoteDamage(&parsed, "failed to read records");
    // No record could be read, so all of them count as skipped.
    parsed.skipped = header.num_records;
    return parsed;
  }
  // A header with zero records is accepted whatever follows it, and no string table is required.
  if (header.num_records == 0) return parsed;  // just a header: an empty database
  // Everything after the record array is the string table; for example, with 3 records it starts
  // at sizeof(header) + 3 * kRecordSize.
  const std::string_view table = bytes.substr(sizeof(header) + records_size);
  if (table.empty() || table.back() != '\0') {
    NoteDamage(&parsed, "bad string table");
    parsed.skipped = header.num_records;
    return parsed;
  }
  const char* const raw = bytes.data() + sizeof(header);
  std::vector<ReportRecord> records;
  records.reserve(header.num_records);
  for (uint32_t i = 0; i < header.num_records; ++i) {
    MetadataRecord in;
    std::memcpy(&in, raw + i * kRecordSize, sizeof(in));
    // A single out-of-range offset abandons the whole file, and any records already decoded in
    // this loop are discarded with it.
    if (in.file_path_index >= table.size() || in.id_index >= table.size()) {
      NoteDamage(&parsed, "invalid string table index");
      parsed.skipped = header.num_records;
      return parsed;
    }
    // The table ends with NUL, so every string found from a valid index is terminated.
    const std::string_view file_name(table.data() + in.file_path_index);
    const std::string_view id(table.data() + in.id_index);
    // From here on, faults that belong to one record skip only that record and the loop goes on.
    if (!IsOwnFileName(file_name, in.uuid)) {
      NoteDamage(&parsed, "report file name that is not its own");
      ++parsed.skipped;
      continue;
    }
    // Only values from kPending through kCompleted are accepted, so the cast to ReportState below
    // only sees values in that range.
    if (in.state < static_cast<int32_t>(ReportState::kPending) ||
        in.state > static_cast<int32_t>(ReportState::kCompleted)) {
      NoteDamage(&parsed, "invalid report state");
      ++parsed.skipped;
      continue;
    }
    ReportRecord record;
    record.report.uuid = in.uuid;
    // The stored name is joined to reports_dir, so the path does not depend on where the file was
    // written.
    record.report.file_path = reports_dir.Append(FileNameToWide(file_name));
    record.report.id = std::string(id);
    record.report.creation_time = in.creation_time;
    record.report.last_upload_attempt_time = in.last_upload_attempt_time;
    record.report.upload_attempts = in.upload_attempts;
    record.report.uploaded = (in.flags & MetadataRecord::kUploaded) != 0;
    record.report.upload_explicitly_requested = (in.flags & MetadataRecord::kUploadExplicitlyRequested) != 0;
    record.state = static_cast<ReportState>(in.state);
    records.push_back(std::move(record));
  }
  parsed.records = std::move(records);
  return parsed;
}

// Each index is taken before its string is appended, so it points at the first byte of a
// NUL-terminated string. For example, a first record named "x.dmp" with id "ab" gets
// file_path_index 0 and id_index 6, and the table becomes "x.dmp\0ab\0".
void SerializeMetadata(const std::vector<ReportRecord>& records, std::string* header_bytes, std::string* record_bytes,
                       std::string* table) {
  // Zero-initialised, so any field not set below is written as zero bytes.
  MetadataFileHeader header = {};
  header.magic = MetadataFileHeader::kMagic;
  header.version = MetadataFileHeader::kVersion;
  header.num_records = static_cast<uint32_t>(records.size());
  header_bytes->assign(reinterpret_cast<const char*>(&header), sizeof(header));
  record_bytes->clear();
  record_bytes->reserve(records.size() * kRecordSize);
  table->clear();
  // Only a capacity hint; the table grows as needed.
  table->reserve(records.size() * 48);
  for (const ReportRecord& record : records) {
    // Zeroed so that fields not set below are written as zero.
    MetadataRecord out = {};
    out.uuid = record.report.uuid;
    out.file_path_index = static_cast<uint32_t>(table->size());
    AppendFileName(record.report.file_path, table);
    table->push_back('\0');
    out.id_index = static_cast<uint32_t>(table->size());
    *table += record.report.id;
    table->push_back('\0');
    out.creation_time = record.report.creation_time;
    out.last_upload_attempt_time = record.report.last_upload_attempt_time;
    out.upload_attempts = record.report.upload_attempts;
    out.state = static_cast<int32_t>(record.state);
    // Each boolean becomes its own bit, the same bits that ParseMetadata tests.
    out.flags = (record.report.uploaded ? MetadataRecord::kUploaded : 0) |
                (record.report.upload_explicitly_requested ? MetadataRecord::kUploadExplicitlyRequested : 0);
    record_bytes->append(reinterpret_cast<const char*>(&out), sizeof(out));
  }
}

}  // namespace skorrel
