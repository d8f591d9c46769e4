/*
 * Checks the exact bytes MultipartFormBuilder produces. Each test adds fields and files, takes the
 * body as a stream, reads it whole with ReadAll and compares the result. Together they fix the
 * part order (fields before files, each sorted by name), the escaping of names, how a repeated
 * name is handled, the boundary's form and the headers with and without gzip.
 */
#include "skorrel/util/net/multipart_form_builder.h"

#include <regex>
#include <set>

#include "gtest/gtest.h"
#include "skorrel/util/string_file.h"

namespace skorrel {
namespace {

// Reads 777 bytes at a time until Read returns 0 or less. The final EXPECT_EQ separates a clean
// end (0) from a negative error result.
std::string ReadAll(BodyStream* body) {
  std::string result;
  uint8_t buffer[777];
  int64_t count;
  while ((count = body->Read(buffer, sizeof(buffer))) > 0) result.append(reinterpret_cast<char*>(buffer), count);
  EXPECT_EQ(count, 0);
  return result;
}

TEST(MultipartFormBuilderTest, LaysOutFieldsThenFilesEachInNameOrder) {
  MultipartFormBuilder builder;
  // Ten bytes holding a NUL, a CRLF and a "--". The explicit length keeps the NUL, and the
  // expected body shows these bytes pass through unchanged.
  StringFile minidump(std::string("MDMP\0\r\n--x", 10));
  StringFile log("log text");
  builder.AddField("zeta", "last field");
  builder.AddField("alpha", "first field");
  // The empty content type comes out as application/octet-stream in the expected body.
  builder.AddFile("upload_file_minidump", "a.dmp", &minidump, "");
  builder.AddFile("log", "log.txt", &log, "text/plain");
  const std::string b = builder.boundary();

  // The parts were added as zeta, alpha, minidump, log but are laid out as alpha, zeta, log,
  // upload_file_minidump. Each part ends with CRLF, and only the closing boundary has a trailing
  // "--".
  const std::string expected =
      "--" + b + "\r\nContent-Disposition: form-data; name=\"alpha\"\r\n\r\nfirst field\r\n" +
      "--" + b + "\r\nContent-Disposition: form-data; name=\"zeta\"\r\n\r\nlast field\r\n" +
      "--" + b + "\r\nContent-Disposition: form-data; name=\"log\"; filename=\"log.txt\"\r\n" +
      "Content-Type: text/plain\r\n\r\nlog text\r\n" +
      "--" + b + "\r\nContent-Disposition: form-data; name=\"upload_file_minidump\"; filename=\"a.dmp\"\r\n" +
      "Content-Type: application/octet-stream\r\n\r\n" + std::string("MDMP\0\r\n--x", 10) + "\r\n" +
      "--" + b + "--\r\n";
  auto body = builder.TakeBody();
  EXPECT_EQ(ReadAll(body.get()), expected);
}

TEST(MultipartFormBuilderTest, EscapesNamesSoTheyCannotEndTheirHeader) {
  struct Case {
    std::string name;
    std::string escaped;
  } cases[] = {
      {"plain name", "plain name"},
      {"a\"b", "a%22b"},
      {"line\nfeed", "line%0afeed"},
      {"cr\rx", "cr%0dx"},
      {"100%", "100%25"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Quote, CR, LF and percent become %XX with lowercase hex, while UTF-8 bytes pass through. The
    // same escaped form must appear in both name and filename.
    EXPECT_EQ(EncodeMIMEField(c.name), c.escaped);
    MultipartFormBuilder builder;
    StringFile file("x");
    builder.AddFile(c.name, c.name, &file, "");
    auto body = builder.TakeBody();
    EXPECT_NE(ReadAll(body.get()).find("name=\"" + c.escaped + "\"; filename=\"" + c.escaped + "\"\r\n"),
              std::string::npos);
  }
}

TEST(MultipartFormBuilderTest, ALaterPartReplacesAnEarlierOneOfTheSameName) {
  MultipartFormBuilder builder;
  StringFile file("file bytes");
  // A field and then a file under one name leave only the file. The second builder reverses the
  // order and only the field is left, so the later part wins whatever its kind.
  builder.AddField("name", "field value");
  builder.AddFile("name", "f.bin", &file, "");
  auto body = builder.TakeBody();
  const std::string text = ReadAll(body.get());
  EXPECT_EQ(text.find("field value"), std::string::npos);
  EXPECT_NE(text.find("file bytes"), std::string::npos);

  MultipartFormBuilder second;
  second.AddFile("name", "f.bin", &file, "");
  second.AddField("name", "field value");
  auto second_body = second.TakeBody();
  const std::string second_text = ReadAll(second_body.get());
  EXPECT_EQ(second_text.find("filename"), std::string::npos);
  EXPECT_NE(second_text.find("field value"), std::string::npos);
}

TEST(MultipartFormBuilderTest, BoundariesHaveTheirFormAndDiffer) {
  // Three dashes, the word, one dash, 32 alphanumerics, three dashes; all 50 draws must also be
  // distinct.
  const std::regex form("---MultipartBoundary-[0-9A-Za-z]{32}---");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string boundary = GenerateMultipartBoundary();
    EXPECT_TRUE(std::regex_match(boundary, form)) << boundary;
    seen.insert(boundary);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(MultipartFormBuilderTest, HeadersNameTheBoundaryAndGzipOnlyWhenOn) {
  for (const bool gzip : {false, true}) {
    MultipartFormBuilder builder;
    builder.EnableGzip(gzip);
    HttpHeaders headers;
    builder.FillHeaders(&headers);
    EXPECT_EQ(headers["Content-Type"], "multipart/form-data; boundary=" + builder.boundary());
    EXPECT_EQ(headers.count("Content-Encoding"), gzip ? 1u : 0u);
    if (gzip) EXPECT_EQ(headers["Content-Encoding"], "gzip");
    // Content-Length is never filled in, with or without gzip.
    EXPECT_EQ(headers.count("Content-Length"), 0u);
    auto body = builder.TakeBody();
    const std::string bytes = ReadAll(body.get());
    // With gzip on, the body must start with the gzip magic bytes; with it off, it must not.
    EXPECT_EQ(bytes.rfind("\x1f\x8b", 0) == 0, gzip);
  }
}

}  // namespace
}  // namespace skorrel
