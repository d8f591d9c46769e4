#include "skorrel/util/net/http_transport.h"

#include "gtest/gtest.h"
#include "skorrel/util/net/http_body_gzip.h"
#include "skorrel/util/string_file.h"
#include "testing/upload_receiver/upload_receiver.h"

namespace skorrel {
namespace {

using testing_support::UploadReceiver;

TEST(HttpTransportTest, ContentLengthParsesOnlyPlainDecimals) {
  struct Case {
    const char* text;
    std::optional<uint64_t> length;
  } cases[] = {
      {"0", 0},
      {"1234", 1234},
      {"+17", 17},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"-1", std::nullopt},
      {"0x10", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseContentLength(c.text), c.length) << c.text;
}

TEST(HttpTransportTest, TheRequestTargetLeavesOutTheFragment) {
  EXPECT_EQ(RequestTarget("/submit", "?a=b#frag"), "/submit?a=b");
  EXPECT_EQ(RequestTarget("/submit", "#frag?x"), "/submit");
  EXPECT_EQ(RequestTarget("/submit", "?a=b"), "/submit?a=b");
  EXPECT_EQ(RequestTarget("/", ""), "/");
}

TEST(HttpTransportTest, AnUnknownLengthGoesOutInChunksOfAtMost32KiB) {
  std::string body(40000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  StringBodyPart stream(body);
  std::vector<std::string> writes;
  ASSERT_TRUE(SendBodyPieces(&stream, /*chunked=*/true, [&](const void* data, size_t size) {
    writes.emplace_back(static_cast<const char*>(data), size);
    return true;
  }));
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0], "8000\r\n" + body.substr(0, 0x8000) + "\r\n");
  EXPECT_EQ(writes[1], "1c40\r\n" + body.substr(0x8000) + "\r\n");
  EXPECT_EQ(writes[2], "0\r\n\r\n");
}

TEST(HttpTransportTest, AKnownLengthGoesOutAsItIsAndFailuresStopTheBody) {
  StringBodyPart stream(std::string(70000, 'k'));
  std::string sent;
  ASSERT_TRUE(SendBodyPieces(&stream, /*chunked=*/false, [&](const void* data, size_t size) {
    EXPECT_LE(size, 32768u);
    sent.append(static_cast<const char*>(data), size);
    return true;
  }));
  EXPECT_EQ(sent, std::string(70000, 'k'));

  StringBodyPart second(std::string(70000, 'k'));
  int writes = 0;
  EXPECT_FALSE(SendBodyPieces(&second, false, [&](const void*, size_t) { return ++writes < 2; }));
  EXPECT_EQ(writes, 2);
}

class HttpTransportServerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!UploadReceiver::Available()) GTEST_SKIP() << "runs only beside the upload receiver";
  }

  // A form with one field and one file part, sent to `path`.
  bool SendForm(const std::string& path, bool gzip, std::string* response, double time_limit = 15.0) {
    MultipartFormBuilder builder;
    builder.EnableGzip(gzip);
    builder.AddField("prod", "Harrowind \"test\"");
    builder.AddField("quote\"d", "value");
    builder.AddFile("upload_file_minidump", "report.dmp", &file_, "");
    HttpHeaders headers;
    builder.FillHeaders(&headers);
    auto transport = HttpTransport::Create();
    transport->SetAddress(UploadReceiver::Url(path));
    for (const auto& [name, value] : headers) transport->AddHeader(name, value);
    transport->SetBody(builder.TakeBody());
    transport->SetTimeLimit(time_limit);
    return transport->Send(response);
  }

  std::string file_bytes_ = [] {
    std::string bytes(100000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 7));
    return bytes;
  }();
  StringFile file_{file_bytes_};
};

