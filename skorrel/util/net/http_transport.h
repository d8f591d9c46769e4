#ifndef SKORREL_UTIL_NET_HTTP_TRANSPORT_H_
#define SKORREL_UTIL_NET_HTTP_TRANSPORT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "skorrel/util/net/http_body.h"
#include "skorrel/util/net/multipart_form_builder.h"

namespace skorrel {

// One HTTP request: set it up, then Send it once.
class HttpTransport {
 public:
  // The system's transport.
  static std::unique_ptr<HttpTransport> Create();

  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;
  virtual ~HttpTransport() = default;

  void SetAddress(const std::string& url) { url_ = url; }
  void SetVerb(const std::string& method) { method_ = method; }
  // A "Content-Length" header is not sent as such: it gives the body's length.
  void AddHeader(const std::string& name, const std::string& value) { headers_[name] = value; }
  void SetBody(std::unique_ptr<BodyStream> body) { body_ = std::move(body); }
  // Each step of the exchange (resolving, connecting, sending, each wait for the server) may
  // last this long.
  void SetTimeLimit(double seconds) { timeout_ = seconds; }
  // The whole exchange, from the first step to the answer's last byte, may last this long: a
  // server that answers a byte at a time within each step's limit is cut off all the same.
  void SetExchangeTimeLimit(double seconds) { exchange_timeout_ = seconds; }
  // An answer longer than this many bytes fails the request; no more of it is read.
  void SetResponseSizeLimit(size_t bytes) { response_size_limit_ = bytes; }

  // True when the server answered with a status from 200 to 203; `response_body` (may be null)
  // then holds its answer.
  virtual bool Send(std::string* response_body) = 0;

  // From any thread: ends a Send in progress, or makes the next one fail at once, by closing
  // its connection. The Send returns failure as soon as the call it is in returns.
  virtual void Cancel() = 0;

 protected:
  HttpTransport() = default;

  std::string url_;
  std::string method_ = "POST";
  HttpHeaders headers_;
  std::unique_ptr<BodyStream> body_;
  double timeout_ = 15.0;
  double exchange_timeout_ = 300.0;
  size_t response_size_limit_ = size_t{1} << 20;
};

// The pieces of sending that do not depend on the system, shared with tests.

// A decimal length with an optional leading "+", no blanks and no overflow; nothing otherwise.
std::optional<uint64_t> ParseContentLength(const std::string& value);

// The request target: the path and the query, without any fragment.
std::string RequestTarget(const std::string& path, const std::string& extra_info);

// Pulls the body in pieces of at most 32 KiB and hands each to `write`, framed as one chunk each
// (with the final empty chunk) when `chunked`. False on a body error or a failed write.
bool SendBodyPieces(BodyStream* body, bool chunked, const std::function<bool(const void*, size_t)>& write);

}  // namespace skorrel

#endif  // SKORREL_UTIL_NET_HTTP_TRANSPORT_H_
