/*
 * Builds a multipart/form-data body as a chain of streamed parts. AddField and AddFile record text
 * fields and file readers by name, and each name is kept in only one of the two maps. TakeBody
 * turns them into string parts and file-reader parts joined by a CompositeBody, wrapped for gzip
 * when enabled. FillHeaders reads the same boundary_ and gzip_enabled_, so the headers match the
 * body as long as EnableGzip is not changed between the two calls.
 */
#include "skorrel/util/net/multipart_form_builder.h"

#include <utility>
#include <vector>

#include "absl/strings/str_format.h"
#include "base/logging.h"
#include "skorrel/util/net/http_body_gzip.h"
#include "skorrel/util/random_bytes.h"

namespace skorrel {
namespace {

constexpr char kCRLF[] = "\r\n";
// Ends a part's headers: the line end plus the empty line before its content.
constexpr char kBoundaryCRLF[] = "\r\n\r\n";

// Only letters, digits and "+-./_" pass, so a content type cannot carry a line end or quote into
// its header. An empty string passes, and AddFile replaces it with application/octet-stream.
bool IsValidContentType(const std::string& content_type) {
  for (const char c : content_type) {
    const bool valid = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                       c == '-' || c == '.' || c == '/' || c == '_';
    if (!valid) return false;
  }
  return true;
}

std::string DispositionLine(const std::string& boundary, const std::string& name) {
  return absl::StrFormat("--%s%sContent-Disposition: form-data; name=\"%s\"", boundary, kCRLF, EncodeMIMEField(name));
}

}  // namespace

std::string GenerateMultipartBoundary() {
  static constexpr char kCharacters[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  constexpr uint64_t kAlphabet = sizeof(kCharacters) - 1;
  // The largest multiple of 62 that fits is 0xFFFFFFFFFFFFFFF0: values from there on would make
  // the first characters likelier than the rest.
  constexpr uint64_t kRejectFrom = 0xFFFFFFFFFFFFFFF0ull;
  static_assert(kRejectFrom % kAlphabet == 0);

  std::string boundary = "---MultipartBoundary-";
  // The fixed 21-character prefix, 32 random characters and "---" give a 56-character boundary.
  for (int i = 0; i < 32; ++i) {
    uint64_t value;
    // Draws again while the value is among the top 16 (2^64 − 0xFFFFFFFFFFFFFFF0), so value % 62
    // picks each character equally often.
    do {
      RandomBytes(&value, sizeof(value));
    } while (value >= kRejectFrom);
    boundary += kCharacters[value % kAlphabet];
  }
  boundary += "---";
  return boundary;
}

std::string EncodeMIMEField(const std::string& name) {
  std::string encoded;
  encoded.reserve(name.size());
  for (const char c : name) {
    // For example, a"b becomes a%22b. The % sign is encoded as %25, so an encoded sequence stays
    // distinct from a literal one.
    if (c == '\n' || c == '\r' || c == '"' || c == '%') {
      encoded += absl::StrFormat("%%%02x", static_cast<unsigned char>(c));
    } else {
      encoded += c;
    }
  }
  return encoded;
}

MultipartFormBuilder::MultipartFormBuilder() : boundary_(GenerateMultipartBoundary()) {}

void MultipartFormBuilder::AddField(const std::string& key, const std::string& value) {
  // Erasing from both maps keeps a name in at most one of them, so TakeBody never writes two parts
  // with the same name.
  form_data_.erase(key);
  file_attachments_.erase(key);
  form_data_[key] = value;
}

void MultipartFormBuilder::AddFile(const std::string& key, const std::string& upload_file_name,
                                             FileReaderInterface* reader, const std::string& content_type) {
  CHECK(IsValidContentType(content_type)) << "content type " << content_type;
  form_data_.erase(key);
  file_attachments_.erase(key);
  file_attachments_[key] = FileAttachment{upload_file_name,
                                          content_type.empty() ? "application/octet-stream" : content_type, reader};
}

// Writes text fields in name order, then for each file a header part, the reader's content and a
// line end, then the closing "--boundary--".
std::unique_ptr<BodyStream> MultipartFormBuilder::TakeBody() {
  std::vector<std::unique_ptr<BodyStream>> parts;
  for (const auto& [name, value] : form_data_) {
    // For field a=1 and boundary B, this gives "--B\r\nContent-Disposition: form-data;
    // name=\"a\"\r\n\r\n1\r\n".
    parts.push_back(std::make_unique<StringBodyPart>(DispositionLine(boundary_, name) + kBoundaryCRLF + value +
                                                           kCRLF));
  }
  for (const auto& [name, attachment] : file_attachments_) {
    parts.push_back(std::make_unique<StringBodyPart>(
        DispositionLine(boundary_, name) +
        absl::StrFormat("; filename=\"%s\"%s", EncodeMIMEField(attachment.filename), kCRLF) +
        absl::StrFormat("Content-Type: %s%s", attachment.content_type, kBoundaryCRLF)));
    parts.push_back(std::make_unique<FileBodyPart>(attachment.reader));
    parts.push_back(std::make_unique<StringBodyPart>(kCRLF));
  }
  parts.push_back(std::make_unique<StringBodyPart>("--" + boundary_ + "--" + kCRLF));

  auto body = std::make_unique<CompositeBody>(std::move(parts));
  if (gzip_enabled_) return std::make_unique<GzipBody>(std::move(body));
  return body;
}

void MultipartFormBuilder::FillHeaders(HttpHeaders* http_headers) const {
  (*http_headers)["Content-Type"] = "multipart/form-data; boundary=" + boundary_;
  if (gzip_enabled_) (*http_headers)["Content-Encoding"] = "gzip";
}

}  // namespace skorrel
