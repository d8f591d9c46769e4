#include <windows.h>
#include <winhttp.h>

#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "base/logging.h"
#include "base/strings/utf.h"
#include "base/win/scoped_generic.h"
#include "base/win/scoped_handle.h"
#include "skorrel/snapshot/module_version.h"
#include "skorrel/util/file_io.h"
#include "skorrel/util/net/http_transport.h"

namespace skorrel {
namespace {

struct WinHttpHandleTraits {
  using Type = HINTERNET;
  static HINTERNET InvalidValue() { return nullptr; }
  static void Free(HINTERNET handle) {
    if (!::WinHttpCloseHandle(handle)) PLOG(ERROR) << "WinHttpCloseHandle";
  }
};
using ScopedHINTERNET = base::win::ScopedGeneric<WinHttpHandleTraits>;

// "CALL: text (0xCODE)", with the text of WinHTTP's own errors taken from its module, where the
// system's table does not have them.
std::string WinHttpMessage(const char* call) {
  const DWORD error = ::GetLastError();
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE module = nullptr;
  if (error >= WINHTTP_ERROR_BASE && error <= WINHTTP_ERROR_LAST) {
    flags |= FORMAT_MESSAGE_FROM_HMODULE;
    module = ::GetModuleHandleW(L"winhttp.dll");
  }
  wchar_t* text = nullptr;
  const DWORD length = ::FormatMessageW(flags, module, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  base::win::ScopedGeneric<base::win::LocalFreeTraits<wchar_t*>> owned_text(text);
  if (length == 0) {
    return absl::StrFormat("%s: error 0x%lx while retrieving error 0x%lx", call, ::GetLastError(), error);
  }
  std::wstring message(text, length);
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ')) {
    message.pop_back();
  }
  return absl::StrFormat("%s: %s (0x%lx)", call, base::WideToUTF8(message), error);
}

std::string UserAgent() {
  std::string user_agent = absl::StrFormat("%s/%s WinHTTP", "Skorrel", "0.8.0");
  internal::VSFixedFileInfo version;
  if (GetModuleVersionAndType(L"winhttp.dll", &version)) {
    user_agent += absl::StrFormat("/%lu.%lu.%lu.%lu", version.dwFileVersionMS >> 16, version.dwFileVersionMS & 0xffff,
                                  version.dwFileVersionLS >> 16, version.dwFileVersionLS & 0xffff);
  }
  constexpr uint32_t kNtWindows32 = 0x40004;  // VOS_NT_WINDOWS32
  if (GetModuleVersionAndType(L"kernel32.dll", &version) && (version.dwFileOS & kNtWindows32) == kNtWindows32) {
    user_agent += absl::StrFormat(" Windows_NT/%lu.%lu.%lu.%lu (", version.dwFileVersionMS >> 16,
                                  version.dwFileVersionMS & 0xffff, version.dwFileVersionLS >> 16,
                                  version.dwFileVersionLS & 0xffff);
    user_agent += "x64";
    BOOL wow64;
    if (!::IsWow64Process(::GetCurrentProcess(), &wow64)) {
      PLOG(WARNING) << "IsWow64Process";
    } else if (wow64) {
      user_agent += "; WoW64";
    }
    user_agent += ")";
  }
  return user_agent;
}

bool IsRunningUnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

// Reads back a body spooled to a file of its own.
class SpooledBody final : public BodyStream {
 public:
  explicit SpooledBody(ScopedHandle file) : file_(std::move(file)) {}
  int64_t Read(uint8_t* buffer, size_t max_size) override { return ReadFileUpTo(file_.get(), buffer, max_size); }

