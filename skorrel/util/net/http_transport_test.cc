/*
 * Tests the transport in two groups. The first covers the platform-independent helpers: length
 * parsing, the request target and body framing. The second covers full HTTP sends to a local
 * upload receiver, checking what it records, status handling, time limits, size limits, body
 * errors and Cancel. The server tests are skipped when the receiver is not available. Each of
 * those requests uses a unique key, so the receiver's record for one test is not mixed with
 * another's.
 */
#include "skorrel/util/net/http_transport.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

#include "base/win/scoped_handle.h"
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
  // Blanks, signs other than a single leading '+', and hex are all refused.
  for (const Case& c : cases) EXPECT_EQ(ParseContentLength(c.text), c.length) << c.text;
}

TEST(HttpTransportTest, TheRequestTargetLeavesOutTheFragment) {
  EXPECT_EQ(RequestTarget("/submit", "?a=b#frag"), "/submit?a=b");
  // Everything from the first '#' on is dropped, including a '?' that follows it.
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
  // 40000 bytes are read as 32768 (0x8000) and then 7232 (0x1c40) bytes, followed by the empty
  // final chunk.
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
  // The write fails on its second call, so SendBodyPieces stops there without another write.
  EXPECT_FALSE(SendBodyPieces(&second, false, [&](const void*, size_t) { return ++writes < 2; }));
  EXPECT_EQ(writes, 2);
}

class HttpTransportServerTest : public testing::Test {
 protected:
  void SetUp() override {
    // The server tests need the upload receiver running beside them.
    if (!UploadReceiver::Available()) GTEST_SKIP() << "runs only beside the upload receiver";
  }

  // A form with one field and one file part, sent to `path`.
  bool SendForm(const std::string& path, bool gzip, std::string* response, double time_limit = 15.0,
                size_t response_limit = 1 << 20, double exchange_limit = 300.0) {
    return MakeFormTransport(path, gzip, time_limit, response_limit, exchange_limit)->Send(response);
  }

  std::unique_ptr<HttpTransport> MakeFormTransport(const std::string& path, bool gzip, double time_limit,
                                                   size_t response_limit, double exchange_limit) {
    MultipartFormBuilder builder;
    builder.EnableGzip(gzip);
    builder.AddField("prod", "Harrowind \"test\"");
    builder.AddField("quote\"d", "value");
    // The file part reads from file_, which leaves it at its end, so callers seek it back to the
    // start before sending again.
    builder.AddFile("upload_file_minidump", "report.dmp", &file_, "");
    HttpHeaders headers;
    builder.FillHeaders(&headers);
    auto transport = HttpTransport::Create();
    transport->SetAddress(UploadReceiver::Url(path));
    for (const auto& [name, value] : headers) transport->AddHeader(name, value);
    transport->SetBody(builder.TakeBody());
    transport->SetTimeLimit(time_limit);
    transport->SetResponseSizeLimit(response_limit);
    transport->SetExchangeTimeLimit(exchange_limit);
    return transport;
  }

  // Deterministic bytes that vary across the file, so a byte lost or swapped in transit shows up
  // as a mismatch.
  std::string file_bytes_ = [] {
    std::string bytes(100000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 7));
    return bytes;
  }();
  // file_ is declared after file_bytes_ and is built from it, so this order of members must stay.
  StringFile file_{file_bytes_};
};

TEST_F(HttpTransportServerTest, AFormArrivesWholeWithAndWithoutGzip) {
  for (const bool gzip : {false, true}) {
    SCOPED_TRACE(gzip);
    const std::string key = UploadReceiver::UniqueKey("form");
    file_.Seek(0, FileSeekWhence::kBegin);
    std::string response;
    // The path carries an id, a query and a fragment. The answer is expected to be the id, and the
    // recorded target must not include the fragment.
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
    // rfind at position 0 checks only that the User-Agent starts with the given product string.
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
  // The leading "+" is allowed by ParseContentLength; the receiver should see the plain decimal
  // length.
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
    // A failed Send must leave the response string as it was.
    EXPECT_EQ(response, c.success ? "r" : "untouched");
  }
}

