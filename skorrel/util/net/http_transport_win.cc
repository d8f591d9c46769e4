#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <mutex>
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

class HttpTransportWin final : public HttpTransport {
 public:
  HttpTransportWin() = default;
  ~HttpTransportWin() override { CloseHandles(); }

  bool Send(std::string* response_body) override;
  void Cancel() override;
  // Cancel, from the timer of the exchange's deadline.
  void CancelAtDeadline() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      out_of_time_ = true;
    }
    Cancel();
  }

 private:
  bool SendWithHandles(std::string* response_body);
  // Hands `handle` to the transport, where Cancel can close it; false (and the handle closed)
  // when the request was cancelled already.
  bool Keep(HINTERNET handle, HINTERNET* slot);
  void CloseHandles();
  bool cancelled() {
    std::lock_guard<std::mutex> hold(lock_);
    return cancelled_;
  }
  // Before each step that waits for the network: that step may last the step limit or what is
  // left of the exchange, whichever is less. False when nothing is left or the request was
  // cancelled.
  bool LimitNextStep();
  // Logs the failure of `call`, or the cancellation that caused it.
  void LogFailure(const char* call);

  std::mutex lock_;
  bool cancelled_ = false;
  bool out_of_time_ = false;
  HINTERNET session_ = nullptr;
  HINTERNET connect_ = nullptr;
  HINTERNET request_ = nullptr;
  ULONGLONG deadline_ = 0;
};

bool HttpTransportWin::Keep(HINTERNET handle, HINTERNET* slot) {
  std::lock_guard<std::mutex> hold(lock_);
  if (cancelled_) {
    if (!::WinHttpCloseHandle(handle)) PLOG(ERROR) << "WinHttpCloseHandle";
    return false;
  }
  *slot = handle;
  return true;
}

void HttpTransportWin::CloseHandles() {
  std::lock_guard<std::mutex> hold(lock_);
  // The request first: closing it is what ends a call that waits on it.
  for (HINTERNET* handle : {&request_, &connect_, &session_}) {
    if (*handle && !::WinHttpCloseHandle(*handle)) PLOG(ERROR) << "WinHttpCloseHandle";
    *handle = nullptr;
  }
}

void HttpTransportWin::Cancel() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    cancelled_ = true;
  }
  CloseHandles();
}

bool HttpTransportWin::LimitNextStep() {
  const ULONGLONG now = ::GetTickCount64();
  if (now >= deadline_) {
    std::lock_guard<std::mutex> hold(lock_);
    out_of_time_ = true;
    return false;
  }
  const ULONGLONG step = static_cast<ULONGLONG>(timeout_ * 1000);
  const int limit = static_cast<int>(std::min<ULONGLONG>({step, deadline_ - now, 0x7FFFFFFF}));
  std::lock_guard<std::mutex> hold(lock_);
  if (cancelled_ || !request_) return false;
  if (!::WinHttpSetTimeouts(request_, limit, limit, limit, limit)) {
    LOG(ERROR) << WinHttpMessage("WinHttpSetTimeouts");
    return false;
  }
  // Some WinHTTP implementations wait for the response's headers under a separate limit of
  // their own (90 s) rather than the receive limit; hold that wait to the same limit.
  DWORD response_timeout = static_cast<DWORD>(limit);
  if (!::WinHttpSetOption(request_, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_timeout,
                          sizeof(response_timeout))) {
    LOG(WARNING) << WinHttpMessage("WinHttpSetOption");
  }
  return true;
}

void HttpTransportWin::LogFailure(const char* call) {
  const DWORD error = ::GetLastError();
  std::lock_guard<std::mutex> hold(lock_);
  if (out_of_time_) {
    LOG(ERROR) << call << ": the exchange took longer than " << exchange_timeout_ << " s";
  } else if (cancelled_) {
    LOG(ERROR) << call << ": cancelled";
  } else {
    ::SetLastError(error);
    LOG(ERROR) << WinHttpMessage(call);
  }
}

void CALLBACK OnExchangeDeadline(void* transport, BOOLEAN) {
  static_cast<HttpTransportWin*>(transport)->CancelAtDeadline();
}

bool HttpTransportWin::Send(std::string* response_body) {
  const double exchange_ms = std::clamp(exchange_timeout_ * 1000, 0.0, static_cast<double>(0x7FFFFFFF));
  deadline_ = ::GetTickCount64() + static_cast<ULONGLONG>(exchange_ms);
  // At the deadline the request's handles are closed under it, which ends the call it is in.
  HANDLE timer = nullptr;
  if (!::CreateTimerQueueTimer(&timer, nullptr, &OnExchangeDeadline, this, static_cast<DWORD>(exchange_ms), 0,
                               WT_EXECUTEONLYONCE)) {
    PLOG(ERROR) << "CreateTimerQueueTimer";
    return false;
  }
  const bool sent = SendWithHandles(response_body);
  // Waits for a cancellation that is running to finish.
  if (!::DeleteTimerQueueTimer(nullptr, timer, INVALID_HANDLE_VALUE)) PLOG(ERROR) << "DeleteTimerQueueTimer";
  CloseHandles();
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (out_of_time_ || cancelled_) return false;
  }
  return sent;
}