TEST_F(HttpTransportServerTest, AFormArrivesWholeWithAndWithoutGzip) {
  for (const bool gzip : {false, true}) {
    SCOPED_TRACE(gzip);
    const std::string key = UploadReceiver::UniqueKey("form");
    file_.Seek(0, FileSeekWhence::kBegin);
    std::string response;
    ASSERT_TRUE(SendForm("/" + key + "/id=answer-42?x=1#fragment", gzip, &response));
    EXPECT_EQ(response, "answer-42");

    auto upload = UploadReceiver::Received(key, 1);
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->target, "/" + key + "/id=answer-42?x=1");
    EXPECT_EQ(upload->fields["prod"], "Harrowind \"test\"");
    EXPECT_EQ(upload->fields["quote%22d"], "value") << "names are escaped on the wire";
    EXPECT_EQ(upload->files["upload_file_minidump"].data, file_bytes_);
    EXPECT_EQ(upload->files["upload_file_minidump"].filename, "report.dmp");
    EXPECT_EQ(upload->headers.count("Content-Encoding"), gzip ? 1u : 0u);
    EXPECT_EQ(upload->headers["User-Agent"].rfind("Skorrel/0.8.0 WinHTTP", 0), 0u) << upload->headers["User-Agent"];
    // Under Wine the body is sent with its length (see SpoolBody); elsewhere it goes in chunks.
    EXPECT_TRUE(upload->headers.count("Content-Length") || upload->headers.count("Transfer-Encoding"));
  }
}

TEST_F(HttpTransportServerTest, AGivenLengthIsSentAsTheLengthNotAsAHeader) {
  const std::string key = UploadReceiver::UniqueKey("length");
  const std::string body = "exactly this";
  auto transport = HttpTransport::Create();
  transport->SetAddress(UploadReceiver::Url("/" + key));
  transport->AddHeader("Content-Type", "multipart/form-data; boundary=b");
  transport->AddHeader("Content-Length", "+" + std::to_string(body.size()));
  transport->SetBody(std::make_unique<StringBodyPart>(body));
  std::string response;
  ASSERT_TRUE(transport->Send(&response));
  auto upload = UploadReceiver::Received(key, 1);
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->headers["Content-Length"], std::to_string(body.size()));
  EXPECT_EQ(upload->body, body);
}

TEST_F(HttpTransportServerTest, OnlyStatuses200To203Succeed) {
  struct Case {
    int status;
    bool success;
  } cases[] = {{200, true}, {201, true}, {203, true}, {204, false}, {301, false}, {404, false}, {500, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    file_.Seek(0, FileSeekWhence::kBegin);
    std::string response = "untouched";
    EXPECT_EQ(SendForm("/" + UploadReceiver::UniqueKey("status") + "/status=" + std::to_string(c.status) + "/id=r",
                       false, &response),
              c.success);
    EXPECT_EQ(response, c.success ? "r" : "untouched");
  }
}

TEST_F(HttpTransportServerTest, ASlowSilentOrAbsentServerIsAFailure) {
  std::string response;
  EXPECT_FALSE(SendForm("/" + UploadReceiver::UniqueKey("slow") + "/delay=3000", false, &response, 1.0));
  file_.Seek(0, FileSeekWhence::kBegin);
  EXPECT_FALSE(SendForm("/" + UploadReceiver::UniqueKey("drop") + "/drop=1", false, &response));

  auto transport = HttpTransport::Create();
  // Port 9 on the loopback address: nothing listens there on a test machine.
  transport->SetAddress("http://127.0.0.1:9/nobody");
  transport->SetBody(std::make_unique<StringBodyPart>("x"));
  transport->SetTimeLimit(5);
  EXPECT_FALSE(transport->Send(&response));
}

TEST_F(HttpTransportServerTest, ABodyErrorAbortsTheRequest) {
  class FailingBody final : public BodyStream {
   public:
    int64_t Read(uint8_t*, size_t) override { return -1; }
  };
  const std::string key = UploadReceiver::UniqueKey("body-error");
  auto transport = HttpTransport::Create();
  transport->SetAddress(UploadReceiver::Url("/" + key));
  transport->SetBody(std::make_unique<FailingBody>());
  std::string response;
  EXPECT_FALSE(transport->Send(&response));
}

}  // namespace
}  // namespace skorrel