TEST_F(HttpTransportServerTest, ASlowSilentOrAbsentServerIsAFailure) {
  std::string response;
  // The server waits 3000 ms before answering, while each step is limited to 1 second.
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

// The body fails after its first piece has gone out inside an open request (a known length keeps
// the body from being spooled first): the request is abandoned, and the receiver is left with no
// request, as a later one shows.
TEST_F(HttpTransportServerTest, ABodyErrorAbortsTheRequest) {
  // Counts into the test's own variable: the transport drops the body when it is done.
  class FailingBody final : public BodyStream {
   public:
    explicit FailingBody(int* reads) : reads_(reads) {}
    int64_t Read(uint8_t* buffer, size_t max_size) override {
      // The first read yields up to 1000 bytes, and every later read fails.
      if (++*reads_ > 1) return -1;
      std::memset(buffer, 'b', std::min<size_t>(max_size, 1000));
      return static_cast<int64_t>(std::min<size_t>(max_size, 1000));
    }

   private:
    int* const reads_;
  };
  const std::string key = UploadReceiver::UniqueKey("body-error");
  auto transport = HttpTransport::Create();
  transport->SetAddress(UploadReceiver::Url("/" + key + "/id=aborted"));
  // The declared 2000 bytes can never be delivered, because the body fails after its first 1000.
  transport->AddHeader("Content-Length", "2000");
  int reads = 0;
  transport->SetBody(std::make_unique<FailingBody>(&reads));
  transport->SetTimeLimit(5);
  std::string response;
  EXPECT_FALSE(transport->Send(&response));
  EXPECT_EQ(reads, 2) << "the body failed only after its first piece was sent";
  EXPECT_EQ(response, "");

  std::string second_response;
  file_.Seek(0, FileSeekWhence::kBegin);
  ASSERT_TRUE(SendForm("/" + key + "/id=second", false, &second_response));
  EXPECT_EQ(second_response, "second");
  // The aborted request was never recorded, so only the second one is counted under this key.
  EXPECT_EQ(UploadReceiver::Count(key), 1) << "only the whole request arrived";
  auto upload = UploadReceiver::Received(key, 1);
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->target, "/" + key + "/id=second");
}

// An answer longer than the limit fails the request; one of exactly the limit is taken.
TEST_F(HttpTransportServerTest, AnAnswerOverTheSizeLimitFailsTheRequest) {
  struct Case {
    size_t answer;
    bool sent;
  } cases[] = {{1024, true}, {1025, false}, {1 << 20, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    file_.Seek(0, FileSeekWhence::kBegin);
    std::string response;
    EXPECT_EQ(SendForm("/" + UploadReceiver::UniqueKey("size") + "/size=" + std::to_string(c.answer), false,
                       &response, 15.0, 1024),
              c.sent);
    // On failure, none of the partial answer is handed back.
    EXPECT_EQ(response.size(), c.sent ? c.answer : 0u);
  }
}

// A server that answers a byte at a time, each well within the step limit, is cut off at the
// exchange's limit.
TEST_F(HttpTransportServerTest, ATrickledAnswerIsCutOffAtTheExchangeLimit) {
  std::string response;
  // Left alone, the answer would take 100 s.
  EXPECT_FALSE(SendForm("/" + UploadReceiver::UniqueKey("trickle") + "/trickle=500/size=200", false, &response,
                        15.0, 1 << 20, /*exchange_limit=*/3.0));
  EXPECT_EQ(response, "");
}

// Cancel from another thread ends a Send that waits for a trickled answer.
TEST_F(HttpTransportServerTest, CancelEndsASendInProgress) {
  const std::string key = UploadReceiver::UniqueKey("cancel");
  struct Sender {
    std::unique_ptr<HttpTransport> transport;
    bool sent = true;
  } sender{MakeFormTransport("/" + key + "/trickle=1000/size=600", false, 15.0, 1 << 20, 600.0)};
  base::win::ScopedHandle thread(::CreateThread(
      nullptr, 0,
      [](void* context) -> DWORD {
        auto* sender = static_cast<Sender*>(context);
        sender->sent = sender->transport->Send(nullptr);
        return 0;
      },
      &sender, 0, nullptr));
  ASSERT_TRUE(thread.is_valid());
  // The receiver keeps the request before it starts to answer.
  for (int i = 0; i < 3000 && UploadReceiver::Count(key) == 0; ++i) {
    ASSERT_EQ(::WaitForSingleObject(thread.get(), 20), static_cast<DWORD>(WAIT_TIMEOUT)) << "Send ended early";
  }
  ASSERT_EQ(UploadReceiver::Count(key), 1);
  // Called from the test's thread while Send is still running on the other one.
  sender.transport->Cancel();
  // The answer would take ten minutes; a cancelled Send ends at the latest with the next byte.
  ASSERT_EQ(::WaitForSingleObject(thread.get(), 30000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_FALSE(sender.sent);
}

}  // namespace
}  // namespace skorrel