bool HttpTransportWin::SendWithHandles(std::string* response_body) {
  HINTERNET session = ::WinHttpOpen(base::UTF8ToWide(UserAgent()).c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session) {
    LOG(ERROR) << WinHttpMessage("WinHttpOpen");
    return false;
  }
  if (!Keep(session, &session_)) return false;

  const int timeout_ms = static_cast<int>(std::min(timeout_ * 1000, static_cast<double>(0x7FFFFFFF)));
  if (!::WinHttpSetTimeouts(session, timeout_ms, timeout_ms, timeout_ms, timeout_ms)) {
    LogFailure("WinHttpSetTimeouts");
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

  HINTERNET connect = ::WinHttpConnect(session, host.c_str(), components.nPort, 0);
  if (!connect) {
    LogFailure("WinHttpConnect");
    return false;
  }
  if (!Keep(connect, &connect_)) return false;
  HINTERNET request = ::WinHttpOpenRequest(
      connect, base::UTF8ToWide(method_).c_str(), base::UTF8ToWide(target).c_str(), nullptr, WINHTTP_NO_REFERER,
      WINHTTP_DEFAULT_ACCEPT_TYPES, components.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
  if (!request) {
    LogFailure("WinHttpOpenRequest");
    return false;
  }
  if (!Keep(request, &request_)) return false;

  std::optional<uint64_t> content_length;
  for (const auto& [name, value] : headers_) {
    if (name == "Content-Length") {
      content_length = ParseContentLength(value);
      continue;
    }
    const std::wstring header = base::UTF8ToWide(name + ": " + value + "\r\n");
    if (!::WinHttpAddRequestHeaders(request, header.c_str(), static_cast<DWORD>(header.size()),
                                    WINHTTP_ADDREQ_FLAG_ADD)) {
      LogFailure("WinHttpAddRequestHeaders");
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
    if (!::WinHttpAddRequestHeaders(request, kChunked, static_cast<DWORD>(wcslen(kChunked)),
                                    WINHTTP_ADDREQ_FLAG_ADD)) {
      LogFailure("WinHttpAddRequestHeaders");
      return false;
    }
  }

  const DWORD total_length =
      content_length && *content_length <= 0xFFFFFFFFull ? static_cast<DWORD>(*content_length) : 0;
  if (!LimitNextStep()) return false;
  if (!::WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, total_length,
                            0)) {
    LogFailure("WinHttpSendRequest");
    return false;
  }

  const bool body_sent = SendBodyPieces(body.get(), chunked, [&](const void* data, size_t size) {
    DWORD written;
    if (!LimitNextStep()) return false;
    if (!::WinHttpWriteData(request, data, static_cast<DWORD>(size), &written)) {
      LogFailure("WinHttpWriteData");
      return false;
    }
    return true;
  });
  if (!body_sent) return false;

  if (!LimitNextStep()) return false;
  if (!::WinHttpReceiveResponse(request, nullptr)) {
    LogFailure("WinHttpReceiveResponse");
    return false;
  }
  DWORD status;
  DWORD status_size = sizeof(status);
  if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size, WINHTTP_NO_HEADER_INDEX)) {
    LogFailure("WinHttpQueryHeaders");
    return false;
  }
  if (status < 200 || status > 203) {
    LOG(ERROR) << absl::StrFormat("HTTP status %lu", status);
    return false;
  }

  std::string response;
  char buffer[4096];
  while (true) {
    // Only what has arrived is read: a read of a whole buffer would wait for the buffer to fill,
    // and a server that answers a byte at a time would hold it, and a Cancel, for as long as it
    // likes. Waiting for the next bytes is one step, bounded like the others.
    DWORD available = 0;
    if (!LimitNextStep()) return false;
    if (!::WinHttpQueryDataAvailable(request, &available)) {
      LogFailure("WinHttpQueryDataAvailable");
      return false;
    }
    if (available == 0) break;
    DWORD read;
    if (!LimitNextStep()) return false;
    if (!::WinHttpReadData(request, buffer, std::min<DWORD>(available, sizeof(buffer)), &read)) {
      LogFailure("WinHttpReadData");
      return false;
    }
    if (read == 0) break;
    // A server that sends more than its answer can be is not one to trust with memory.
    if (response.size() + read > response_size_limit_) {
      LOG(ERROR) << "response larger than " << response_size_limit_ << " bytes";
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