 private:
  ScopedHandle file_;
};

// Wine's WinHTTP cannot send a body of unknown length: it announces a length of 0 and reads the
// reply before the first chunk. There the body goes to a temporary file first, which gives its
// length. The file is deleted when its handle closes, whatever happens to the process.
bool SpoolBody(std::unique_ptr<BodyStream>* body, uint64_t* length) {
  wchar_t directory[MAX_PATH + 1];
  const DWORD directory_length = ::GetTempPathW(MAX_PATH + 1, directory);
  if (directory_length == 0 || directory_length > MAX_PATH) {
    PLOG(ERROR) << "GetTempPath";
    return false;
  }
  wchar_t path[MAX_PATH];
  if (!::GetTempFileNameW(directory, L"sku", 0, path)) {
    PLOG(ERROR) << "GetTempFileName";
    return false;
  }
  ScopedHandle file(::CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  if (!file.is_valid()) {
    PLOG(ERROR) << "CreateFile " << base::WideToUTF8(path);
    ::DeleteFileW(path);
    return false;
  }
  uint64_t total = 0;
  const bool spooled = SendBodyPieces(body->get(), /*chunked=*/false, [&](const void* data, size_t size) {
    DWORD written;
    if (!::WriteFile(file.get(), data, static_cast<DWORD>(size), &written, nullptr) || written != size) {
      PLOG(ERROR) << "WriteFile";
      return false;
    }
    total += size;
    return true;
  });
  if (!spooled || SeekFile(file.get(), 0, FileSeekWhence::kBegin) != 0) return false;
  *body = std::make_unique<SpooledBody>(std::move(file));
  *length = total;
  return true;
}

constexpr size_t kMaxResponseSize = 1 << 20;

class HttpTransportWin final : public HttpTransport {
 public:
  bool Send(std::string* response_body) override;
};

bool HttpTransportWin::Send(std::string* response_body) {
  ScopedHINTERNET session(::WinHttpOpen(base::UTF8ToWide(UserAgent()).c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                        WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session.is_valid()) {
    LOG(ERROR) << WinHttpMessage("WinHttpOpen");
    return false;
  }

  const int timeout_ms = static_cast<int>(timeout_ * 1000);
  if (!::WinHttpSetTimeouts(session.get(), timeout_ms, timeout_ms, timeout_ms, timeout_ms)) {
    LOG(ERROR) << WinHttpMessage("WinHttpSetTimeouts");
    return false;
  }

  const std::wstring url = base::UTF8ToWide(url_);
  URL_COMPONENTS components = {};
  components.dwStructSize = sizeof(components);
  components.dwHostNameLength = 1;
  components.dwUrlPathLength = 1;
  components.dwExtraInfoLength = 1;
  if (!::WinHttpCrackUrl(url.c_str(), 0, 0, &components)) {
    LOG(ERROR) << WinHttpMessage("WinHttpCrackUrl");
    return false;
  }
  const std::wstring host(components.lpszHostName, components.dwHostNameLength);
  const std::string target = RequestTarget(
      base::WideToUTF8(std::wstring(components.lpszUrlPath, components.dwUrlPathLength)),
      base::WideToUTF8(std::wstring(components.lpszExtraInfo, components.dwExtraInfoLength)));

  ScopedHINTERNET connect(::WinHttpConnect(session.get(), host.c_str(), components.nPort, 0));
  if (!connect.is_valid()) {
    LOG(ERROR) << WinHttpMessage("WinHttpConnect");
    return false;
  }
  ScopedHINTERNET request(::WinHttpOpenRequest(
      connect.get(), base::UTF8ToWide(method_).c_str(), base::UTF8ToWide(target).c_str(), nullptr,
      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, components.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
  if (!request.is_valid()) {
    LOG(ERROR) << WinHttpMessage("WinHttpOpenRequest");
    return false;
  }
  // Some WinHTTP implementations wait for the response's headers under a separate limit of their
  // own (90 s) rather than the receive limit; hold that wait to the same limit.
  DWORD response_timeout = static_cast<DWORD>(timeout_ms);
  if (!::WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_timeout,
                          sizeof(response_timeout))) {
    LOG(WARNING) << WinHttpMessage("WinHttpSetOption");
  }

  std::optional<uint64_t> content_length;
  for (const auto& [name, value] : headers_) {
    if (name == "Content-Length") {
      content_length = ParseContentLength(value);
      continue;
    }
    const std::wstring header = base::UTF8ToWide(name + ": " + value + "\r\n");
    if (!::WinHttpAddRequestHeaders(request.get(), header.c_str(), static_cast<DWORD>(header.size()),
                                    WINHTTP_ADDREQ_FLAG_ADD)) {
      LOG(ERROR) << WinHttpMessage("WinHttpAddRequestHeaders");
      return false;
    }
  }

  std::unique_ptr<BodyStream> body = std::move(body_);
  if (!body) body = std::make_unique<StringBodyPart>(std::string());
  if (!content_length && IsRunningUnderWine()) {
    uint64_t length;
    if (!SpoolBody(&body, &length)) return false;
    content_length = length;
  }
  const bool chunked = !content_length;
  if (chunked) {
    static constexpr wchar_t kChunked[] = L"Transfer-Encoding: chunked\r\n";
    if (!::WinHttpAddRequestHeaders(request.get(), kChunked, static_cast<DWORD>(wcslen(kChunked)),
                                    WINHTTP_ADDREQ_FLAG_ADD)) {
      LOG(ERROR) << WinHttpMessage("WinHttpAddRequestHeaders");
      return false;
    }
  }

  const DWORD total_length =
      content_length && *content_length <= 0xFFFFFFFFull ? static_cast<DWORD>(*content_length) : 0;
  if (!::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, total_length,
                            0)) {
    LOG(ERROR) << WinHttpMessage("WinHttpSendRequest");
    return false;
  }

  const bool body_sent = SendBodyPieces(body.get(), chunked, [&](const void* data, size_t size) {
    DWORD written;
    if (!::WinHttpWriteData(request.get(), data, static_cast<DWORD>(size), &written)) {
      LOG(ERROR) << WinHttpMessage("WinHttpWriteData");
      return false;
    }
    return true;
  });
  if (!body_sent) return false;

  if (!::WinHttpReceiveResponse(request.get(), nullptr)) {
    LOG(ERROR) << WinHttpMessage("WinHttpReceiveResponse");
    return false;
  }
  DWORD status;
  DWORD status_size = sizeof(status);
  if (!::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size, WINHTTP_NO_HEADER_INDEX)) {
    LOG(ERROR) << WinHttpMessage("WinHttpQueryHeaders");
    return false;
  }
  if (status < 200 || status > 203) {
    LOG(ERROR) << absl::StrFormat("HTTP status %lu", status);
    return false;
  }

  std::string response;
  char buffer[4096];
  while (true) {
    DWORD read;
    if (!::WinHttpReadData(request.get(), buffer, sizeof(buffer), &read)) {
      LOG(ERROR) << WinHttpMessage("WinHttpReadData");
      return false;
    }
    if (read == 0) break;
    // The answer is a report's id: a server that sends more is not one to trust with memory.
    if (response.size() + read > kMaxResponseSize) {
      LOG(ERROR) << "response larger than " << kMaxResponseSize << " bytes";
      return false;
    }
    response.append(buffer, read);
  }
  if (response_body) *response_body = std::move(response);
  return true;
}

}  // namespace

std::unique_ptr<HttpTransport> HttpTransport::Create() { return std::make_unique<HttpTransportWin>(); }

}  // namespace skorrel
