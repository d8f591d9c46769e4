#ifndef SKORREL_UTIL_NET_MULTIPART_FORM_BUILDER_H_
#define SKORREL_UTIL_NET_MULTIPART_FORM_BUILDER_H_

#include <map>
#include <memory>
#include <string>

#include "skorrel/util/file_interface.h"
#include "skorrel/util/net/http_body.h"

namespace skorrel {

using HttpHeaders = std::map<std::string, std::string>;

// A multipart/form-data body of text fields and file parts, each kind in name order.
class MultipartFormBuilder {
 public:
  MultipartFormBuilder();
  MultipartFormBuilder(const MultipartFormBuilder&) = delete;
  MultipartFormBuilder& operator=(const MultipartFormBuilder&) = delete;

  void EnableGzip(bool gzip_enabled) { gzip_enabled_ = gzip_enabled; }

  // A field or file part of the same name is replaced.
  void AddField(const std::string& key, const std::string& value);
  // `reader` is not owned and is read only when the body is pulled. The content type may hold
  // only letters, digits and "+-./_"; empty means application/octet-stream.
  void AddFile(const std::string& key, const std::string& upload_file_name, FileReaderInterface* reader,
                         const std::string& content_type);

  // The body, compressed when gzip is on. Call once, after every part was set.
  std::unique_ptr<BodyStream> TakeBody();
  // Content-Type with the boundary and, with gzip, Content-Encoding. No length: the body's size is
  // not known before it is read.
  void FillHeaders(HttpHeaders* http_headers) const;

  const std::string& boundary() const { return boundary_; }

 private:
  struct FileAttachment {
    std::string filename;
    std::string content_type;
    FileReaderInterface* reader;
  };

  std::string boundary_;
  std::map<std::string, std::string> form_data_;
  std::map<std::string, FileAttachment> file_attachments_;
  bool gzip_enabled_ = false;
};

// The boundary form from eight random bytes per character drawn (exposed for tests).
std::string GenerateMultipartBoundary();
// Line ends, double quotes and percent signs written as %xx, so a name cannot end its header.
std::string EncodeMIMEField(const std::string& name);

}  // namespace skorrel

#endif  // SKORREL_UTIL_NET_MULTIPART_FORM_BUILDER_H_
